#pragma once
// HEIC encoding through libheif directly: libvips' heifsave ignores its effort for HEVC and
// leaves x265 at its slow default (about 9.5 s of processor time for a 4K still).

#include "platform/Image.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gd::heif {

struct EncoderOptions {
    std::string preset = "ultrafast";  // empty = libheif's default
    int threads = 0;                   // x265 worker pool size; 0 = x265 chooses
    std::vector<std::pair<std::string, std::string>> x265;  // further x265 parameters, by name
};

// The options writeHEIC uses, chosen by bench/still.
EncoderOptions defaultOptions();

// Encodes `image` as HEIC at `quality` (0..1), keeping its ICC profile.
std::optional<std::vector<uint8_t>> encode(const Image& image, double quality, const EncoderOptions& options,
                                           std::string* error = nullptr);

}  // namespace gd::heif
