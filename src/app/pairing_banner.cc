/*
 * Builds the framed pairing text as one string, which WritePairingBanner sends with a single
 * fwrite and flush so a buffered stream shows the code at once.
 */
#include "app/pairing_banner.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace pellomira::app {

std::string PairingBanner(const localization::Localizer* localizer, std::string_view code,
                          std::string_view url) {
  std::string trimmed = Trim(code);
  // A code of blanks alone counts as empty; WritePairingBanner relies on this empty result to skip
  // output.
  if (trimmed.empty()) return {};
  static const localization::Localizer kEnglish("en");
  const localization::Localizer& l = localizer ? *localizer : kEnglish;
  const std::string line(70, '=');
  // Just the title is upper-cased; the other localized texts appear as translated.
  std::string title = ToUpper(l.T("pairing.card_title"));
  std::string open = l.T("cli.open", {{"URL", std::string(url)}});
  std::string out;
  out += fmt::format("\n{}\n  PELLOMIRA - {}\n{}\n\n", line, title, line);
  out += fmt::format("  {}\n\n", l.T("pairing.enter_code"));
  out += fmt::format("          >>>  {}  <<<\n\n", trimmed);
  out += fmt::format("  {}\n\n{}\n\n", open, line);
  return out;
}

void WritePairingBanner(std::FILE* out, const localization::Localizer* localizer,
                        std::string_view code, std::string_view url) {
  std::string banner = PairingBanner(localizer, code, url);
  if (banner.empty()) return;
  std::fwrite(banner.data(), 1, banner.size(), out);
  std::fflush(out);
}

}  // namespace pellomira::app
