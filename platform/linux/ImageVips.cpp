// STUB: placeholder so the tree links; replaced by the real implementation.
#include "platform/Image.h"
namespace gd {
struct Image::Impl { int w = 0, h = 0; };
// An Image without an Impl has a size of 0 by 0, so asking an empty picture for its dimensions
// needs no check first.
int Image::width() const { return impl_ ? impl_->w : 0; }
int Image::height() const { return impl_ ? impl_->h : 0; }
bool Image::isRGB() const { return true; }
std::vector<uint8_t> Image::iccProfile() const { return {}; }
namespace images {
Image decodeFile(const std::string&) { return {}; }
Image decodeData(const uint8_t*, size_t) { return {}; }
// Records the two dimensions and nothing else: 640 and 480 come back from width() and height().
// The buffer is neither read nor kept, so the caller may free it right after the call.
Image fromPixels(int w, int h, PixelFormat, const uint8_t*, size_t, std::vector<uint8_t>) { auto i = std::make_shared<Image::Impl>(); i->w = w; i->h = h; return Image(i); }
std::vector<uint8_t> rgbaPixels(const Image&) { return {}; }
std::optional<std::vector<uint8_t>> encodePNG(const Image&, std::string*) { return std::nullopt; }
bool writePNG(const Image&, const std::string&, std::string*) { return false; }
bool writeHEIC(const Image&, const std::string&, double, std::string*) { return false; }
std::vector<uint8_t> displayP3Profile() { return {}; }
}
}
