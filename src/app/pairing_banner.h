// The console banner that shows a pairing code and the address of the pairing page.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "localization/localizer.h"

namespace pellomira::app {

// The banner text for `code` (shown trimmed) and `url`, in the localizer's language (English
// when null); empty when the trimmed code is empty.
std::string PairingBanner(const localization::Localizer* localizer, std::string_view code,
                          std::string_view url);

// Writes PairingBanner() to `out` in one piece and flushes it; writes nothing for an empty code.
void WritePairingBanner(std::FILE* out, const localization::Localizer* localizer,
                        std::string_view code, std::string_view url);

}  // namespace pellomira::app
