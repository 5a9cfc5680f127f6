#pragma once
// Row work on the 8-bit b, g, r, x pixels that both capture backends hand on.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gd::pixels {

// One row of `count` b, g, r, x pixels as r, g, b.
void bgrxToRGB(const uint8_t* source, uint8_t* out, size_t count);

// Box-filter resampling of sw × sh pixels (rows `stride` bytes apart) into dw × dh: each
// destination pixel averages the source pixels under it, which is nearest-neighbour when
// enlarging and an area mean when shrinking. The fourth byte of each result is 255.
std::vector<uint8_t> resampleBGRX(const uint8_t* source, int sw, int sh, size_t stride, int dw, int dh);

}  // namespace gd::pixels
