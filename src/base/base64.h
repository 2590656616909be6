// Standard Base64 with padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellomira {

std::string EncodeBase64(std::string_view data);
// Decodes only the canonical padded form (the text EncodeBase64 would produce); nullopt for
// any other text.
std::optional<std::string> DecodeBase64Strict(std::string_view text);

}  // namespace pellomira
