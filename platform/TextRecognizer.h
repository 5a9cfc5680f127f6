#pragma once
// Text recognition of an image: lines of text in reading order. Called on background threads
// only; each thread keeps its own engine, created on first use.

#include "platform/Image.h"

#include <string>
#include <vector>

namespace gd {

// True on success (lines may be empty when the image holds no text); false with `error`.
bool recognizeTextLines(const Image& image, std::vector<std::string>& lines, std::string* error);

}  // namespace gd
