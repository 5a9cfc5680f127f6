#pragma once
// Standard padded Base64 ("A-Z a-z 0-9 + /", "=" only as the last one or two characters of a
// length that is a multiple of four), decoded strictly: a line break, a space, a data-URL
// prefix or any other character makes the whole text fail, as the page's exports are
// generated text and anything else means the export went wrong.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace gd {

std::optional<std::vector<uint8_t>> strictBase64Decode(std::string_view text);

}  // namespace gd
