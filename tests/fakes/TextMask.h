#pragma once

// Text as libvips draws it, for pictures of screens with words on them: the coverage (0 to
// 255, one byte a pixel) of `text` in `font` at `dpi`. vips_text reads Pango markup; the
// texts given here are plain.

#include <vips/vips.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gd::testing {

struct TextMask {
    int width = 0, height = 0;
    std::vector<uint8_t> alpha;
    uint8_t at(int x, int y) const { return alpha[size_t(y) * size_t(width) + size_t(x)]; }
    explicit operator bool() const { return width > 0 && height > 0; }
};

// Empty when vips cannot draw it; vips_error_buffer() says why.
inline TextMask textMask(const std::string& text, const std::string& font, int dpi)
{
    TextMask out;
    VipsImage* mask = nullptr;
    if (vips_text(&mask, text.c_str(), "font", font.c_str(), "dpi", dpi, nullptr) != 0) return out;
    size_t size = 0;
    auto* pixels = static_cast<uint8_t*>(vips_image_write_to_memory(mask, &size));
    const int width = vips_image_get_width(mask), height = vips_image_get_height(mask);
    g_object_unref(mask);
    if (pixels && size == size_t(width) * size_t(height)) {
        out.width = width;
        out.height = height;
        out.alpha.assign(pixels, pixels + size);
    }
    g_free(pixels);
    return out;
}

}  // namespace gd::testing
