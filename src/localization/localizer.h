// The localizer: catalog texts in the build language, user-facing error texts, time formats.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace pellomira::localization {

// Named values for catalog placeholders {{.Name}}, already in their text form.
using Values = std::map<std::string, std::string>;

// "de" for de, de-de, de_de, german, deutsch (trimmed, any case); "en" for everything else.
std::string NormalizeLanguage(std::string_view language);

// Thread-safe after construction; a default-constructed localizer speaks English.
class Localizer {
 public:
  Localizer() = default;
  explicit Localizer(std::string_view language);

  const std::string& Language() const { return language_; }

  // The text for `key` (falling back to English, then to a fixed notice); placeholders are
  // rendered only when `values` is non-empty and the text contains "{{".
  std::string T(std::string_view key, const Values& values = {}) const;
  // The text of a status code ("status_code." + code), or the trimmed code itself.
  std::string Status(std::string_view code) const;

  // One localized sentence for a technical error message.
  std::string UserError(std::string_view message) const;
  // An RFC 3339 text in local time for users; other input comes back trimmed.
  std::string FormatTimestamp(std::string_view rfc3339) const;
  // The time remaining until an RFC 3339 moment ("59 s remaining", "expired").
  std::string FormatRemaining(std::string_view rfc3339) const;
  // A duration in seconds as "1 min 30 s"; empty for zero or less.
  std::string FormatDurationSeconds(long long seconds) const;

 private:
  std::string language_ = "en";
};

// Loaded catalog for a language ("de" or "en"); null for another language.
const std::map<std::string, std::string>* Catalog(std::string_view language);

}  // namespace pellomira::localization
