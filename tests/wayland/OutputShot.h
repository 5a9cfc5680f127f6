#pragma once

// One output's pixels as a compositor's own screenshot tool gives them (grim on sway, KWin's
// screenshot service), read from the binary PPM it wrote, to compare with what the program
// shows or saves.

#include "desktop/DesktopHarness.h"
#include "platform/Image.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace gd::desktop {

struct Shot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    RGB at(int x, int y) const
    {
        const uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
        return RGB{p[0], p[1], p[2]};
    }
    // Pixels that differ from `other` inside the rectangle.
    int differences(const Shot& other, int x0, int y0, int w, int h) const
    {
        int n = 0;
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) n += !(at(x, y) == other.at(x, y));
        return n;
    }
    // Pixels of `image` (of this size) that differ from this picture.
    int differences(const Image& image) const
    {
        const std::vector<uint8_t> rgba = images::rgbaPixels(image);
        int n = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const uint8_t* p = &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
                n += !(RGB{p[0], p[1], p[2]} == at(x, y));
            }
        return n;
    }
};

// The picture in the 8-bit binary PPM at `path`; nothing when it is not one.
inline std::optional<Shot> readPPM(const std::string& path)
{
    Shot shot;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    in >> magic >> shot.width >> shot.height >> maxValue;
    in.get();
    if (magic != "P6" || maxValue != 255 || shot.width <= 0 || shot.height <= 0) return std::nullopt;
    shot.rgb.resize(size_t(shot.width) * size_t(shot.height) * 3);
    if (!in.read(reinterpret_cast<char*>(shot.rgb.data()), std::streamsize(shot.rgb.size()))) return std::nullopt;
    return shot;
}

}  // namespace gd::desktop
