#include "platform/linux/media/PixelRows.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace gd::pixels {

namespace {

void bgrxToRGBScalar(const uint8_t* __restrict source, uint8_t* __restrict out, size_t count)
{
    // Indexed, with the rows known apart, so that the compiler may reorder the loads and
    // stores of neighbouring pixels.
    for (size_t x = 0; x < count; ++x) {
        out[3 * x] = source[4 * x + 2];
        out[3 * x + 1] = source[4 * x + 1];
        out[3 * x + 2] = source[4 * x];
    }
}

using RowConversion = void (*)(const uint8_t*, uint8_t*, size_t);

#if defined(__x86_64__) || defined(__i386__)
// Sixteen pixels a step, each group of four reordered by one byte shuffle and the four
// groups packed into three stores: four times the scalar loop on a band the server has just
// written into the cache, so that converting keeps pace with the server's copy.
__attribute__((target("ssse3"))) void bgrxToRGBShuffled(const uint8_t* __restrict source, uint8_t* __restrict out,
                                                        size_t count)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    size_t x = 0;
    for (; x + 16 <= count; x += 16) {
        const uint8_t* in = source + 4 * x;
        const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), order);
        const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), order);
        const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), order);
        const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48)), order);
        uint8_t* o = out + 3 * x;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 32), _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
    }
    bgrxToRGBScalar(source + 4 * x, out + 3 * x, count - x);
}

RowConversion pickRowConversion()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") ? bgrxToRGBShuffled : bgrxToRGBScalar;
}
#else
RowConversion pickRowConversion() { return bgrxToRGBScalar; }
#endif

}  // namespace

void bgrxToRGB(const uint8_t* source, uint8_t* out, size_t count)
{
    static const RowConversion convert = pickRowConversion();
    convert(source, out, count);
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
