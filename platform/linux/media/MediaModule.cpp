// The module's side of the table: each entry is the function of this library it names.
// Built into libexec/glimmerdock-media.so only; tests link the library itself.

#include "platform/linux/media/MediaModule.h"

#include "platform/TextRecognizer.h"
#include "platform/linux/media/ImageVips.h"

namespace gd::media {
namespace {

using images::Canvas;
using images::ImageRows;

// Fills one constant table with plain function pointers, through which a caller reaches image
// decoding, drawing, text recognition and thumbnails without linking to them. Free functions go in
// directly; member calls are wrapped in lambdas that capture nothing, since only those convert to
// function pointers. Row and canvas objects cross as void*: create, check with the usable entry,
// fill, take the image, then destroy. The initialisers must follow the order of Table's fields,
// and one left out would silently be null.
const Table kTable = {
    .version = kTableVersion,

    .start = vipsimage::ensureStarted,

    .imageWidth = [](const Image& image) { return image.width(); },
    .imageHeight = [](const Image& image) { return image.height(); },
    .imageIsRGB = [](const Image& image) { return image.isRGB(); },
    .imageProfile = [](const Image& image) { return image.iccProfile(); },

    .decodeFile = images::decodeFile,
    .decodeOpenFile = images::decodeOpenFile,
    .decodeData = images::decodeData,
    .fromPixels = images::fromPixels,
    .writePremultipliedARGB = images::writePremultipliedARGB,
    .encodePNG = images::encodePNG,
    .writeHEIC = images::writeHEIC,
    .crop = images::crop,

    .rowsCreate = [](int width, int height, PixelFormat format) -> void* {
        // Returns a pointer even when the rows turn out unusable, so rowsUsable has to be asked,
        // and rowsDestroy is owed either way.
        return new ImageRows(width, height, format);
    },
    .rowsDestroy = [](void* rows) { delete static_cast<ImageRows*>(rows); },
    .rowsUsable = [](const void* rows) { return bool(*static_cast<const ImageRows*>(rows)); },
    .rowsCopy = [](void* rows, int first, int count, const uint8_t* pixels, size_t stride) {
        static_cast<ImageRows*>(rows)->copyRows(first, count, pixels, stride);
    },
    .rowsImage = [](void* rows, std::vector<uint8_t> iccProfile) {
        // The cast to an rvalue lets image() consume the rows; the emptied object itself still
        // needs rowsDestroy.
        return std::move(*static_cast<ImageRows*>(rows)).image(std::move(iccProfile));
    },

    .canvasCreate = [](int width, int height, std::vector<uint8_t> iccProfile, bool opaque) -> void* {
        return new Canvas(width, height, std::move(iccProfile), opaque);
    },
    .canvasDestroy = [](void* canvas) { delete static_cast<Canvas*>(canvas); },
    .canvasUsable = [](const void* canvas) { return bool(*static_cast<const Canvas*>(canvas)); },
    .canvasDraw = [](void* canvas, const Image& image, double x, double y, double width, double height) {
        return static_cast<Canvas*>(canvas)->draw(image, x, y, width, height);
    },
    .canvasImage = [](const void* canvas) { return static_cast<const Canvas*>(canvas)->image(); },

    .recognizeTextLines = recognizeTextLines,

    .thumbnailPath = thumbnails::cachePath,
    .thumbnailIsFresh = thumbnails::isFresh,
    .makeThumbnail = thumbnails::make,
};

}  // namespace
}  // namespace gd::media

// C linkage keeps the name unmangled, so that it can be looked up by its plain spelling.
extern "C" __attribute__((visibility("default"))) const gd::media::Table* glimmerdock_media_table()
{
    // Static storage: the caller must not free it, and it lasts only while the module stays
    // loaded.
    return &gd::media::kTable;
}
