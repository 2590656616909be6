// Command-line flags with Go's rules: one or two leading dashes, -name=value or -name value
// (booleans only -name or -name=value), parsing stops at the first non-flag or after "--".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace pellomira {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a flag writing into *target; the current *target is the default shown in usage.
  void String(std::string* target, const std::string& name, const std::string& usage);
  void Bool(bool* target, const std::string& name, const std::string& usage);
  void Int(int* target, const std::string& name, const std::string& usage);
  void Duration(std::chrono::nanoseconds* target, const std::string& name,
                const std::string& usage);

  // Parses `args` (without the program name). Errors read as Go's: "flag provided but not
  // defined: -x", "flag needs an argument: -x", "invalid value \"v\" for flag -x: ...".
  // Returns kErrHelp for -h / -help / --help when no such flag is defined.
  Error Parse(const std::vector<std::string>& args);
  // Names of the flags that were set on the command line.
  bool WasSet(const std::string& name) const { return set_.count(name) > 0; }
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of PROGRAM:\n" followed by every flag in lexical order, as Go's PrintDefaults.
  std::string Usage() const;

  // Parses, and on failure writes the error and usage to standard error and exits: 0 for help,
  // 2 for any other error.
  void ParseOrExit(const std::vector<std::string>& args);

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string type_name;  // "" for bool
    std::string default_text;
    bool is_zero_default = false;
    bool is_string = false;
    std::function<Error(const std::string&)> set;
  };
  void Add(Flag flag);
  Error ParseOne(const std::vector<std::string>& args, size_t& i, bool& done);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> rest_;
};

inline const Error kErrHelp = Error::Sentinel("flag: help requested");

}  // namespace pellomira
