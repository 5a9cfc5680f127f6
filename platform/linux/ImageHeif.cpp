/*
 * Turns an Image into HEVC-compressed HEIF bytes in memory, then stores them in a file. The pixels
 * are fetched as RGBA, copied row by row into a libheif picture with or without alpha, given the
 * image's colour profile where it fits, encoded, and collected in a byte vector through a writer
 * callback. libheif's objects are held by unique_ptr, so an early return on failure releases
 * whatever exists by then. Errors travel back as text through an optional string, with an empty
 * result or false as the sign of failure.
 */
#include "platform/linux/ImageHeif.h"

#include "platform/linux/ImageFiles.h"
#include "platform/linux/ImageVips.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace gd {
namespace heif {

namespace {

// libheif is a C library with its own release function per object type, so plain delete would be
// wrong for these pointers.
struct ContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct EncoderDeleter {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct ImageDeleter {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};

// True means the caller must stop. The text joins the step and libheif's message, as in "could not
// set the quality: ...", and is dropped when the caller passed no string.
bool failed(const heif_error& e, const char* what, std::string* error)
{
    if (e.code == heif_error_Ok) return false;
    if (error) *error = std::string(what) + ": " + (e.message ? e.message : "unknown error");
    return true;
}

// Appends instead of assigning, so data handed over in more than one call ends up joined in order.
// The userdata is the vector whose address encode gives to heif_context_write.
heif_error appendBytes(heif_context*, const void* data, size_t size, void* userdata)
{
    auto* out = static_cast<std::vector<uint8_t>*>(userdata);
    auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

EncoderOptions defaultOptions()
{
    // bench/still: x265's own choice of pool size is as fast as any fixed count on a
    // multi-core machine and adapts to a small one.
    return EncoderOptions{"ultrafast", 0};
}

std::optional<std::vector<uint8_t>> encode(const Image& image, double quality, const EncoderOptions& options,
                                           std::string* error)
{
    if (!image) {
        if (error) *error = "no image";
        return std::nullopt;
    }
    // HEVC here is RGB, so grey stills are spread over three channels.
    std::vector<uint8_t> rgba = images::rgbaPixels(image);
    int width = image.width(), height = image.height();
    // The copy loop below trusts this size, so a mismatch has to end here or it would read past
    // the buffer. Widening to size_t before multiplying keeps a large picture from overflowing
    // int.
    if (rgba.size() != size_t(width) * height * 4) {
        if (error) *error = "could not read the image's pixels";
        return std::nullopt;
    }
    // An even band count means the last band is alpha: 2 is grey with alpha, 4 is RGB with alpha,
    // while 1 and 3 have none.
    bool alpha = vips_image_get_bands(image.impl()->image) % 2 == 0;

    // Declared before the encoder, picture and handle, so it is destroyed after them.
    std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
    heif_encoder* rawEncoder = nullptr;
    if (failed(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder),
               "no HEVC encoder", error))
        return std::nullopt;
    std::unique_ptr<heif_encoder, EncoderDeleter> encoder(rawEncoder);
    // libheif takes whole numbers from 0 to 100. Rounding matters: 0.29 * 100 is slightly under 29
    // in floating point and a plain cast would give 28. Out-of-range input is clamped, so 1.7
    // becomes 100.
    int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100));
    if (failed(heif_encoder_set_lossy_quality(encoder.get(), q), "could not set the quality", error))
        return std::nullopt;
    if (!options.preset.empty() &&
        failed(heif_encoder_set_parameter(encoder.get(), "preset", options.preset.c_str()), "could not set the preset",
               error))
        return std::nullopt;
    if (options.threads > 0 &&
        failed(heif_encoder_set_parameter(encoder.get(), "x265:pools", std::to_string(options.threads).c_str()),
               "could not set the thread count", error))
        return std::nullopt;

    heif_image* rawImage = nullptr;
    if (failed(heif_image_create(width, height, heif_colorspace_RGB,
                                 alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &rawImage),
               "could not create the image", error))
        return std::nullopt;
    std::unique_ptr<heif_image, ImageDeleter> picture(rawImage);
    if (failed(heif_image_add_plane(picture.get(), heif_channel_interleaved, width, height, 8),
               "could not create the image", error))
        return std::nullopt;
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
    if (!plane) {
        if (error) *error = "could not create the image";
        return std::nullopt;
    }
    int channels = alpha ? 4 : 3;
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = rgba.data() + size_t(y) * width * 4;
        // Rows in the plane are stride bytes apart, which may be more than width * channels
        // because of padding. Source rows are packed, so with a width of 100, row 2 starts at byte
        // 800.
        uint8_t* dst = plane + size_t(y) * stride;
        if (alpha) {
            std::memcpy(dst, src, size_t(width) * 4);
        } else {
            for (int x = 0; x < width; ++x, src += 4, dst += channels) {
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
            }
        }
    }
    const std::vector<uint8_t>& icc = image.impl()->icc;
    // The picture is created as RGB even for a grey source, so a profile that fails the RGB test
    // is left out and the encoding goes on without one.
    if (!icc.empty() && vipsimage::isRGBProfile(icc) &&
        failed(heif_image_set_raw_color_profile(picture.get(), "prof", icc.data(), icc.size()),
               "could not attach the colour profile", error))
        return std::nullopt;

    heif_image_handle* rawHandle = nullptr;
    if (failed(heif_context_encode_image(context.get(), picture.get(), encoder.get(), nullptr, &rawHandle),
               "could not encode the image", error))
        return std::nullopt;
    std::unique_ptr<heif_image_handle, HandleDeleter> handle(rawHandle);

    std::vector<uint8_t> bytes;
    heif_writer writer{1, appendBytes};
    if (failed(heif_context_write(context.get(), &writer, &bytes), "could not write the image", error))
        return std::nullopt;
    return bytes;
}

}  // namespace heif

namespace images {

// Encoding finishes in memory before the path is touched, so a failed encode leaves a file already
// there as it was.
bool writeHEIC(const Image& image, const std::string& path, double quality, std::string* error)
{
    auto bytes = heif::encode(image, quality, heif::defaultOptions(), error);
    if (!bytes) return false;
    return imagefiles::writeAtomically(path, *bytes, error);
}

}  // namespace images
}  // namespace gd
