// gd::Image through libvips: decoding, pixel access and PNG encoding. HEIC writing is in
// ImageHeif.cpp, the drawing surface in ImageCanvas.cpp.

#include "platform/linux/media/ImageVips.h"

#include "platform/Dispatch.h"
#include "platform/DurableFile.h"
#include "platform/Log.h"
#include "platform/RegularFile.h"
#include "platform/linux/media/PixelRows.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

namespace gd {

namespace vipsimage {

void ensureStarted()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("glimmerdock") != 0) {
            log("Glimmerdock: could not start the image library: " + takeError());
            return;
        }
        // Every operation here runs once on images already in memory: a cache of results
        // would only hold on to screen-sized buffers.
        vips_cache_set_max(0);
    });
}

std::string takeError()
{
    char* text = vips_error_buffer_copy();
    std::string error = text ? text : "";
    g_free(text);
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    // libvips joins several messages with newlines; a log line stays one line.
    for (char& c : error)
        if (c == '\n') c = ' ';
    return error.empty() ? "unknown image library error" : error;
}

Image wrap(VipsImage* lazy, std::vector<uint8_t> icc, const char* what)
{
    // Already what an Impl holds (a memory image without profile): no copy of the pixels.
    if (lazy->dtype == VIPS_IMAGE_SETBUF && !vips_image_get_typeof(lazy, VIPS_META_ICC_NAME)) {
        g_object_ref(lazy);
        return Image(std::make_shared<const Image::Impl>(lazy, std::move(icc)));
    }
    // A fresh header, so that removing the profile never touches an image others share.
    Ref copy;
    if (vips_copy(lazy, copy.out(), nullptr) != 0) {
        log(std::string("Glimmerdock: ") + what + ": " + takeError());
        return {};
    }
    vips_image_remove(copy.get(), VIPS_META_ICC_NAME);
    Ref memory(vips_image_copy_memory(copy.get()));
    if (!memory) {
        log(std::string("Glimmerdock: ") + what + ": " + takeError());
        return {};
    }
    return Image(std::make_shared<const Image::Impl>(memory.release(), std::move(icc)));
}

bool isRGBProfile(const std::vector<uint8_t>& icc)
{
    return icc.size() >= 20 && std::memcmp(icc.data() + 16, "RGB ", 4) == 0;
}

}  // namespace vipsimage

using vipsimage::Ref;
using vipsimage::takeError;

int Image::width() const { return impl_ ? vips_image_get_width(impl_->image) : 0; }
int Image::height() const { return impl_ ? vips_image_get_height(impl_->image) : 0; }

bool Image::isRGB() const
{
    if (!impl_ || vips_image_get_bands(impl_->image) < 3) return false;
    return impl_->icc.empty() || vipsimage::isRGBProfile(impl_->icc);
}

std::vector<uint8_t> Image::iccProfile() const { return impl_ ? impl_->icc : std::vector<uint8_t>{}; }

namespace images {

namespace {

using BufferLoader = int (*)(void* buf, size_t len, VipsImage** out, ...);

// Only the formats a user's screenshots and drawings come in: the other loaders libvips
// has (SVG, PDF, ImageMagick, ...) are large attack surfaces for no gain here.
BufferLoader loaderFor(const uint8_t* data, size_t size)
{
    const char* name = vips_foreign_find_load_buffer(data, size);
    if (!name) {
        vips_error_clear();
        return nullptr;
    }
    static const struct {
        const char* name;
        BufferLoader load;
    } loaders[] = {
        {"VipsForeignLoadPngBuffer", vips_pngload_buffer},   {"VipsForeignLoadJpegBuffer", vips_jpegload_buffer},
        {"VipsForeignLoadHeifBuffer", vips_heifload_buffer}, {"VipsForeignLoadNsgifBuffer", vips_gifload_buffer},
        {"VipsForeignLoadWebpBuffer", vips_webpload_buffer}, {"VipsForeignLoadTiffBuffer", vips_tiffload_buffer},
    };
    for (const auto& l : loaders)
        if (std::strcmp(name, l.name) == 0) return l.load;
    return nullptr;
}

std::vector<uint8_t> embeddedProfile(VipsImage* image)
{
    const void* data = nullptr;
    size_t size = 0;
    if (!vips_image_get_typeof(image, VIPS_META_ICC_NAME) ||
        vips_image_get_blob(image, VIPS_META_ICC_NAME, &data, &size) != 0 || !data)
        return {};
    auto bytes = static_cast<const uint8_t*>(data);
    return {bytes, bytes + size};
}

// Brings a freshly loaded image into the layout of Image::Impl: 8-bit grey or RGB, with
// or without alpha. Returns the new lazy image, or null with the libvips error pending.
// `icc` is cleared when the conversion leaves the profile's colour space behind.
VipsImage* normalise(VipsImage* in, std::vector<uint8_t>& icc)
{
    Ref current;
    g_object_ref(in);
    current = Ref(in);
    VipsInterpretation interpretation = vips_image_get_interpretation(in);

    if (interpretation == VIPS_INTERPRETATION_CMYK) {
        // The profile describes ink, not light: go to sRGB through it (or a stock CMYK one).
        Ref rgb;
        if (vips_icc_transform(current.get(), rgb.out(), "srgb", "embedded", TRUE, "input_profile", "cmyk",
                               nullptr) != 0)
            return nullptr;
        current = std::move(rgb);
        icc.clear();
        interpretation = VIPS_INTERPRETATION_sRGB;
    } else if (interpretation == VIPS_INTERPRETATION_GREY16 || interpretation == VIPS_INTERPRETATION_B_W) {
        if (vips_image_get_format(in) != VIPS_FORMAT_UCHAR) {
            Ref grey;
            if (vips_colourspace(current.get(), grey.out(), VIPS_INTERPRETATION_B_W, nullptr) != 0) return nullptr;
            current = std::move(grey);
        }
        interpretation = VIPS_INTERPRETATION_B_W;
    } else if (interpretation == VIPS_INTERPRETATION_RGB16 ||
               (vips_image_get_format(in) != VIPS_FORMAT_UCHAR && interpretation != VIPS_INTERPRETATION_MULTIBAND &&
                interpretation != VIPS_INTERPRETATION_sRGB && interpretation != VIPS_INTERPRETATION_RGB)) {
        Ref rgb;
        if (vips_colourspace(current.get(), rgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0) return nullptr;
        current = std::move(rgb);
        interpretation = VIPS_INTERPRETATION_sRGB;
    }

    if (vips_image_get_format(current.get()) != VIPS_FORMAT_UCHAR) {
        Ref cast;
        if (vips_cast_uchar(current.get(), cast.out(), nullptr) != 0) return nullptr;
        current = std::move(cast);
    }

    int bands = vips_image_get_bands(current.get());
    if (bands > 4) {
        Ref first;
        if (vips_extract_band(current.get(), first.out(), 0, "n", 4, nullptr) != 0) return nullptr;
        current = std::move(first);
        bands = 4;
    }
    bool grey = bands <= 2;
    // A profile of another kind than the pixels, or a damaged one, cannot be applied to
    // them: the image counts as sRGB.
    if (!icc.empty() && !vipsimage::profileUsable(icc, grey)) icc.clear();

    Ref tagged;
    if (vips_copy(current.get(), tagged.out(), "interpretation",
                  grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr) != 0)
        return nullptr;
    return tagged.release();
}

// Decodes on the calling thread, in bands of rows. These formats decode sequentially anyway,
// so libvips' workers would only wait on one another, and they stay free for the compositing
// that runs on the main thread.
VipsImage* decodeInThisThread(VipsImage* lazy)
{
    int width = vips_image_get_width(lazy), height = vips_image_get_height(lazy);
    int bands = vips_image_get_bands(lazy);
    Ref out(vips_image_new_memory());
    vips_image_init_fields(out.get(), width, height, bands, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           vips_image_get_interpretation(lazy), 1.0, 1.0);
    if (vips_image_write_prepare(out.get()) != 0) return nullptr;
    VipsRegion* region = vips_region_new(lazy);
    if (!region) return nullptr;
    // In bands of rows, so that a tall image never needs a second full-size buffer.
    const int rows = std::max(1, std::min(height, int((int64_t(64) << 20) / (int64_t(width) * bands))));
    size_t rowBytes = size_t(width) * bands;
    for (int top = 0; top < height; top += rows) {
        VipsRect rect = {0, top, width, std::min(rows, height - top)};
        if (vips_region_prepare(region, &rect) != 0) {
            g_object_unref(region);
            return nullptr;
        }
        for (int y = rect.top; y < rect.top + rect.height; ++y)
            std::memcpy(VIPS_IMAGE_ADDR(out.get(), 0, y), VIPS_REGION_ADDR(region, 0, y), rowBytes);
    }
    g_object_unref(region);
    return out.release();
}

// Whether every chunk of a PNG is whole and intact up to its end chunk. libvips' PNG loader
// can report a cut or damaged file as a success (it decodes on worker threads and the
// error of one is lost), so the file's own checksums decide.
bool pngIsWhole(const uint8_t* data, size_t size)
{
    auto be32 = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
    size_t at = 8;
    while (size - at >= 12) {
        uint32_t length = be32(data + at);
        if (length > size - at - 12) return false;
        const uint8_t* type = data + at + 4;
        uint32_t stored = be32(data + at + 8 + length);
        if (uint32_t(crc32(0, type, uInt(length + 4))) != stored) return false;
        if (std::memcmp(type, "IEND", 4) == 0) return true;
        at += size_t(length) + 12;
    }
    return false;
}

// Whether the first bytes of a file are those of a format we decode. Anything else is
// refused before the rest is read, whatever its name.
bool knownSignature(const uint8_t* head, size_t size)
{
    auto starts = [&](const char* magic, size_t length, size_t at = 0) {
        return size >= at + length && std::memcmp(head + at, magic, length) == 0;
    };
    return starts("\x89PNG\r\n\x1a\n", 8) || starts("\xff\xd8\xff", 3) || starts("GIF87a", 6) ||
           starts("GIF89a", 6) || (starts("RIFF", 4) && starts("WEBP", 4, 8)) || starts("II*\0", 4) ||
           starts("MM\0*", 4) || starts("ftyp", 4, 4);  // HEIC: an ISO media file
}

// The pixel size a PNG's header claims, when the bytes start a PNG with its IHDR.
std::optional<std::pair<int64_t, int64_t>> pngHeaderSize(const uint8_t* head, size_t size)
{
    if (size < 24 || std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0)
        return std::nullopt;
    auto be32 = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
    return std::pair<int64_t, int64_t>(be32(head + 16), be32(head + 20));
}

// Logs the refusal of an image above kMaxPixels.
bool sizeAllowed(int64_t width, int64_t height)
{
    if (width * height <= kMaxPixels) return true;
    log("Glimmerdock: image too large to open (" + std::to_string(width) + "x" + std::to_string(height) + ")");
    return false;
}

Image decodeBuffer(const uint8_t* data, size_t size)
{
    vipsimage::ensureStarted();
    if (!data || size == 0 || int64_t(size) > kMaxFileBytes) return {};
    BufferLoader load = loaderFor(data, size);
    if (!load) return {};
    if (load == BufferLoader(vips_pngload_buffer) && !pngIsWhole(data, size)) return {};

    // Loading reads the header only; pixels are decoded by the copy below. Truncated or
    // damaged data is an error rather than a half-grey picture.
    Ref header;
    if (load(const_cast<uint8_t*>(data), size, header.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr) != 0) {
        vips_error_clear();
        return {};
    }
    int64_t width = vips_image_get_width(header.get());
    int64_t height = vips_image_get_height(header.get());
    if (width <= 0 || height <= 0 || !sizeAllowed(width, height)) return {};

    std::vector<uint8_t> icc = embeddedProfile(header.get());
    Ref normal(normalise(header.get(), icc));
    if (!normal) {
        vips_error_clear();
        return {};
    }
    // Decoding happens here, while `data` is still alive: the result never refers back to it.
    Ref memory(decodeInThisThread(normal.get()));
    if (!memory) {
        vips_error_clear();
        return {};
    }
    return Image(std::make_shared<const Image::Impl>(memory.release(), std::move(icc)));
}

// Image with its profile attached, ready for a saver.
Ref withProfile(const Image& image)
{
    Ref copy;
    if (vips_copy(image.impl()->image, copy.out(), nullptr) != 0) return {};
    const auto& icc = image.impl()->icc;
    if (!icc.empty()) vips_image_set_blob_copy(copy.get(), VIPS_META_ICC_NAME, icc.data(), icc.size());
    return copy;
}

}  // namespace

Image decodeFile(const std::string& path)
{
    // Read the bytes ourselves: libvips would read "[...]" in a file name as load options.
    int fd = files::openRegular(path);
    if (fd < 0) return {};
    Image image = decodeOpenFile(fd);
    ::close(fd);
    return image;
}

Image decodeOpenFile(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return {};
    // The header first: a 2 GB file of zeros named x.png is refused after 32 bytes, not read.
    uint8_t head[32];
    ssize_t got;
    do got = ::pread(fd, head, sizeof head, 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0 || !knownSignature(head, size_t(got))) return {};
    if (auto size = pngHeaderSize(head, size_t(got)); size && !sizeAllowed(size->first, size->second)) return {};
    if (info.st_size > kMaxFileBytes) {
        log("Glimmerdock: image file too large to open (" + std::to_string(info.st_size) + " bytes)");
        return {};
    }
    std::optional<std::string> bytes = files::readAll(fd, size_t(kMaxFileBytes));
    if (!bytes) return {};
    return decodeBuffer(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
}

Image decodeData(const uint8_t* data, size_t size) { return decodeBuffer(data, size); }

namespace {

// Runs `rows(first, last)` over the rows of a width × height image, split across the pool once
// the image is large enough for that to pay: a screen's worth of pixels takes a fraction of
// the time that way.
void splitRows(int width, int height, const std::function<void(int, int)>& rows)
{
    const int parts = int64_t(width) * height >= 1'000'000 ? 8 : 1;
    const int rowsPerPart = (height + parts - 1) / parts;
    concurrentPerform(size_t(parts), [&](size_t i) {
        const int first = int(i) * rowsPerPart;
        if (first < height) rows(first, std::min(height, first + rowsPerPart));
    });
}

// Native-endian ARGB with premultiplied alpha, as cairo's ARGB32 surfaces hold it.
inline uint32_t premultipliedPixel(uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    if (a == 255) return 0xFF000000u | (r << 16) | (g << 8) | b;
    r = (r * a + 127) / 255, g = (g * a + 127) / 255, b = (b * a + 127) / 255;
    return (a << 24) | (r << 16) | (g << 8) | b;
}

}  // namespace

// ---- images filled from raw pixels

namespace {

int sourceBytes(PixelFormat format) { return format == PixelFormat::Grey8 ? 1 : format == PixelFormat::RGB8 ? 3 : 4; }
int bandsOf(PixelFormat format) { return format == PixelFormat::Grey8 ? 1 : format == PixelFormat::RGBA8 ? 4 : 3; }

// Below this a buffer comes from the heap; above, from a mapping of its own.
constexpr size_t kMappedBytes = size_t(4) << 20;
constexpr size_t kLargePage = size_t(2) << 20;
// Fresh pixel memory is faulted in on the pool in stretches of this many bytes.
constexpr size_t kPrefaultBytes = size_t(4) << 20;

// The mapping of the last large image to go, kept a moment for the next one of about its size:
// a fresh mapping costs the system zeroing and faulting in every page (about 5 ms for a 4K
// screen here, tens of milliseconds when memory is fragmented), a kept one nothing. It goes back
// to the system soon after, so an idle program does not hold it.
constexpr guint kSpareSeconds = 2;

class SpareMapping {
public:
    static SpareMapping& instance()
    {
        static SpareMapping* spare = new SpareMapping;  // never destroyed: images may outlive statics
        return *spare;
    }
    // A kept mapping of at least `length` bytes and not much more, or null.
    void* take(size_t length, size_t* mapped)
    {
        std::lock_guard lock(mutex_);
        if (!mapping_ || length_ < length || length_ > length + length / 4) return nullptr;
        void* taken = mapping_;
        *mapped = length_;
        mapping_ = nullptr;
        return taken;
    }
    void keep(void* mapping, size_t length)
    {
        void* older = nullptr;
        size_t olderLength = 0;
        guint generation = 0;
        {
            std::lock_guard lock(mutex_);
            older = mapping_, olderLength = length_;
            mapping_ = mapping, length_ = length;
            generation = ++generation_;
        }
        if (older) munmap(older, olderLength);
        // The default main context is the program's main loop; the timeout may be added from
        // any thread.
        g_timeout_add_seconds(kSpareSeconds, &SpareMapping::expire, GUINT_TO_POINTER(generation));
    }

private:
    static gboolean expire(gpointer data)
    {
        SpareMapping& spare = instance();
        void* mapping = nullptr;
        size_t length = 0;
        {
            std::lock_guard lock(spare.mutex_);
            if (spare.generation_ != GPOINTER_TO_UINT(data)) return G_SOURCE_REMOVE;  // kept again since
            mapping = spare.mapping_, length = spare.length_;
            spare.mapping_ = nullptr;
        }
        if (mapping) munmap(mapping, length);
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    void* mapping_ = nullptr;
    size_t length_ = 0;
    guint generation_ = 0;
};

// The pixel memory of an image in the making, and later of the VipsImage that wraps it.
struct Pixels {
    uint8_t* data = nullptr;
    size_t size = 0;
    void* mapping = nullptr;  // what to unmap, when mapped
    size_t mapped = 0;

    explicit Pixels(size_t bytes) : size(bytes)
    {
        if (bytes < kMappedBytes) {
            data = static_cast<uint8_t*>(std::malloc(bytes));
            return;
        }
        // A 4K screen is 25 MB: in small pages the first touch of each faults alone, six
        // thousand faults that cost more than the copy itself on a busy machine. Aligned to
        // a large page, the system can back it with a dozen.
        const size_t length = (bytes + kLargePage - 1) / kLargePage * kLargePage + kLargePage;
        void* p = SpareMapping::instance().take(length, &mapped);
        const bool fresh = !p;
        if (fresh) {
            p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return;
            mapped = length;
        }
        mapping = p;
        const uintptr_t aligned = (reinterpret_cast<uintptr_t>(p) + kLargePage - 1) & ~(uintptr_t(kLargePage) - 1);
        data = reinterpret_cast<uint8_t*>(aligned);
        if (!fresh) return;
        madvise(data, length - (aligned - reinterpret_cast<uintptr_t>(p)), MADV_HUGEPAGE);  // only a hint
        // The system clears every fresh page before it is first written. Asked for here, on
        // the pool, the clearing runs while the rows are still on their way (a capture's come
        // from the X server band by band) instead of inside each band's copy. Should the
        // memory have gone before a job runs, the job only faults in pages of whatever is
        // mapped there, which changes none of their contents.
        for (size_t at = 0; at < bytes; at += kPrefaultBytes) {
            uint8_t* start = data + at;
            const size_t count = std::min(kPrefaultBytes, bytes - at);
            globalQueue(QoS::UserInitiated, [start, count] { madvise(start, count, MADV_POPULATE_WRITE); });
        }
    }
    ~Pixels()
    {
        if (mapping) SpareMapping::instance().keep(mapping, mapped);
        else std::free(data);
    }
    Pixels(const Pixels&) = delete;
    Pixels& operator=(const Pixels&) = delete;
};

void freePixels(VipsImage*, gpointer pixels) { delete static_cast<Pixels*>(pixels); }

}  // namespace

struct ImageRows::State {
    int width = 0, height = 0;
    PixelFormat format = PixelFormat::RGB8;
    int bands = 3;
    std::unique_ptr<Pixels> pixels;
};

ImageRows::ImageRows(int width, int height, PixelFormat format)
{
    vipsimage::ensureStarted();
    if (width <= 0 || height <= 0 || int64_t(width) * height > kMaxPixels) return;
    auto state = std::make_unique<State>();
    state->width = width;
    state->height = height;
    state->format = format;
    state->bands = bandsOf(format);
    state->pixels = std::make_unique<Pixels>(size_t(width) * size_t(height) * size_t(state->bands));
    if (!state->pixels->data) {
        log("Glimmerdock: could not allocate an image of " + std::to_string(width) + "x" + std::to_string(height));
        return;
    }
    state_ = std::move(state);
}

ImageRows::~ImageRows() = default;

ImageRows::operator bool() const { return state_ != nullptr; }

void ImageRows::copyRows(int first, int count, const uint8_t* pixels, size_t stride)
{
    if (!state_ || !pixels) return;
    const State& s = *state_;
    const size_t rowBytes = size_t(s.width) * size_t(sourceBytes(s.format));
    if (stride == 0) stride = rowBytes;
    if (stride < rowBytes) return;
    const size_t outRow = size_t(s.width) * size_t(s.bands);
    const int begin = std::max(first, 0), end = int(std::min<int64_t>(int64_t(first) + count, s.height));
    for (int y = begin; y < end; ++y) {
        const uint8_t* src = pixels + size_t(y - first) * stride;
        uint8_t* dst = s.pixels->data + size_t(y) * outRow;
        if (s.format == PixelFormat::BGRX8) gd::pixels::bgrxToRGB(src, dst, size_t(s.width));
        else std::memcpy(dst, src, rowBytes);
    }
}

Image ImageRows::image(std::vector<uint8_t> iccProfile) &&
{
    if (!state_) return {};
    State& s = *state_;
    VipsImage* image = vips_image_new_from_memory(s.pixels->data, s.pixels->size, s.width, s.height, s.bands,
                                                  VIPS_FORMAT_UCHAR);
    if (!image) {
        log("Glimmerdock: could not make an image: " + takeError());
        return {};
    }
    const bool grey = s.bands == 1;
    image->Type = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    // The image owns its pixels from here and frees them when it goes.
    g_signal_connect(image, "postclose", G_CALLBACK(freePixels), s.pixels.release());
    state_.reset();
    if (!iccProfile.empty() && !vipsimage::profileUsable(iccProfile, grey)) iccProfile.clear();
    return Image(std::make_shared<const Image::Impl>(image, std::move(iccProfile)));
}

Image fromPixels(int width, int height, PixelFormat format, const uint8_t* pixels, size_t stride,
                 std::vector<uint8_t> iccProfile)
{
    if (!pixels) return {};
    ImageRows rows(width, height, format);
    if (!rows) return {};
    if (stride == 0) stride = size_t(width) * size_t(sourceBytes(format));
    if (stride < size_t(width) * size_t(sourceBytes(format))) return {};
    // A 4K capture is 33 MB to reorder into a fresh 25 MB buffer while the user waits for the
    // frozen picture: split by rows across the pool it takes a fraction of the time.
    splitRows(width, height, [&](int first, int last) {
        rows.copyRows(first, last - first, pixels + size_t(first) * stride, stride);
    });
    return std::move(rows).image(std::move(iccProfile));
}

std::vector<uint8_t> rgbaPixels(const Image& image)
{
    if (!image) return {};
    VipsImage* in = image.impl()->image;
    Ref current;
    g_object_ref(in);
    current = Ref(in);
    int bands = vips_image_get_bands(in);
    if (bands <= 2) {
        // Grey values stand for equal red, green and blue.
        Ref grey, alpha, rgb;
        if (vips_extract_band(current.get(), grey.out(), 0, nullptr) != 0) return {};
        VipsImage* parts[4] = {grey.get(), grey.get(), grey.get(), nullptr};
        int n = 3;
        if (bands == 2) {
            if (vips_extract_band(current.get(), alpha.out(), 1, nullptr) != 0) return {};
            parts[n++] = alpha.get();
        }
        if (vips_bandjoin(parts, rgb.out(), n, nullptr) != 0) return {};
        current = std::move(rgb);
        bands = n;
    }
    if (bands == 3) {
        Ref opaque;
        if (vips_bandjoin_const1(current.get(), opaque.out(), 255.0, nullptr) != 0) return {};
        current = std::move(opaque);
    }
    size_t size = 0;
    void* data = vips_image_write_to_memory(current.get(), &size);
    if (!data) {
        vips_error_clear();
        return {};
    }
    std::vector<uint8_t> out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    g_free(data);
    return out;
}

bool writePremultipliedARGB(const Image& image, uint8_t* out, size_t stride)
{
    if (!image || !out) return false;
    VipsImage* in = image.impl()->image;
    const int width = vips_image_get_width(in), height = vips_image_get_height(in);
    const int bands = vips_image_get_bands(in);
    if (stride < size_t(width) * 4) return false;
    // Captures and decoded files are 8-bit images already in memory: read their rows where
    // they are. Anything else goes through the general conversion first.
    const bool direct = in->data && vips_image_get_format(in) == VIPS_FORMAT_UCHAR &&
                        vips_image_get_coding(in) == VIPS_CODING_NONE && (bands == 3 || bands == 4);
    std::vector<uint8_t> rgba;
    if (!direct) {
        rgba = rgbaPixels(image);
        if (rgba.size() < size_t(width) * size_t(height) * 4) return false;
    }
    const int step = direct ? bands : 4;
    auto convertRows = [&](int first, int last) {
        for (int y = first; y < last; ++y) {
            const uint8_t* src = direct ? VIPS_IMAGE_ADDR(in, 0, y) : rgba.data() + size_t(y) * size_t(width) * 4;
            auto* dst = reinterpret_cast<uint32_t*>(out + size_t(y) * stride);
            if (step == 3) {
                for (int x = 0; x < width; ++x, src += 3) dst[x] = 0xFF000000u | (src[0] << 16) | (src[1] << 8) | src[2];
            } else {
                for (int x = 0; x < width; ++x, src += 4) dst[x] = premultipliedPixel(src[0], src[1], src[2], src[3]);
            }
        }
    };
    splitRows(width, height, convertRows);
    return true;
}

std::optional<std::vector<uint8_t>> encodePNG(const Image& image, std::string* error)
{
    vipsimage::ensureStarted();
    if (!image) {
        if (error) *error = "no image";
        return std::nullopt;
    }
    Ref tagged = withProfile(image);
    void* buffer = nullptr;
    size_t size = 0;
    // Compression 3 with the "up" filter on every row: on a busy 4K screen as small as
    // adaptive filtering (which tries all five per row) in less than half its time, and
    // about a third of scrot's time for a smaller file (bench/png_encode).
    if (!tagged || vips_pngsave_buffer(tagged.get(), &buffer, &size, "compression", 3, "filter",
                                       VIPS_FOREIGN_PNG_FILTER_UP, nullptr) != 0) {
        std::string text = takeError();
        if (error) *error = text;
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    g_free(buffer);
    return bytes;
}

Outcome writePNG(const Image& image, const std::string& path)
{
    std::string error;
    auto bytes = encodePNG(image, &error);
    if (!bytes) return Outcome::failure(error);
    return durable::replaceFile(path, *bytes).prefixed(path + ": ");
}

}  // namespace images
}  // namespace gd
