#pragma once
// The image and text libraries as a module of their own (libexec/glimmerdock-media.so), which
// the program loads off its start-up path: libvips alone brings some fifty libraries, half as
// much loading time again as GTK and WebKit, and nothing before the first showing needs them. The module hands the program one table of entry points; the program's side
// (platform/linux/medialoader/) forwards platform/Image.h, TextRecognizer.h and Thumbnails.h
// to it. Both sides are built from the same sources at the same time; a table of another
// build is refused by its version.

#include "platform/Image.h"
#include "platform/Thumbnails.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gd::media {

// Raised whenever an entry is added, removed or changes its signature.
constexpr uint32_t kTableVersion = 3;

// The module's ImageRows and Canvas are opaque to the program: it holds them by pointer and
// hands them back to the entry that made them.
struct Table {
    uint32_t version;

    // Starts libvips, which reads its plug-ins and sets up its types: some 50 ms that the first
    // image would otherwise wait for. Any thread; once is enough, more are harmless.
    void (*start)();

    int (*imageWidth)(const Image&);
    int (*imageHeight)(const Image&);
    bool (*imageIsRGB)(const Image&);
    std::vector<uint8_t> (*imageProfile)(const Image&);

    Image (*decodeFile)(const std::string& path);
    Image (*decodeOpenFile)(int fd);
    Image (*decodeData)(const uint8_t* data, size_t size);
    Image (*fromPixels)(int width, int height, PixelFormat format, const uint8_t* pixels, size_t stride,
                        std::vector<uint8_t> iccProfile);
    bool (*writePremultipliedARGB)(const Image& image, uint8_t* out, size_t stride);
    std::optional<std::vector<uint8_t>> (*encodePNG)(const Image& image, std::string* error);
    Outcome (*writeHEIC)(const Image& image, const std::string& path, double quality);
    Image (*crop)(const Image& image, int64_t x, int64_t y, int64_t width, int64_t height);

    void* (*rowsCreate)(int width, int height, PixelFormat format);
    void (*rowsDestroy)(void* rows);
    bool (*rowsUsable)(const void* rows);
    void (*rowsCopy)(void* rows, int first, int count, const uint8_t* pixels, size_t stride);
    Image (*rowsImage)(void* rows, std::vector<uint8_t> iccProfile);

    void* (*canvasCreate)(int width, int height, std::vector<uint8_t> iccProfile, bool opaque);
    void (*canvasDestroy)(void* canvas);
    bool (*canvasUsable)(const void* canvas);
    bool (*canvasDraw)(void* canvas, const Image& image, double x, double y, double width, double height);
    Image (*canvasImage)(const void* canvas);

    bool (*recognizeTextLines)(const Image& image, std::vector<std::string>& lines, std::string* error,
                               int bandRows);

    std::string (*thumbnailPath)(const std::string& filePath, thumbnails::Size size);
    bool (*thumbnailIsFresh)(const std::string& filePath, thumbnails::Size size);
    Result<std::string> (*makeThumbnail)(const std::string& filePath, thumbnails::Size size);
};

}  // namespace gd::media

// The module's one exported symbol; the same table for every call.
extern "C" const gd::media::Table* glimmerdock_media_table();
