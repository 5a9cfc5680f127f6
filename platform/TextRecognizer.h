#pragma once
// Text recognition of an image: lines of text in reading order. Called on background threads
// only; each thread keeps its own engine, created on first use.

#include "platform/Image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace gd {

// Images above this many pixels are refused (an error) rather than read: the engine needs
// several times the pixels in memory. Twice the pixels of a 5K screen, well past every
// single screen; larger images are never enlarged for reading either.
constexpr int64_t kMaxRecognizedPixels = int64_t(2) * 5120 * 2880;

// How many rows of the page, at the size it is read, the engine is handed at once: a tall
// page is read in overlapping bands, which bounds its working set. 0 reads it whole (for the
// benchmark that compares the two).
constexpr int kRecognitionBandRows = 2400;

// One recognition runs at a time, in the whole process; further callers wait.
// True on success (lines may be empty when the image holds no text); false with `error`.
bool recognizeTextLines(const Image& image, std::vector<std::string>& lines, std::string* error,
                        int bandRows = kRecognitionBandRows);

}  // namespace gd
