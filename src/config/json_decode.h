// Strict decoding of the configuration files: a value of the wrong JSON type fails the whole
// file, as the loader treats such a file as malformed. Error texts never quote file content,
// because the files hold credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace pellomira::config {

// Parses JSON text. Error: "invalid JSON at byte N" (no content quoted).
Result<Json> ParseConfigJSON(std::string_view text);

// Reads fields of one JSON object. A missing key or a null leaves the target unchanged; the
// first type mismatch is remembered and every later call does nothing.
class FieldDecoder {
 public:
  // `where` names the object in error texts ("client.json", "irc.networks[0]").
  FieldDecoder(const Json& value, std::string where);

  void String(const char* key, std::string& out);
  void Bool(const char* key, bool& out);
  void Int(const char* key, int& out);
  // An RFC 3339 text; null leaves the target absent.
  void Time(const char* key, std::optional<SysTime>& out);
  // The raw value for nested decoding; nullptr when missing, null, or after a failure.
  const Json* Value(const char* key);
  void Fail(Error err);

  const Error& error() const { return err_; }
  const std::string& where() const { return where_; }

 private:
  const Json* Find(const char* key);
  void Mismatch(const char* key, const Json& v, const char* want);

  const Json& value_;
  std::string where_;
  Error err_;
};

// "json: cannot unmarshal array into irc of type object" for a non-object, non-null value.
Error RequireObject(const Json& v, std::string_view where);

}  // namespace pellomira::config
