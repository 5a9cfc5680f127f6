#include "platform/linux/media/ImageHeif.h"

#include "platform/DurableFile.h"
#include "platform/linux/media/ImageVips.h"

#include <libheif/heif.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace gd {
namespace heif {

namespace {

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

bool failed(const heif_error& e, const char* what, std::string* error)
{
    if (e.code == heif_error_Ok) return false;
    if (error) *error = std::string(what) + ": " + (e.message ? e.message : "unknown error");
    return true;
}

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
    // bench/still: "ultrafast" is 0.4 to 0.5 dB below x265's default at a sixth of its
    // processor time; the loss is the 4:2:0 chroma, which no x265 effort wins back, so the
    // lighter mode decision of rd=1 costs nothing in quality. One worker spends the least
    // processor time (about 1.4 s for a busy 4K screen); more only shorten the wall time,
    // which nobody waits for on the history queue.
    return EncoderOptions{"ultrafast", 1, {{"rd", "1"}}};
}

std::optional<std::vector<uint8_t>> encode(const Image& image, double quality, const EncoderOptions& options,
                                           std::string* error)
{
    if (!image) {
        if (error) *error = "no image";
        return std::nullopt;
    }
    int width = image.width(), height = image.height();
    VipsImage* pixels = image.impl()->image;  // in memory, 8 bits, 1 to 4 bands
    const int bands = vips_image_get_bands(pixels);
    const bool alpha = bands % 2 == 0;

    std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
    heif_encoder* rawEncoder = nullptr;
    if (failed(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder),
               "no HEVC encoder", error))
        return std::nullopt;
    std::unique_ptr<heif_encoder, EncoderDeleter> encoder(rawEncoder);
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
    for (const auto& [name, value] : options.x265)
        if (failed(heif_encoder_set_parameter(encoder.get(), ("x265:" + name).c_str(), value.c_str()),
                   "could not set an encoder parameter", error))
            return std::nullopt;

    // The picture goes in as YCbCr 4:2:0 made here (full-range BT.601, the matrix libheif
    // writes and readers assume): libheif's own conversion from RGB costs a fifth of the
    // encoder's time and takes chroma from one pixel of four instead of their mean.
    heif_image* rawImage = nullptr;
    if (failed(heif_image_create(width, height, heif_colorspace_YCbCr, heif_chroma_420, &rawImage),
               "could not create the image", error))
        return std::nullopt;
    std::unique_ptr<heif_image, ImageDeleter> picture(rawImage);
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    if (failed(heif_image_add_plane(picture.get(), heif_channel_Y, width, height, 8), "could not create the image",
               error) ||
        failed(heif_image_add_plane(picture.get(), heif_channel_Cb, chromaWidth, chromaHeight, 8),
               "could not create the image", error) ||
        failed(heif_image_add_plane(picture.get(), heif_channel_Cr, chromaWidth, chromaHeight, 8),
               "could not create the image", error) ||
        (alpha && failed(heif_image_add_plane(picture.get(), heif_channel_Alpha, width, height, 8),
                         "could not create the image", error)))
        return std::nullopt;
    int yStride = 0, cbStride = 0, crStride = 0, aStride = 0;
    uint8_t* yPlane = heif_image_get_plane(picture.get(), heif_channel_Y, &yStride);
    uint8_t* cbPlane = heif_image_get_plane(picture.get(), heif_channel_Cb, &cbStride);
    uint8_t* crPlane = heif_image_get_plane(picture.get(), heif_channel_Cr, &crStride);
    uint8_t* aPlane = alpha ? heif_image_get_plane(picture.get(), heif_channel_Alpha, &aStride) : nullptr;
    if (!yPlane || !cbPlane || !crPlane || (alpha && !aPlane)) {
        if (error) *error = "could not create the image";
        return std::nullopt;
    }
    // Grey stills stand for equal red, green and blue.
    auto rgbAt = [&](int x, int y, int rgb[3]) {
        const uint8_t* p = VIPS_IMAGE_ADDR(pixels, x, y);
        if (bands >= 3) rgb[0] = p[0], rgb[1] = p[1], rgb[2] = p[2];
        else rgb[0] = rgb[1] = rgb[2] = p[0];
    };
    auto clampByte = [](double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int rgb[3];
            rgbAt(x, y, rgb);
            yPlane[size_t(y) * yStride + x] = clampByte(0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]);
            if (alpha) aPlane[size_t(y) * aStride + x] = VIPS_IMAGE_ADDR(pixels, x, y)[bands - 1];
        }
    for (int cy = 0; cy < chromaHeight; ++cy)
        for (int cx = 0; cx < chromaWidth; ++cx) {
            double sum[3] = {0, 0, 0};
            int n = 0;
            for (int y = cy * 2; y < std::min(height, cy * 2 + 2); ++y)
                for (int x = cx * 2; x < std::min(width, cx * 2 + 2); ++x, ++n) {
                    int rgb[3];
                    rgbAt(x, y, rgb);
                    for (int i = 0; i < 3; ++i) sum[i] += rgb[i];
                }
            double r = sum[0] / n, g = sum[1] / n, b = sum[2] / n;
            cbPlane[size_t(cy) * cbStride + cx] = clampByte(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
            crPlane[size_t(cy) * crStride + cx] = clampByte(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
        }
    heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
    if (nclx) {
        nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
        nclx->full_range_flag = 1;
        heif_image_set_nclx_color_profile(picture.get(), nclx);
        heif_nclx_color_profile_free(nclx);
    }
    const std::vector<uint8_t>& icc = image.impl()->icc;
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

Outcome writeHEIC(const Image& image, const std::string& path, double quality)
{
    Outcome written;
    {
        std::string error;
        auto bytes = heif::encode(image, quality, heif::defaultOptions(), &error);
        written = bytes ? durable::replaceFile(path, *bytes).prefixed(path + ": ") : Outcome::failure(error);
    }
    // The encoder leaves well over a hundred megabytes of freed buffers in the heap for a 4K
    // still (bench/memory), and a still is written as a showing ends, when the program is
    // about to idle: glibc keeps them resident unless asked.
    malloc_trim(0);
    return written;
}

}  // namespace images
}  // namespace gd
