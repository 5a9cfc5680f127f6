#pragma once
// A decoded raster image: pixel size, pixels and a colour space (an ICC profile; none means
// sRGB). Immutable and cheap to copy; safe to hand between threads. Backed by libvips.
//
//   gd::Image still = gd::images::decodeFile(path);        // null on any failure
//   if (still) gd::Outcome written = gd::images::writePNG(still, out);

#include "platform/Result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gd {

class Image {
public:
    struct Impl;  // platform/linux: holds the VipsImage

    Image() = default;
    explicit Image(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

    explicit operator bool() const { return impl_ != nullptr; }
    int width() const;
    int height() const;
    // True when the colour space is an RGB one (sRGB when no profile is attached).
    bool isRGB() const;
    // The embedded ICC profile; empty for sRGB or none.
    std::vector<uint8_t> iccProfile() const;
    const Impl* impl() const { return impl_.get(); }

    bool operator==(const Image& other) const { return impl_ == other.impl_; }

private:
    std::shared_ptr<const Impl> impl_;
};

enum class PixelFormat {
    RGBA8,  // r, g, b, a: straight (not premultiplied) alpha
    BGRX8,  // X11 ZPixmap at depth 24/32 on little-endian: b, g, r, ignored
    RGB8,
    Grey8,
};

namespace images {

// Decoding refuses images above this many pixels (logged), so a hostile file cannot exhaust
// memory: at four bytes a pixel the largest image takes 256 MiB. 8192 × 8192 is more than an
// 8K screen (7680 × 4320) and than three 4K screens side by side.
constexpr int64_t kMaxPixels = int64_t(8192) * 8192;
// Files above this many bytes are refused before they are read (logged): the largest image's
// pixels stored without compression (an uncompressed TIFF, a PNG of stored blocks), with room
// for metadata. A screenshot compresses to a small part of that.
constexpr int64_t kMaxFileBytes = kMaxPixels * 4 + (int64_t(32) << 20);

// The first image of a PNG, JPEG, HEIC, GIF, WebP or TIFF file, decoded at once, with its
// embedded profile kept as its colour space. Null when the file is missing or not an image.
// Only a regular file is read, never a FIFO or a device, and a symbolic link as the last
// component is not followed; the format and, for PNG, the pixel size are checked from the
// header before the rest of the file is read.
Image decodeFile(const std::string& path);
// The same for a file already open (read from its start; `fd` stays open).
Image decodeOpenFile(int fd);
Image decodeData(const uint8_t* data, size_t size);

// Copies the pixels; `stride` is bytes per row (0 = tightly packed).
Image fromPixels(int width, int height, PixelFormat format, const uint8_t* pixels, size_t stride = 0,
                 std::vector<uint8_t> iccProfile = {});

// An image filled a stretch of rows at a time, on several threads at once when the
// stretches are apart, and then made an Image: a capture converted band by band as the
// server delivers it. Its pixels are laid out as fromPixels lays out `format` (BGRX8 is
// kept as RGB). A large one lives in a mapping of its own, in large pages where the system
// has them; the mapping of the last large image to go is kept a couple of seconds for the next
// one, then goes back to the system. Every row must be written: one that is not holds whatever
// the memory held.
//
//   images::ImageRows rows(3840, 2160, PixelFormat::BGRX8);
//   rows.copyRows(0, 1080, top, stride);  rows.copyRows(1080, 1080, bottom, stride);  // any threads
//   Image image = std::move(rows).image(profile);
class ImageRows {
public:
    ImageRows(int width, int height, PixelFormat format);
    ~ImageRows();
    ImageRows(const ImageRows&) = delete;
    ImageRows& operator=(const ImageRows&) = delete;
    // False when the size is refused or the memory cannot be had.
    explicit operator bool() const;
    // Copies `count` rows of `format` from `pixels` (rows `stride` bytes apart, 0 = tightly
    // packed) into rows `first`…; rows outside the image are left out.
    void copyRows(int first, int count, const uint8_t* pixels, size_t stride = 0);
    // The image with every row as last written; null for a null ImageRows. Once only.
    Image image(std::vector<uint8_t> iccProfile = {}) &&;
    struct State;

private:
    std::unique_ptr<State> state_;
};

// 8-bit RGBA, straight alpha, in the image's own colour space, row after row. For tests.
std::vector<uint8_t> rgbaPixels(const Image& image);
// The pixels as native-endian ARGB with premultiplied alpha (cairo's ARGB32), `stride` bytes a
// row into `out`, which holds width × height pixels. False, with `out` untouched, when there
// are no pixels to give.
bool writePremultipliedARGB(const Image& image, uint8_t* out, size_t stride);

// PNG keeps the colour profile. Null with `error` set on failure.
std::optional<std::vector<uint8_t>> encodePNG(const Image& image, std::string* error = nullptr);
// The write* functions replace `path` as a whole through the durable writer.
Outcome writePNG(const Image& image, const std::string& path);
// HEIC at a lossy quality on the 0..1 scale.
Outcome writeHEIC(const Image& image, const std::string& path, double quality);

// The ICC profile of Display P3, for tests of colour spaces other than sRGB.
std::vector<uint8_t> displayP3Profile();

// The rectangle at (x, y) of `image`, origin top left; null unless it lies wholly inside.
Image crop(const Image& image, int64_t x, int64_t y, int64_t width, int64_t height);

// A bitmap to draw images on, as a graphics context is: it starts fully transparent (or,
// when `opaque`, black with no alpha at all), in the colour space `iccProfile` (empty =
// sRGB; it must be an RGB profile). Each image drawn is brought into that colour space
// (left alone when already in it), scaled into its rectangle and blended with source-over.
// Rectangles are in pixels with the origin at the top left. Used on one thread at a time.
//
//   images::Canvas canvas(w, h);
//   canvas.draw(background, 0, 0, dw, dh);
//   canvas.draw(drawing, 0, 0, w, h);
//   Image result = canvas.image();
class Canvas {
public:
    Canvas(int width, int height, std::vector<uint8_t> iccProfile = {}, bool opaque = false);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // False when no canvas of that size or colour space can be made.
    explicit operator bool() const;
    // False (and the canvas unchanged) when the image cannot be drawn.
    bool draw(const Image& image, double x, double y, double width, double height);
    // Straight (not premultiplied) alpha, 4 bands; 3 for an opaque canvas. Null on failure.
    Image image() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace images
}  // namespace gd
