// The picture a copy puts on the clipboard: the page's ink over the same crop of the still.

#include "app/AppDelegate.h"

#include <array>

namespace gd {

namespace {

constexpr std::array<int8_t, 256> base64Values()
{
    std::array<int8_t, 256> values{};
    for (auto& v : values) v = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) values[uint8_t(alphabet[i])] = int8_t(i);
    return values;
}

}  // namespace

std::optional<std::vector<uint8_t>> decodeStrictBase64(const std::string& text)
{
    static constexpr auto values = base64Values();
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t at = 0; at < text.size(); at += 4) {
        bool last = at + 4 == text.size();
        // "=" only at the very end: one or two of them, standing for the missing bytes.
        int padding = 0;
        if (last && text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
        uint32_t group = 0;
        for (int i = 0; i < 4; ++i) {
            int8_t v = i >= 4 - padding ? 0 : values[uint8_t(text[at + i])];
            if (v < 0) return std::nullopt;
            group = group << 6 | uint32_t(v);
        }
        // The bits that padding leaves over must be zero, so each text has one reading.
        if ((padding == 1 && (group & 0xff)) || (padding == 2 && (group & 0xffff))) return std::nullopt;
        bytes.push_back(uint8_t(group >> 16));
        if (padding < 2) bytes.push_back(uint8_t(group >> 8));
        if (padding < 1) bytes.push_back(uint8_t(group));
    }
    return bytes;
}

std::optional<std::vector<uint8_t>> annotatedPNG(const Image& still, int64_t x, int64_t y, const std::string& ink)
{
    if (x < 0 || y < 0 || !still) return std::nullopt;
    auto bytes = decodeStrictBase64(ink);
    if (!bytes) return std::nullopt;
    Image inkImage = images::decodeData(bytes->data(), bytes->size());
    if (!inkImage) return std::nullopt;
    const int64_t width = inkImage.width(), height = inkImage.height();
    // The ink must lie wholly inside the still.
    if (still.width() - width < x || still.height() - height < y) return std::nullopt;
    Image cut = images::crop(still, x, y, width, height);
    if (!cut) return std::nullopt;

    // Opaque sRGB, as other programs expect from a pasted picture; the still is converted
    // into it and the ink's own transparency lets the still show through.
    images::Canvas canvas(int(width), int(height), {}, /*opaque=*/true);
    if (!canvas || !canvas.draw(cut, 0, 0, double(width), double(height)) ||
        !canvas.draw(inkImage, 0, 0, double(width), double(height)))
        return std::nullopt;
    Image result = canvas.image();
    if (!result) return std::nullopt;
    return images::encodePNG(result);
}

}  // namespace gd
