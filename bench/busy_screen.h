/*
 * Builds synthetic images in memory as input for measurements. busyScreenPixels paints in layers,
 * each over the last: wallpaper, three windows, the photograph, then the bottom panel; busyScreen
 * wraps the bytes as an image. The windows share one text mask from textMask, rendered once per
 * screen and blended in dark or light ink. inkLayer stands apart and makes a transparent RGBA
 * drawing. Random generators have fixed seeds, so the same size gives the same words and grain.
 */
#pragma once
// A 4K desktop that is as hard to compress as a real one: a gradient wallpaper, windows full
// of anti-aliased text, a photograph-like area and a few flat panels. Deterministic.

#include "platform/Image.h"
#include "platform/linux/media/ImageVips.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace bench {

// Returns one coverage byte per pixel, 0 for no ink and 255 for full ink, in rows of exactly
// `width` bytes; the number of rows comes back through `height`.
inline std::vector<uint8_t> textMask(int width, int* height)
{
    std::string words;
    const char* vocabulary[] = {"screenshot", "library", "folder", "void", "return", "const", "auto", "image",
                                "the", "of", "and", "drawing", "overlay", "std::vector<uint8_t>", "42", "if",
                                "(x, y)", "Glimmer", "tags:", "note", "—", "capture();", "#include", "width"};
    std::mt19937 random(7);
    for (int line = 0; line < 60; ++line) {
        int n = 6 + int(random() % 10);
        for (int i = 0; i < n; ++i) words += std::string(vocabulary[random() % std::size(vocabulary)]) + " ";
        words += "\n";
    }
    gd::vipsimage::ensureStarted();
    // vips_text reads Pango markup: unescaped, "<uint8_t>" is a broken tag and the whole text
    // renders as nothing.
    gchar* markup = g_markup_escape_text(words.c_str(), -1);
    gd::vipsimage::Ref text;
    const int failed = vips_text(text.out(), markup, "width", width, "dpi", 96, "font", "DejaVu Sans 11", nullptr);
    g_free(markup);
    // With no rows and an empty mask, the text loop in busyScreenPixels never runs, so the windows
    // are drawn blank.
    if (failed != 0) {
        *height = 0;
        return {};
    }
    // The rendered text can be narrower than asked for. Padding it to `width` makes the row length
    // known, which the caller's y * maskWidth + x lookup depends on.
    gd::vipsimage::Ref sized;
    vips_embed(text.get(), sized.out(), 0, 0, width, vips_image_get_height(text.get()), nullptr);
    *height = vips_image_get_height(sized.get());
    size_t size = 0;
    void* data = vips_image_write_to_memory(sized.get(), &size);
    // The buffer from vips belongs to the caller and is released with g_free, so the bytes are
    // copied into the vector first.
    std::vector<uint8_t> mask(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    g_free(data);
    // A screen without text flatters every codec figure: say so rather than measure it.
    if (std::count(mask.begin(), mask.end(), 0) == std::ptrdiff_t(mask.size()))
        std::fprintf(stderr, "busy screen: the text rendered as nothing; the figures are not of a busy screen\n");
    return mask;
}

// RGB8, tightly packed.
inline std::vector<uint8_t> busyScreenPixels(int width, int height)
{
    // Windows and photograph sit at fixed pixel positions, so a smaller size crops the scene
    // instead of scaling it; the wallpaper and the bottom panel follow the size.
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = rgb.data() + (size_t(y) * width + x) * 3;
            p[0] = uint8_t(40 + 60 * x / width), p[1] = uint8_t(70 + 80 * y / height), p[2] = uint8_t(140 + 50 * (x + y) / (width + height));
        }
    // Clips the rectangle to the screen on all four sides, so callers may pass one that runs past
    // an edge.
    auto fill = [&](int x0, int y0, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
        for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
                uint8_t* p = rgb.data() + (size_t(y) * width + x) * 3;
                p[0] = r, p[1] = g, p[2] = b;
            }
    };
    int maskHeight = 0;
    const int maskWidth = 1700;
    std::vector<uint8_t> mask = textMask(maskWidth, &maskHeight);
    auto window = [&](int x0, int y0, int w, int h, bool dark) {
        fill(x0, y0, w, 34, 220, 220, 224);
        fill(x0, y0 + 34, w, h - 34, dark ? 30 : 252, dark ? 32 : 252, dark ? 36 : 250);
        // Text starts 10 pixels in and 44 down, below the 34-pixel title bar. It is cut at the
        // window or at the mask, whichever ends first: a 1600-wide window shows 1580 of the 1700
        // columns.
        for (int y = 0; y < h - 50 && y < maskHeight; ++y)
            for (int x = 0; x < w - 20 && x < maskWidth; ++x) {
                int px = x0 + 10 + x, py = y0 + 44 + y;
                if (px >= width || py >= height) continue;
                uint8_t a = mask[size_t(y) * maskWidth + x];
                uint8_t* p = rgb.data() + (size_t(py) * width + px) * 3;
                uint8_t ink = dark ? 210 : 20;
                // Linear blend by coverage: ink 20 at a = 128 over paper 252 gives (20 * 128 + 252
                // * 127) / 255 = 135.
                for (int i = 0; i < 3; ++i) p[i] = uint8_t((ink * a + p[i] * (255 - a)) / 255);
            }
    };
    window(60, 80, 1800, 1300, false);
    window(1950, 120, 1800, 900, true);
    // Drawn last of the three, this window covers the lower right corner of the first, where they
    // overlap.
    window(1000, 1100, 1600, 1000, false);
    // A photograph: smooth colour fields with fine grain.
    std::mt19937 random(11);
    for (int y = 1100; y < 2080 && y < height; ++y)
        for (int x = 2700; x < 3800 && x < width; ++x) {
            uint8_t* p = rgb.data() + (size_t(y) * width + x) * 3;
            double u = x / 90.0, v = y / 70.0;
            // One grain value from -4 to 4 shifts all three channels alike, so the noise changes
            // brightness more than hue.
            int grain = int(random() % 9) - 4;
            p[0] = uint8_t(std::clamp(128 + 90 * std::sin(u) * std::cos(v * 0.7) + grain, 0.0, 255.0));
            p[1] = uint8_t(std::clamp(120 + 80 * std::sin(u * 0.6 + v) + grain, 0.0, 255.0));
            p[2] = uint8_t(std::clamp(100 + 70 * std::cos(u * 0.3 - v * 0.9) + grain, 0.0, 255.0));
        }
    fill(0, height - 48, width, 48, 36, 38, 44);  // a panel
    return rgb;
}

inline gd::Image busyScreen(int width = 3840, int height = 2160, std::vector<uint8_t> icc = {})
{
    auto rgb = busyScreenPixels(width, height);
    return gd::images::fromPixels(width, height, gd::PixelFormat::RGB8, rgb.data(), 0, std::move(icc));
}

// Ink as a page draws it: transparent, with a few thick anti-aliased strokes.
inline gd::Image inkLayer(int width, int height)
{
    std::vector<uint8_t> rgba(size_t(width) * height * 4, 0);
    for (int stroke = 0; stroke < 6; ++stroke) {
        double cx = width * (0.15 + 0.13 * stroke), cy = height * (0.3 + 0.07 * stroke), radius = height * 0.18;
        // 4000 steps keep neighbouring stamps less than a pixel apart at a height of 2160, where
        // the radius is about 389 and the way round at most 2443 pixels.
        for (int t = 0; t < 4000; ++t) {
            double angle = t * 6.2832 / 4000;
            int px = int(cx + radius * std::cos(angle)), py = int(cy + radius * 0.6 * std::sin(angle));
            for (int dy = -4; dy <= 4; ++dy)
                for (int dx = -4; dx <= 4; ++dx) {
                    int x = px + dx, y = py + dy;
                    if (x < 0 || y < 0 || x >= width || y >= height) continue;
                    uint8_t* p = rgba.data() + (size_t(y) * width + x) * 4;
                    // Opacity falls by 20 for each pixel of |dx| + |dy|: 255 at the centre, 95 at
                    // the corners of the 9 by 9 stamp.
                    uint8_t a = uint8_t(std::max(0, 255 - 40 * (std::abs(dx) + std::abs(dy)) / 2));
                    // Stamps overlap heavily, so the larger alpha is kept; otherwise the faint
                    // edge of a later stamp would thin the core of an earlier one. The colour is
                    // not multiplied by alpha.
                    p[0] = 230, p[1] = 40, p[2] = 40, p[3] = std::max(p[3], a);
                }
        }
    }
    return gd::images::fromPixels(width, height, gd::PixelFormat::RGBA8, rgba.data());
}

}  // namespace bench
