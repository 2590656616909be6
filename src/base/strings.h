// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellomira {

// Removes leading and trailing white space (Unicode white space in ASCII and Latin-1 range).
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
std::string ToLower(std::string_view s);                 // ASCII only
std::string ToUpper(std::string_view s);                 // ASCII only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive equality
bool Contains(std::string_view s, std::string_view part);
bool ContainsFold(std::string_view s, std::string_view part);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// Go's strings.Split: n+1 pieces for n separators; an empty input gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Go's strings.Fields: pieces separated by runs of white space.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Go's %q: double-quoted with backslash escapes; non-printable runes escaped.
std::string Quote(std::string_view s);
// Text safe inside HTML elements and quoted attributes: & < > " ' as entities.
std::string EscapeHTML(std::string_view s);
bool ValidUTF8(std::string_view s);
// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD, as Go's JSON decoder
// reads strings.
std::string ReplaceInvalidUTF8(std::string_view s);
// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);
// Parses a decimal integer; false when `s` is not entirely one (no blanks, optional sign).
bool ParseInt64(std::string_view s, long long& out);

}  // namespace pellomira
