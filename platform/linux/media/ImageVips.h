#pragma once
// The libvips side of gd::Image, for the other image files of this backend.
//
// Every Impl holds an image that is already decoded into memory, 8 bits per band, with
// 1 band (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGB, alpha), straight alpha. Its colour
// space is `icc` (empty = sRGB); the VipsImage carries no profile of its own, so that
// libvips never converts behind our back.

#include "platform/Image.h"

#include <vips/vips.h>

#include <string>
#include <vector>

namespace gd {

struct Image::Impl {
    // Takes over one reference to `image`.
    Impl(VipsImage* image, std::vector<uint8_t> icc) : image(image), icc(std::move(icc)) {}
    ~Impl() { g_object_unref(image); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    VipsImage* image;
    std::vector<uint8_t> icc;
};

namespace vipsimage {

// Starts libvips once per process; safe from any thread.
void ensureStarted();

// An owning reference to a VipsImage: unrefs on destruction.
class Ref {
public:
    Ref() = default;
    explicit Ref(VipsImage* image) : image_(image) {}  // adopts the reference
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : image_(other.image_) { other.image_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept
    {
        std::swap(image_, other.image_);
        return *this;
    }
    ~Ref()
    {
        if (image_) g_object_unref(image_);
    }
    VipsImage* get() const { return image_; }
    VipsImage** out()
    {
        reset();
        return &image_;
    }
    VipsImage* release()
    {
        VipsImage* image = image_;
        image_ = nullptr;
        return image;
    }
    void reset()
    {
        if (image_) g_object_unref(image_);
        image_ = nullptr;
    }
    explicit operator bool() const { return image_ != nullptr; }

private:
    VipsImage* image_ = nullptr;
};

// The text of libvips' last error on this thread, cleared, without a trailing newline.
std::string takeError();

// Materialises `lazy` into memory and wraps it; null (with the error logged under `what`)
// on failure. `lazy` must already be in the Impl layout described above.
Image wrap(VipsImage* lazy, std::vector<uint8_t> icc, const char* what);

// True when the profile describes an RGB space (its header's data colour space is "RGB ").
bool isRGBProfile(const std::vector<uint8_t>& icc);

// True when `icc` is a whole profile of the kind of the pixels (grey or RGB) that colour
// conversion can use. Profiles that fail this are dropped, so their images count as sRGB.
bool profileUsable(const std::vector<uint8_t>& icc, bool grey);

}  // namespace vipsimage
}  // namespace gd
