/*
 * Compares a requested and an offered file name by rules that grow looser step by step. Both names
 * are cleaned, then compared whole, without extension, without brackets and separators, by shared
 * words and at last by containment. An extension mismatch ends the comparison before the looser
 * rules, so those only see names with equal extensions.
 */
#include "transfer/irc/filename_match.h"

#include <algorithm>

#include "base/strings.h"

namespace pellomira::transfer {
namespace {

// One replacement pass can leave new pairs, hence the loop: "____" becomes "__" and then "_".
std::string collapseUnderscores(std::string s) {
  while (s.find("__") != std::string::npos) s = ReplaceAll(s, "__", "_");
  return s;
}

// The result points into the caller's text, so it must be copied before that text goes away.
std::string_view trimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CleanFilename(std::string_view name) {
  return collapseUnderscores(ReplaceAll(Trim(ToLower(name)), " ", "_"));
}

std::string FilenameExt(std::string_view name) {
  std::string clean = CleanFilename(name);
  size_t dot = clean.rfind('.');
  if (dot == std::string::npos) return "";
  return clean.substr(dot + 1);
}

std::string StripFilenameExt(std::string_view name) {
  std::string clean = CleanFilename(name);
  size_t dot = clean.rfind('.');
  return dot == std::string::npos ? clean : clean.substr(0, dot);
}

// Each bracket kind has its own depth, and text is kept only while all three are 0:
// "[grp]_show_(1080p)" leaves "_show_", trimmed to "show". A stray closing bracket is dropped
// without taking the depth below 0; an unclosed one swallows the rest.
std::string StripBracketSegments(std::string_view text) {
  int round = 0, square = 0, curly = 0;
  std::string out;
  for (char c : text) {
    switch (c) {
      case '(':
        ++round;
        continue;
      case '[':
        ++square;
        continue;
      case '{':
        ++curly;
        continue;
      case ')':
        round = std::max(0, round - 1);
        continue;
      case ']':
        square = std::max(0, square - 1);
        continue;
      case '}':
        curly = std::max(0, curly - 1);
        continue;
      default:
        break;
    }
    if (round == 0 && square == 0 && curly == 0) out += c;
  }
  return std::string(trimChars(collapseUnderscores(std::move(out)), "_-. "));
}

std::string CoreFilenameBase(std::string_view base) {
  std::string stripped = StripBracketSegments(base);
  std::string out;
  for (char c : stripped) {
    if (c != '_' && c != '-' && c != '.') out += c;
  }
  return Trim(out);
}

std::vector<std::string> SignificantFilenameTokens(std::string_view base) {
  std::string clean = CleanFilename(base);
  std::replace_if(
      clean.begin(), clean.end(),
      [](char c) { return std::string_view("()[]{}.- ").find(c) != std::string_view::npos; }, '_');
  std::vector<std::string> out;
  for (const std::string& piece : Split(clean, "_")) {
    std::string token = Trim(piece);
    if (token.size() <= 2) continue;
    auto digits =
        std::count_if(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Drops pieces that are at least half digits: "1080p" has 4 of 5 (8 >= 5) and goes, "ep1" has
    // 1 of 3 (2 < 3) and stays.
    if (2 * static_cast<size_t>(digits) >= token.size()) continue;
    if (std::find(out.begin(), out.end(), token) == out.end()) out.push_back(std::move(token));
  }
  return out;
}

FilenameMatch FilenameMatchDetailed(std::string_view expected, std::string_view offered) {
  std::string want = CleanFilename(expected);
  std::string got = CleanFilename(offered);
  if (want.empty() || got.empty()) return {false, "empty"};
  if (want == got) return {true, "exact"};
  if (FilenameExt(want) != FilenameExt(got)) return {false, "extension_mismatch"};
  std::string want_base = StripFilenameExt(want);
  std::string got_base = StripFilenameExt(got);
  if (want_base == got_base) return {true, "base_exact"};
  std::string want_core = CoreFilenameBase(want_base);
  std::string got_core = CoreFilenameBase(got_base);
  // Names made only of brackets and separators have an empty core; without the check two of them
  // would count as equal.
  if (!want_core.empty() && want_core == got_core) return {true, "core_exact"};

  std::vector<std::string> want_tokens = SignificantFilenameTokens(want_base);
  std::vector<std::string> got_tokens = SignificantFilenameTokens(got_base);
  size_t m = std::min(want_tokens.size(), got_tokens.size());
  size_t shared = static_cast<size_t>(
      std::count_if(got_tokens.begin(), got_tokens.end(), [&](const std::string& t) {
        return std::find(want_tokens.begin(), want_tokens.end(), t) != want_tokens.end();
      }));
  // One token of the shorter list may be missing, but that list needs at least four: with m = 4,
  // three shared tokens are enough. Tokens are distinct, so a repeated word counts once.
  if (m > 3 && shared + 1 >= m) return {true, "token_high_overlap"};

  if (!want_core.empty() && !got_core.empty()) {
    const std::string& shorter = want_core.size() <= got_core.size() ? want_core : got_core;
    const std::string& longer = want_core.size() <= got_core.size() ? got_core : want_core;
    // The contained core must have at least 12 bytes, so that a short common word does not match a
    // longer name.
    if (Contains(longer, shorter) && shorter.size() > 11) return {true, "core_contains"};
  }
  return {false, "different"};
}

}  // namespace pellomira::transfer
