/*
 * Keeps a table of flags by name, where each entry holds a closure that parses a text and stores
 * it in the caller's variable. Registration records the variable's current value as the default
 * text, Parse lets ParseOne consume one flag at a time, and Usage prints the table in map order.
 * The closures hold raw pointers, so the targets must outlive parsing.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "base/timefmt.h"

namespace pellomira {

// Registering a name again replaces the earlier flag.
void FlagSet::Add(Flag flag) { flags_[flag.name] = std::move(flag); }

void FlagSet::String(std::string* target, const std::string& name, const std::string& usage) {
  Add({name, usage, "string", Quote(*target), target->empty(), true,
       [target](const std::string& v) {
         *target = v;
         return Error{};
       }});
}

void FlagSet::Bool(bool* target, const std::string& name, const std::string& usage) {
  // The empty type name marks a boolean: ParseOne then takes no separate value argument, and Usage
  // prints no type.
  Add({name, usage, "", *target ? "true" : "false", !*target, false,
       [target](const std::string& v) -> Error {
         if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
           *target = true;
         } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" ||
                    v == "False") {
           *target = false;
         } else {
           return Error::New("parse error");
         }
         return {};
       }});
}

void FlagSet::Int(int* target, const std::string& name, const std::string& usage) {
  Add({name, usage, "int", std::to_string(*target), *target == 0, false,
       [target](const std::string& v) -> Error {
         long long n = 0;
         // The text is parsed as 64 bits first, so 3000000000 is recognised as out of range
         // instead of being cut to 32 bits.
         if (!ParseInt64(v, n) || n < INT32_MIN || n > INT32_MAX) {
           return Error::New("parse error");
         }
         *target = static_cast<int>(n);
         return {};
       }});
}

void FlagSet::Duration(std::chrono::nanoseconds* target, const std::string& name,
                       const std::string& usage) {
  Add({name, usage, "duration", FormatDuration(*target), target->count() == 0, false,
       [target](const std::string& v) -> Error {
         auto d = ParseDuration(v);
         if (!d) return Error::New("parse error");
         *target = *d;
         return {};
       }});
}

Error FlagSet::ParseOne(const std::vector<std::string>& args, size_t& i, bool& done) {
  const std::string& arg = args[i];
  // A lone "-" counts as an ordinary argument. The index is not advanced, so the argument that
  // stops parsing becomes the first of the rest.
  if (arg.size() < 2 || arg[0] != '-') {
    done = true;
    return {};
  }
  size_t dashes = arg[1] == '-' ? 2 : 1;
  if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
    ++i;
    done = true;
    return {};
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Errorf("bad flag syntax: {}", arg);
  }
  ++i;
  std::string value;
  bool has_value = false;
  // The first "=" separates name and value, so -name=a=b gives "a=b", and -name= gives an empty
  // value.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is checked after the lookup, so a program may define its own -h or -help.
    if (name == "help" || name == "h") return kErrHelp;
    return Errorf("flag provided but not defined: -{}", name);
  }
  Flag& flag = it->second;
  if (flag.type_name.empty()) {  // bool
    if (!has_value) value = "true";
    if (Error err = flag.set(value)) {
      return Errorf("invalid boolean value {} for -{}: {}", Quote(value), name, err.message());
    }
  } else {
    if (!has_value) {
      if (i >= args.size()) return Errorf("flag needs an argument: -{}", name);
      // The next argument is taken whatever it looks like: in "-n -5" the value is "-5".
      value = args[i++];
    }
    if (Error err = flag.set(value)) {
      return Errorf("invalid value {} for flag -{}: {}", Quote(value), name, err.message());
    }
  }
  set_[name] = true;
  return {};
}

// Flags before a failing one have already written their targets, while the remaining arguments are
// stored on success alone.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    if (Error err = ParseOne(args, i, done)) return err;
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (!flag.type_name.empty()) line += " " + flag.type_name;
    // Go keeps a one-letter boolean flag's usage on its own line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceAll(flag.usage, "\n", "\n    \t");
    // Defaults equal to the type's zero value are left out, as they tell the reader nothing.
    if (!flag.is_zero_default) line += " (default " + flag.default_text + ")";
    out += line + "\n";
  }
  return out;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  Error err = Parse(args);
  if (!err) return;
  std::string text = Is(err, kErrHelp) ? Usage() : err.message() + "\n" + Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::exit(Is(err, kErrHelp) ? 0 : 2);
}

}  // namespace pellomira
