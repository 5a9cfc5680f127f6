/*
 * Decodes Base64 through a 256-entry table built at compile time, packing six bits per character
 * into 24-bit groups and answering nullopt at the first character outside the alphabet.
 */
#include "capture/StrictBase64.h"

#include <array>

namespace gd {

namespace {

constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> makeTable()
{
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr std::array<int8_t, 256> kTable = makeTable();

}  // namespace

std::optional<std::vector<uint8_t>> strictBase64Decode(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    if (padding == 1 && text.back() != '=') return std::nullopt;

    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    // With the length a multiple of four and at most two "=" removed, the last group holds zero,
    // two or three characters, never one.
    const size_t body = text.size() - padding;
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < body; ++i) {
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed; "="
        // has no table entry, so one inside the body fails.
        const int8_t v = kTable[static_cast<uint8_t>(text[i])];
        if (v == kInvalid) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<uint8_t>(bits >> 16));
            out.push_back(static_cast<uint8_t>(bits >> 8));
            out.push_back(static_cast<uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // The last quantum: two characters give one byte, three give two.
    if (count == 2) {
        // "QQ==" leaves 12 bits, 1040, and 1040 >> 4 is 65, "A".
        out.push_back(static_cast<uint8_t>(bits >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<uint8_t>(bits >> 10));
        out.push_back(static_cast<uint8_t>(bits >> 2));
    }
    // Empty text gets here with an empty vector, not nullopt.
    return out;
}

}  // namespace gd
