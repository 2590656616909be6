// Whether an offered file name is acceptably the requested one, and by which rule. Pure
// functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellomira::transfer {

struct FilenameMatch {
  bool Matched = false;
  // "empty", "exact", "extension_mismatch", "base_exact", "core_exact", "token_high_overlap",
  // "core_contains" or "different".
  std::string Rule;
};

// Tries the rules in the order listed for FilenameMatch::Rule; the first that decides wins.
FilenameMatch FilenameMatchDetailed(std::string_view expected, std::string_view offered);

// Lower-cased, trimmed, blanks as "_", runs of "_" collapsed.
std::string CleanFilename(std::string_view name);
// The cleaned name's text after its last "."; empty without one or when it ends with ".".
std::string FilenameExt(std::string_view name);
// The cleaned name up to its last "."; the whole cleaned name without one.
std::string StripFilenameExt(std::string_view name);
// Without bracketed segments ((), [], {}), "__" collapsed, "_-. " trimmed from both ends.
std::string StripBracketSegments(std::string_view text);
// StripBracketSegments without any "_", "-" or ".".
std::string CoreFilenameBase(std::string_view base);
// The distinct pieces longer than 2 bytes that are less than half digits, in order.
std::vector<std::string> SignificantFilenameTokens(std::string_view base);

}  // namespace pellomira::transfer
