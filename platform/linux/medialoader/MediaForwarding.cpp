// platform/Image.h, TextRecognizer.h and Thumbnails.h for the program, forwarded to the
// module's table. Without the module every call answers as its own failure does (a null
// image, an error), so the program runs on without images rather than stopping.

#include "platform/TextRecognizer.h"
#include "platform/Thumbnails.h"
#include "platform/linux/medialoader/MediaLoader.h"

namespace gd {

namespace {

// Given as the reason by the calls that can report one. The underlying cause goes to the log once,
// from loadModule, since the load is tried a single time and its result kept.
constexpr const char* kNoModule = "the image library is not available";

}  // namespace

// The table is fetched before impl_ is tested, so even an empty image's width waits for the first
// load to finish. An empty image then gives 0 without reaching the module.
int Image::width() const
{
    const media::Table* t = media::table();
    return impl_ && t ? t->imageWidth(*this) : 0;
}

int Image::height() const
{
    const media::Table* t = media::table();
    return impl_ && t ? t->imageHeight(*this) : 0;
}

bool Image::isRGB() const
{
    const media::Table* t = media::table();
    return impl_ && t && t->imageIsRGB(*this);
}

std::vector<uint8_t> Image::iccProfile() const
{
    const media::Table* t = media::table();
    return impl_ && t ? t->imageProfile(*this) : std::vector<uint8_t>{};
}

namespace images {

Image decodeFile(const std::string& path)
{
    const media::Table* t = media::table();
    return t ? t->decodeFile(path) : Image{};
}

Image decodeOpenFile(int fd)
{
    const media::Table* t = media::table();
    return t ? t->decodeOpenFile(fd) : Image{};
}

Image decodeData(const uint8_t* data, size_t size)
{
    const media::Table* t = media::table();
    return t ? t->decodeData(data, size) : Image{};
}

Image fromPixels(int width, int height, PixelFormat format, const uint8_t* pixels, size_t stride,
                 std::vector<uint8_t> iccProfile)
{
    const media::Table* t = media::table();
    return t ? t->fromPixels(width, height, format, pixels, stride, std::move(iccProfile)) : Image{};
}

// With no module this returns false and leaves `out` untouched, so the buffer's contents count
// only after true.
bool writePremultipliedARGB(const Image& image, uint8_t* out, size_t stride)
{
    const media::Table* t = media::table();
    return t && t->writePremultipliedARGB(image, out, stride);
}

std::optional<std::vector<uint8_t>> encodePNG(const Image& image, std::string* error)
{
    // Once the module is there, filling `error` is left to it; the text below covers only its
    // absence, and `error` may be null there.
    if (const media::Table* t = media::table()) return t->encodePNG(image, error);
    if (error) *error = kNoModule;
    return std::nullopt;
}

Outcome writeHEIC(const Image& image, const std::string& path, double quality)
{
    if (const media::Table* t = media::table()) return t->writeHEIC(image, path, quality);
    return Outcome::failure(kNoModule);
}

Image crop(const Image& image, int64_t x, int64_t y, int64_t width, int64_t height)
{
    const media::Table* t = media::table();
    return t ? t->crop(image, x, y, width, height) : Image{};
}

// The program's view of the module's rows and canvas: the module's own object, by pointer.
struct ImageRows::State {
    void* rows;
    // The table needs no null test: a State is built only after table() gave one, and that answer
    // stays the same for the life of the process. The same holds wherever state_ is set.
    ~State() { media::table()->rowsDestroy(rows); }
};

ImageRows::ImageRows(int width, int height, PixelFormat format)
{
    // A set state_ shows only that the module was present; whether the rows can be used is for the
    // module to say, through operator bool.
    if (const media::Table* t = media::table()) state_.reset(new State{t->rowsCreate(width, height, format)});
}

// Placed below State's definition so that the type is complete where state_ is destroyed, which is
// what hands the rows back to the module.
ImageRows::~ImageRows() = default;

ImageRows::operator bool() const { return state_ && media::table()->rowsUsable(state_->rows); }

void ImageRows::copyRows(int first, int count, const uint8_t* pixels, size_t stride)
{
    if (state_) media::table()->rowsCopy(state_->rows, first, count, pixels, stride);
}

// Uses the rows up, hence the && qualifier. Afterwards state_ is null: operator bool gives false,
// copyRows does nothing and a second call returns a null image.
Image ImageRows::image(std::vector<uint8_t> iccProfile) &&
{
    if (!state_) return Image{};
    Image image = media::table()->rowsImage(state_->rows, std::move(iccProfile));
    // Only after rowsImage has returned, because ~State destroys the rows it reads from.
    state_.reset();
    return image;
}

struct Canvas::State {
    void* canvas;
    ~State() { media::table()->canvasDestroy(canvas); }
};

Canvas::Canvas(int width, int height, std::vector<uint8_t> iccProfile, bool opaque)
{
    if (const media::Table* t = media::table())
        state_.reset(new State{t->canvasCreate(width, height, std::move(iccProfile), opaque)});
}

Canvas::~Canvas() = default;

Canvas::operator bool() const { return state_ && media::table()->canvasUsable(state_->canvas); }

bool Canvas::draw(const Image& image, double x, double y, double width, double height)
{
    return state_ && media::table()->canvasDraw(state_->canvas, image, x, y, width, height);
}

// Unlike ImageRows::image, this keeps state_, so the canvas can be drawn on and asked for an image
// again.
Image Canvas::image() const
{
    return state_ ? media::table()->canvasImage(state_->canvas) : Image{};
}

}  // namespace images

bool recognizeTextLines(const Image& image, std::vector<std::string>& lines, std::string* error, int bandRows)
{
    if (const media::Table* t = media::table()) return t->recognizeTextLines(image, lines, error, bandRows);
    if (error) *error = kNoModule;
    return false;
}

namespace thumbnails {

// An empty string means there is no module, so test for it before using the result as a path.
std::string cachePath(const std::string& filePath, Size size)
{
    const media::Table* t = media::table();
    return t ? t->thumbnailPath(filePath, size) : std::string{};
}

bool isFresh(const std::string& filePath, Size size)
{
    const media::Table* t = media::table();
    return t && t->thumbnailIsFresh(filePath, size);
}

Result<std::string> make(const std::string& filePath, Size size)
{
    if (const media::Table* t = media::table()) return t->makeThumbnail(filePath, size);
    return Outcome::failure(kNoModule);
}

}  // namespace thumbnails
}  // namespace gd
