#include "platform/linux/media/PixelRows.h"

#include <algorithm>

namespace gd::pixels {

void bgrxToRGB(const uint8_t* __restrict source, uint8_t* __restrict out, size_t count) {
    // Indexed, with the rows known apart, so that the compiler may reorder the loads and
    // stores of neighbouring pixels.
    for (size_t x = 0; x < count; ++x) {
        out[3 * x] = source[4 * x + 2];
        out[3 * x + 1] = source[4 * x + 1];
        out[3 * x + 2] = source[4 * x];
    }
}

std::vector<uint8_t> resampleBGRX(const uint8_t* source, int sw, int sh, size_t stride, int dw, int dh) {
    std::vector<uint8_t> out(size_t(dw) * dh * 4);
    std::vector<int> x0(dw), x1(dw);
    for (int x = 0; x < dw; ++x) {
        x0[x] = int(int64_t(x) * sw / dw);
        x1[x] = std::max(x0[x] + 1, int(int64_t(x + 1) * sw / dw));
    }
    uint8_t* p = out.data();
    for (int y = 0; y < dh; ++y) {
        const int y0 = int(int64_t(y) * sh / dh);
        const int y1 = std::max(y0 + 1, int(int64_t(y + 1) * sh / dh));
        for (int x = 0; x < dw; ++x, p += 4) {
            uint64_t sum[3] = {0, 0, 0};
            for (int sy = y0; sy < y1; ++sy) {
                const uint8_t* row = source + size_t(sy) * stride;
                for (int sx = x0[x]; sx < x1[x]; ++sx)
                    for (int c = 0; c < 3; ++c) sum[c] += row[size_t(sx) * 4 + c];
            }
            const uint64_t n = uint64_t(y1 - y0) * uint64_t(x1[x] - x0[x]);
            for (int c = 0; c < 3; ++c) p[c] = uint8_t((sum[c] + n / 2) / n);
            p[3] = 255;
        }
    }
    return out;
}

}  // namespace gd::pixels
