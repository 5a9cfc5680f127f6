// The image codec: what goes in comes back out (pixels and colour profile), every format a
// user's pictures come in decodes, and hostile or broken files give null without a crash.

#include "fakes/BlockingGuard.h"
#include "fakes/LogCapture.h"
#include "fakes/TextMask.h"
#include "platform/Image.h"
#include "platform/TextRecognizer.h"
#include "platform/linux/media/ImageVips.h"
#include "platform/linux/media/PixelRows.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <vips/vips.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace gd;
namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "gd-image-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::vector<uint8_t> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A pattern in which every pixel differs from its neighbours, so that a swapped channel,
// a shifted row or a lost stride shows.
std::vector<uint8_t> pattern(int width, int height, int channels)
{
    std::vector<uint8_t> pixels(size_t(width) * height * channels);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 37 + i / 7) & 0xff);
    return pixels;
}

Image rgbaImage(int width, int height, std::vector<uint8_t> icc = {})
{
    auto pixels = pattern(width, height, 4);
    return images::fromPixels(width, height, PixelFormat::RGBA8, pixels.data(), 0, std::move(icc));
}

// Saves through a libvips saver other than PNG, so that each decoder gets a real file.
std::vector<uint8_t> saveAs(const Image& image, const char* suffix)
{
    void* buffer = nullptr;
    size_t size = 0;
    if (vips_image_write_to_buffer(image.impl()->image, suffix, &buffer, &size, nullptr) != 0) {
        ADD_FAILURE() << "could not save as " << suffix << ": " << vipsimage::takeError();
        return {};
    }
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    g_free(buffer);
    return bytes;
}

void appendChunk(std::vector<uint8_t>& png, const char type[4], const std::vector<uint8_t>& data)
{
    auto be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(uint8_t(v >> shift));
    };
    be32(uint32_t(data.size()));
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    be32(uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

// A valid, tiny PNG whose header claims the given size: the pixels are never there.
std::vector<uint8_t> pngClaiming(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(uint8_t(v >> shift));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no interlace
    appendChunk(png, "IHDR", ihdr);
    std::vector<uint8_t> raw = {0, 1, 2, 3};  // one filter byte and one pixel
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<uint8_t> idat(size);
    compress(idat.data(), &size, raw.data(), uLong(raw.size()));
    idat.resize(size);
    appendChunk(png, "IDAT", idat);
    appendChunk(png, "IEND", {});
    return png;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

}  // namespace

TEST(ImagePixels, FromPixels_EachFormatGivesItsRGBA)
{
    const int w = 5, h = 3;
    struct Case {
        PixelFormat format;
        int inBytes;
        size_t stride;  // with padding, to prove rows are found by stride
        bool rgb;
    } cases[] = {
        {PixelFormat::RGBA8, 4, 0, true},
        {PixelFormat::RGBA8, 4, w * 4 + 12, true},
        {PixelFormat::RGB8, 3, w * 3 + 1, true},
        {PixelFormat::BGRX8, 4, 0, true},
        {PixelFormat::Grey8, 1, w + 3, false},
    };
    for (const auto& c : cases) {
        size_t stride = c.stride ? c.stride : size_t(w) * c.inBytes;
        std::vector<uint8_t> input(stride * h);
        for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i * 13 + 5);
        Image image = images::fromPixels(w, h, c.format, input.data(), c.stride);
        ASSERT_TRUE(image);
        EXPECT_EQ(image.width(), w);
        EXPECT_EQ(image.height(), h);
        EXPECT_EQ(image.isRGB(), c.rgb);
        auto rgba = images::rgbaPixels(image);
        ASSERT_EQ(rgba.size(), size_t(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* s = input.data() + y * stride + x * c.inBytes;
                const uint8_t* d = rgba.data() + (size_t(y) * w + x) * 4;
                uint8_t r, g, b, a = 255;
                switch (c.format) {
                case PixelFormat::RGBA8: r = s[0], g = s[1], b = s[2], a = s[3]; break;
                case PixelFormat::RGB8: r = s[0], g = s[1], b = s[2]; break;
                case PixelFormat::BGRX8: r = s[2], g = s[1], b = s[0]; break;
                case PixelFormat::Grey8: r = g = b = s[0]; break;
                }
                ASSERT_EQ((std::array<int, 4>{d[0], d[1], d[2], d[3]}), (std::array<int, 4>{r, g, b, a}))
                    << "format " << int(c.format) << " at " << x << "," << y;
            }
    }
}

// Screen-sized captures are reordered in row bands on several threads; an odd height and a
// padded stride make the bands uneven, so a band that starts or ends one row off shows here.
TEST(ImagePixels, FromPixels_ScreenSizedCaptureKeepsEveryRow)
{
    const int w = 1283, h = 1001;
    const size_t stride = size_t(w) * 4 + 20;
    std::vector<uint8_t> input(stride * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = input.data() + size_t(y) * stride + size_t(x) * 4;
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t((x + y) >> 3), p[3] = 0x5a;
        }
    Image image = images::fromPixels(w, h, PixelFormat::BGRX8, input.data(), stride);
    ASSERT_TRUE(image);
    auto rgba = images::rgbaPixels(image);
    ASSERT_EQ(rgba.size(), size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* d = rgba.data() + (size_t(y) * w + x) * 4;
            ASSERT_EQ((std::array<int, 4>{d[0], d[1], d[2], d[3]}),
                      (std::array<int, 4>{uint8_t((x + y) >> 3), uint8_t(y), uint8_t(x), 255}))
                << "at " << x << "," << y;
        }
}

// What cairo's ARGB32 holds: one native-endian word a pixel, colour multiplied by alpha.
uint32_t expectedARGB(const uint8_t* rgba)
{
    uint32_t a = rgba[3];
    auto times = [a](uint32_t c) { return (c * a + 127) / 255; };
    return (a << 24) | (times(rgba[0]) << 16) | (times(rgba[1]) << 8) | times(rgba[2]);
}

// The frozen view's pixels: every kind of image a showing can hold (a capture, a decoded
// file with alpha, a grey file), into rows with padding, on a size large enough to be split
// across threads with uneven bands.
TEST(ImagePixels, PremultipliedARGB_MatchesStraightPixelsOfEveryKind)
{
    TempDir dir;
    const int w = 1283, h = 1001;
    std::vector<uint8_t> bgrx(size_t(w) * h * 4), rgba(size_t(w) * h * 4), grey(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            size_t i = size_t(y) * w + x;
            uint8_t* p = bgrx.data() + i * 4;
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t((x + y) >> 3), p[3] = 0;
            uint8_t* q = rgba.data() + i * 4;
            // Alpha runs through 0, the values in between and 255 along each row.
            q[0] = uint8_t(x * 7), q[1] = uint8_t(y * 3), q[2] = uint8_t(x ^ y), q[3] = uint8_t(x);
            grey[i] = uint8_t(x + 2 * y);
        }
    Image withAlpha = images::fromPixels(w, h, PixelFormat::RGBA8, rgba.data());
    ASSERT_TRUE(images::writePNG(withAlpha, (dir.path() / "alpha.png").string()));
    struct Case {
        const char* name;
        Image image;
    } cases[] = {
        {"capture", images::fromPixels(w, h, PixelFormat::BGRX8, bgrx.data())},
        {"straight alpha", withAlpha},
        {"decoded file with alpha", images::decodeFile((dir.path() / "alpha.png").string())},
        {"grey", images::fromPixels(w, h, PixelFormat::Grey8, grey.data())},
    };
    const size_t stride = size_t(w) * 4 + 32;
    for (const auto& c : cases) {
        ASSERT_TRUE(c.image) << c.name;
        const std::vector<uint8_t> straight = images::rgbaPixels(c.image);
        ASSERT_EQ(straight.size(), size_t(w) * h * 4) << c.name;
        std::vector<uint8_t> out(stride * h, 0xAB);
        ASSERT_TRUE(images::writePremultipliedARGB(c.image, out.data(), stride)) << c.name;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                uint32_t got;
                std::memcpy(&got, out.data() + size_t(y) * stride + size_t(x) * 4, 4);
                ASSERT_EQ(got, expectedARGB(straight.data() + (size_t(y) * w + x) * 4))
                    << c.name << " at " << x << "," << y;
            }
            // The padding after each row is not the image's to write.
            for (size_t b = size_t(w) * 4; b < stride; ++b)
                ASSERT_EQ(out[size_t(y) * stride + b], 0xAB) << c.name << " row " << y;
        }
    }
}

TEST(ImagePixels, PremultipliedARGB_RefusesWhatCannotHoldTheImage)
{
    uint8_t pixels[4 * 2 * 2] = {};
    Image image = images::fromPixels(2, 2, PixelFormat::RGBA8, pixels);
    std::vector<uint8_t> out(64, 0xAB);
    EXPECT_FALSE(images::writePremultipliedARGB(Image{}, out.data(), 8));
    EXPECT_FALSE(images::writePremultipliedARGB(image, nullptr, 8));
    EXPECT_FALSE(images::writePremultipliedARGB(image, out.data(), 7));  // shorter than a row
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0xAB));
}

// A capture arrives in bands, copied on several threads in any order; rows outside the image
// are left out. The image must own its pixels once made: its maker and the first copy of it
// are gone before it is read.
TEST(ImagePixels, ImageRows_BandsFromSeveralThreadsInAnyOrder)
{
    const int w = 1931, h = 1207;  // over the size that gets a mapping of its own
    const size_t stride = size_t(w) * 4 + 8;
    std::vector<uint8_t> input(stride * (h + 4));
    for (int y = 0; y < h + 4; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = input.data() + size_t(y) * stride + size_t(x) * 4;
            p[0] = uint8_t(x * 3), p[1] = uint8_t(y), p[2] = uint8_t((x ^ y) >> 2), p[3] = 0;
        }
    Image kept;
    {
        images::ImageRows rows(w, h, PixelFormat::BGRX8);
        ASSERT_TRUE(rows);
        // Uneven bands, the last one running past the bottom, the first one above the top.
        const std::vector<std::pair<int, int>> bands = {{900, 400}, {-3, 300}, {297, 1}, {298, 602}};
        std::vector<std::thread> threads;
        for (auto it = bands.rbegin(); it != bands.rend(); ++it) {
            const auto [first, count] = *it;
            const uint8_t* source = input.data() + size_t(first + 3) * stride;  // row -3 is input's row 0
            threads.emplace_back([&rows, first, count, source, stride] { rows.copyRows(first, count, source, stride); });
        }
        for (auto& t : threads) t.join();
        Image image = std::move(rows).image();
        ASSERT_TRUE(image);
        EXPECT_FALSE(std::move(rows).image()) << "made once only";
        kept = image;
    }
    auto rgba = images::rgbaPixels(kept);
    ASSERT_EQ(rgba.size(), size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* d = rgba.data() + (size_t(y) * w + x) * 4;
            const int sy = y + 3;
            ASSERT_EQ((std::array<int, 4>{d[0], d[1], d[2], d[3]}),
                      (std::array<int, 4>{uint8_t((x ^ sy) >> 2), uint8_t(sy), uint8_t(x * 3), 255}))
                << "at " << x << "," << y;
        }
    EXPECT_FALSE(images::ImageRows(0, 5, PixelFormat::RGB8));
    EXPECT_FALSE(images::ImageRows(9000, 9000, PixelFormat::RGBA8));
    EXPECT_FALSE(images::ImageRows(-1, 1, PixelFormat::RGB8).image());
}

// Rows are converted sixteen pixels a step with the rest one at a time: every width around a
// step, from and into addresses that are not aligned, must give each pixel its own r, g, b
// and write nothing past the row.
TEST(ImagePixels, BGRXRows_EveryWidthAndAlignment)
{
    for (const size_t width : {0, 1, 3, 15, 16, 17, 31, 32, 33, 47, 48, 49, 3845}) {
        for (const size_t offset : {0, 1, 3}) {
            std::vector<uint8_t> source(offset + width * 4);
            for (size_t i = 0; i < width * 4; ++i) source[offset + i] = uint8_t(i * 37 + (i >> 8) * 11 + 5);
            std::vector<uint8_t> out(offset + width * 3 + 16, 0xEE);
            pixels::bgrxToRGB(source.data() + offset, out.data() + offset, width);
            for (size_t x = 0; x < width; ++x) {
                const uint8_t* in = source.data() + offset + 4 * x;
                const uint8_t* got = out.data() + offset + 3 * x;
                ASSERT_EQ((std::array<int, 3>{got[0], got[1], got[2]}), (std::array<int, 3>{in[2], in[1], in[0]}))
                    << "width " << width << ", offset " << offset << ", pixel " << x;
            }
            for (size_t i = 0; i < offset; ++i) ASSERT_EQ(out[i], 0xEE) << "before the row, width " << width;
            for (size_t i = offset + width * 3; i < out.size(); ++i)
                ASSERT_EQ(out[i], 0xEE) << "past the row, width " << width << ", offset " << offset;
        }
    }
}

// The memory of a large image that has gone serves the next one of its size: never while any
// copy of the first lives, never two images at once, and the new pixels are all its own.
TEST(ImagePixels, LargeImage_MemoryOfOneGoneServesTheNextAlone)
{
    const int w = 1931, h = 1207;  // over the size that gets a mapping of its own
    auto screenOf = [&](uint8_t seed) {
        std::vector<uint8_t> bgrx(size_t(w) * h * 4);
        for (size_t i = 0; i < bgrx.size(); ++i) bgrx[i] = uint8_t(i * 7 + (i >> 12) + seed);
        return bgrx;
    };
    auto make = [&](const std::vector<uint8_t>& bgrx) { return images::fromPixels(w, h, PixelFormat::BGRX8, bgrx.data()); };
    auto address = [](const Image& image) { return static_cast<const void*>(VIPS_IMAGE_ADDR(image.impl()->image, 0, 0)); };
    auto holds = [&](const Image& image, const std::vector<uint8_t>& bgrx) {
        const std::vector<uint8_t> rgba = images::rgbaPixels(image);
        if (rgba.size() != size_t(w) * h * 4) return false;
        for (size_t p = 0; p < size_t(w) * h; ++p)
            if (rgba[4 * p] != bgrx[4 * p + 2] || rgba[4 * p + 1] != bgrx[4 * p + 1] || rgba[4 * p + 2] != bgrx[4 * p] ||
                rgba[4 * p + 3] != 255)
                return false;
        return true;
    };
    const auto one = screenOf(1), two = screenOf(2), three = screenOf(3), four = screenOf(4);
    Image first = make(one);
    Image copy = first;
    ASSERT_TRUE(first);
    const void* firstMemory = address(first);
    first = Image();
    Image second = make(two);  // a copy of the first still lives
    ASSERT_TRUE(second);
    EXPECT_NE(address(second), firstMemory);
    EXPECT_TRUE(holds(copy, one));
    EXPECT_TRUE(holds(second, two));

    copy = Image();
    Image third = make(three), fourth = make(four);
    ASSERT_TRUE(third && fourth);
    EXPECT_EQ(address(third), firstMemory) << "the gone image's memory is taken by the next";
    EXPECT_NE(address(fourth), address(third));
    EXPECT_TRUE(holds(second, two));
    EXPECT_TRUE(holds(third, three));
    EXPECT_TRUE(holds(fourth, four));
}

TEST(ImagePixels, FromPixels_RefusesImpossibleInput)
{
    uint8_t pixel[16] = {};
    EXPECT_FALSE(images::fromPixels(0, 1, PixelFormat::RGBA8, pixel));
    EXPECT_FALSE(images::fromPixels(1, -1, PixelFormat::RGBA8, pixel));
    EXPECT_FALSE(images::fromPixels(1, 1, PixelFormat::RGBA8, nullptr));
    EXPECT_FALSE(images::fromPixels(4, 1, PixelFormat::RGBA8, pixel, 8));  // stride shorter than a row
}

TEST(ImagePNG, RoundTrip_KeepsPixelsAndProfile)
{
    const auto p3 = images::displayP3Profile();
    ASSERT_GT(p3.size(), 128u);
    for (const auto& icc : {std::vector<uint8_t>{}, p3}) {
        Image original = rgbaImage(17, 9, icc);
        auto png = images::encodePNG(original);
        ASSERT_TRUE(png);
        Image decoded = images::decodeData(png->data(), png->size());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded.width(), 17);
        EXPECT_EQ(decoded.height(), 9);
        EXPECT_EQ(images::rgbaPixels(decoded), images::rgbaPixels(original));
        EXPECT_EQ(decoded.iccProfile(), icc);
        EXPECT_TRUE(decoded.isRGB());
    }
}

TEST(ImagePNG, GreyImage_StaysGreyAndIsNotRGB)
{
    auto grey = pattern(6, 4, 1);
    Image image = images::fromPixels(6, 4, PixelFormat::Grey8, grey.data());
    auto png = images::encodePNG(image);
    ASSERT_TRUE(png);
    Image decoded = images::decodeData(png->data(), png->size());
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded.isRGB());
    EXPECT_EQ(images::rgbaPixels(decoded), images::rgbaPixels(image));
}

TEST(ImagePNG, WritePNG_WritesWholeFileAndLeavesNoTemporary)
{
    TempDir dir;
    fs::path path = dir.path() / "Screenshot [1] %s.png";  // brackets are not load options here
    Image original = rgbaImage(40, 30, images::displayP3Profile());
    Outcome written = images::writePNG(original, path.string());
    ASSERT_TRUE(written) << written.error();
    // Replacing an existing file works the same way.
    written = images::writePNG(original, path.string());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    Image decoded = images::decodeFile(path.string());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(images::rgbaPixels(decoded), images::rgbaPixels(original));
    EXPECT_EQ(decoded.iccProfile(), images::displayP3Profile());
}

TEST(ImagePNG, WritePNG_FailureKeepsTargetAndRemovesTemporary)
{
    TempDir dir;
    Image image = rgbaImage(8, 8);
    // A folder in the way: the rename over it fails after the bytes were written.
    fs::path folder = dir.path() / "taken.png";
    fs::create_directory(folder);
    writeFile(folder / "inside", {1, 2, 3});
    Outcome written = images::writePNG(image, folder.string());
    EXPECT_FALSE(written);
    EXPECT_FALSE(written.error().empty());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(readFile(folder / "inside"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A missing folder: nothing can be created.
    written = images::writePNG(image, (dir.path() / "missing" / "a.png").string());
    EXPECT_FALSE(written);
    EXPECT_FALSE(written.error().empty());
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(ImageDecode, EveryUserFormat_DecodesItsFirstImage)
{
    Image original = images::fromPixels(24, 16, PixelFormat::RGB8, pattern(24, 16, 3).data());
    struct Case {
        const char* suffix;
        double minimumPSNR;  // lossy formats only come close
    } cases[] = {
        {".png", 99}, {".tif", 99}, {".webp[lossless]", 99}, {".gif", 15}, {".jpg[Q=95]", 20},
    };
    for (const auto& c : cases) {
        auto bytes = saveAs(original, c.suffix);
        Image decoded = images::decodeData(bytes.data(), bytes.size());
        ASSERT_TRUE(decoded) << c.suffix;
        EXPECT_EQ(decoded.width(), 24) << c.suffix;
        EXPECT_EQ(decoded.height(), 16) << c.suffix;
        EXPECT_TRUE(decoded.isRGB()) << c.suffix;
        EXPECT_GE(psnr(images::rgbaPixels(decoded), images::rgbaPixels(original)), c.minimumPSNR) << c.suffix;
    }
}

TEST(ImageDecode, MultiPageTIFF_GivesFirstPage)
{
    // Two pages of 8×4: the first white, the second black.
    std::vector<uint8_t> pixels(8 * 8 * 3, 0);
    std::fill(pixels.begin(), pixels.begin() + 8 * 4 * 3, 255);
    Image tall = images::fromPixels(8, 8, PixelFormat::RGB8, pixels.data());
    vipsimage::Ref paged;
    ASSERT_EQ(vips_copy(tall.impl()->image, paged.out(), nullptr), 0);
    vips_image_set_int(paged.get(), VIPS_META_PAGE_HEIGHT, 4);
    void* buffer = nullptr;
    size_t size = 0;
    ASSERT_EQ(vips_tiffsave_buffer(paged.get(), &buffer, &size, nullptr), 0);
    std::vector<uint8_t> tiff(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    g_free(buffer);

    Image first = images::decodeData(tiff.data(), tiff.size());
    ASSERT_TRUE(first);
    EXPECT_EQ(first.width(), 8);
    EXPECT_EQ(first.height(), 4);
    for (uint8_t v : images::rgbaPixels(first)) ASSERT_EQ(v, 255);
}

TEST(ImageHEIC, WriteHEIC_DecodesBackCloseWithProfile)
{
    // Smooth content, as on a screen, so the lossy codec has a fair chance; odd sizes give
    // chroma planes with a half-covered last column and row.
    auto smooth = [](int w, int h, int channels) {
        std::vector<uint8_t> pixels(size_t(w) * h * channels);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = pixels.data() + (size_t(y) * w + x) * channels;
                uint8_t v[4] = {uint8_t(x * 4), uint8_t(y * 5), uint8_t(x < w / 2 ? 188 : 68), uint8_t(x < 8 ? 0 : 255)};
                std::copy(v, v + channels, p);
            }
        return pixels;
    };
    const auto p3 = images::displayP3Profile();
    struct Case {
        const char* what;
        int width, height;
        PixelFormat format;
        int channels;
        std::vector<uint8_t> icc;
    } cases[] = {
        {"RGB in Display P3", 64, 48, PixelFormat::RGB8, 3, p3},
        {"odd size", 63, 47, PixelFormat::RGB8, 3, {}},
        {"with alpha", 32, 16, PixelFormat::RGBA8, 4, {}},
        {"grey", 30, 20, PixelFormat::Grey8, 1, {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pixels = smooth(c.width, c.height, c.channels);
        Image original = images::fromPixels(c.width, c.height, c.format, pixels.data(), 0, c.icc);
        fs::path path = dir.path() / "0A1B2C3D-0000-4000-8000-00000000ABCD@2x.heic";
        Outcome written = images::writeHEIC(original, path.string(), 0.8);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
        Image decoded = images::decodeFile(path.string());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded.width(), c.width);
        EXPECT_EQ(decoded.height(), c.height);
        EXPECT_EQ(decoded.iccProfile(), c.icc);
        EXPECT_GT(psnr(images::rgbaPixels(decoded), images::rgbaPixels(original)), 30);
    }
    Outcome written = images::writeHEIC(rgbaImage(8, 8), (dir.path() / "missing" / "a.heic").string(), 0.8);
    EXPECT_FALSE(written);
    EXPECT_FALSE(written.error().empty());
    EXPECT_FALSE(images::writeHEIC(Image(), (dir.path() / "b.heic").string(), 0.8));
    EXPECT_FALSE(fs::exists(dir.path() / "b.heic"));
}

TEST(ImageDecode, DecodedFile_NeverReadsTheFileAgain)
{
    TempDir dir;
    fs::path path = dir.path() / "a.png";
    Image original = rgbaImage(32, 32);
    ASSERT_TRUE(images::writePNG(original, path.string()));
    Image decoded = images::decodeFile(path.string());
    ASSERT_TRUE(decoded);
    writeFile(path, {'x'});  // overwritten in place
    fs::remove(path);
    EXPECT_EQ(images::rgbaPixels(decoded), images::rgbaPixels(original));
}

TEST(ImageDecode, BrokenInput_GivesNull)
{
    Image good = rgbaImage(64, 64);
    auto png = *images::encodePNG(good);
    auto jpeg = saveAs(good, ".jpg");
    auto truncate = [](std::vector<uint8_t> bytes, size_t keep) {
        bytes.resize(keep);
        return bytes;
    };
    auto corrupt = png;
    for (size_t i = 60; i < corrupt.size() - 20; ++i) corrupt[i] ^= 0x5a;
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>";
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"text", {'h', 'e', 'l', 'l', 'o'}},
        {"PNG signature only", truncate(png, 8)},
        {"PNG cut in half", truncate(png, png.size() / 2)},
        {"PNG cut inside its last data", truncate(png, png.size() - 20)},
        {"PNG with scrambled data", corrupt},
        {"JPEG header only", truncate(jpeg, 200)},
        {"SVG, not a picture format of ours", {svg.begin(), svg.end()}},
    };
    for (const auto& c : cases) EXPECT_FALSE(images::decodeData(c.bytes.data(), c.bytes.size())) << c.what;
    EXPECT_FALSE(images::decodeFile("/nonexistent/folder/a.png"));
    EXPECT_FALSE(images::decodeFile("/"));
}

TEST(ImageDecode, OversizedHeader_RefusedBeforeDecoding)
{
    test::LogCapture log;
    auto png = pngClaiming(30000, 30000);
    EXPECT_FALSE(images::decodeData(png.data(), png.size()));
    EXPECT_TRUE(log.contains("Glimmerdock: image too large to open (30000x30000)"));

    // The same file at a real size decodes: the refusal is about the size alone.
    auto small = pngClaiming(1, 1);
    Image one = images::decodeData(small.data(), small.size());
    ASSERT_TRUE(one);
    EXPECT_EQ(images::rgbaPixels(one), (std::vector<uint8_t>{1, 2, 3, 255}));
}

// Files that a user or another program may put where a picture is expected. None may block,
// be read whole, be decoded beyond the pixel limit or be read through a link.
TEST(ImageDecode, HostileFiles_RefusedWithoutReadingThem)
{
    TempDir dir;
    const fs::path good = dir.path() / "good.png";
    ASSERT_TRUE(images::writePNG(rgbaImage(16, 16), good.string()));
    auto sparse = [&](const char* name, std::vector<uint8_t> head, int64_t size) {
        fs::path path = dir.path() / name;
        writeFile(path, head);
        fs::resize_file(path, uintmax_t(size));  // a hole: no disk space, read as zeros
        return path;
    };
    struct Case {
        const char* what;
        fs::path path;
        std::string logged;  // empty: refused without a line
    } cases[] = {
        {"a FIFO named like a picture", dir.path() / "fifo.png", ""},
        {"a link to a picture", dir.path() / "link.png", ""},
        {"a folder named like a picture", dir.path() / "folder.png", ""},
        {"2 GB of zeros named x.png", sparse("x.png", {}, int64_t(2) << 30), ""},
        {"a PNG header before 2 GB of nothing", sparse("big.png", *images::encodePNG(rgbaImage(4, 4)), int64_t(2) << 30),
         "Glimmerdock: image file too large to open (2147483648 bytes)"},
        {"a PNG claiming 16384 x 16384 pixels", dir.path() / "bomb.png", "Glimmerdock: image too large to open (16384x16384)"},
    };
    ASSERT_EQ(mkfifo(cases[0].path.c_str(), 0600), 0);
    fs::create_symlink(good, cases[1].path);
    fs::create_directory(cases[2].path);
    writeFile(cases[5].path, pngClaiming(16384, 16384));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        Image image;
        EXPECT_TRUE(test::returnsWithoutBlocking(c.path.string(), [&] { image = images::decodeFile(c.path.string()); }))
            << "the decoder waited for a writer";
        EXPECT_FALSE(image);
        if (c.logged.empty())
            EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
        else
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged});
    }
    EXPECT_TRUE(images::decodeFile(good.string())) << "the refusals are about the files, not the decoder";
}

// Above the recognition limit an image is refused, never enlarged or handed to the engine,
// which would need gigabytes for it.
TEST(TextRecognition, HugeImage_RefusedWithAReason)
{
    // Just over the limit, and a width at which the old rule still read it (at 1x).
    const int width = 8192, height = int(kMaxRecognizedPixels / width) + 1;
    std::vector<uint8_t> white(size_t(width) * height, 255);
    Image image = images::fromPixels(width, height, PixelFormat::Grey8, white.data());
    white = {};
    ASSERT_TRUE(image);
    std::vector<std::string> lines{"left over"};
    std::string error;
    EXPECT_FALSE(recognizeTextLines(image, lines, &error));
    EXPECT_EQ(error, "the image is too large to read");
    EXPECT_TRUE(lines.empty());
}

// Dark labels drawn on a light grey page, each at (x, y) in pixels.
struct PageLabel {
    int x, y;
    std::string text;
};

Image labelPage(int width, int height, const std::vector<PageLabel>& labels)
{
    std::vector<uint8_t> grey(size_t(width) * height, 245);
    for (const auto& l : labels) {
        const gd::testing::TextMask mask = gd::testing::textMask(l.text, "DejaVu Sans 14", 72);
        if (!mask) {
            ADD_FAILURE() << vips_error_buffer();
            return {};
        }
        for (int row = 0; row < mask.height && l.y + row < height; ++row)
            for (int col = 0; col < mask.width && l.x + col < width; ++col) {
                const int a = mask.at(col, row);
                uint8_t& p = grey[size_t(l.y + row) * width + l.x + col];
                p = uint8_t((245 * (255 - a) + 60 * a) / 255);
            }
    }
    return images::fromPixels(width, height, PixelFormat::Grey8, grey.data());
}

// A page read in bands: every line once, though one crosses a band's edge, none run into the
// column beside it, and in reading order though the bands cut each column into pieces: the
// header, the sidebar down to its end, the message list, then the status line.
TEST(TextRecognition, Bands_EveryLineOnceInReadingOrder)
{
    std::vector<PageLabel> labels = {{20, 10, "Mail File Edit View Mailbox Message Format Window Help"}};
    const char* sidebar[] = {"Inbox", "Drafts", "Sent Messages", "Archive", "Junk", "Trash", "Smart Mailboxes",
                             "Flagged this week"};
    const char* messages[] = {"Build failed on the release branch again", "Continuous Integration on Tuesday",
                              "Lunch on Friday near the station", "Revenue grew by twelve percent",
                              "Please send your comments", "Reply Forward Archive Delete"};
    for (int i = 0; i < 8; ++i) labels.push_back({20, 60 + 70 * i, sidebar[i]});  // 340 crosses a band edge
    for (int i = 0; i < 6; ++i) labels.push_back({300, 60 + 90 * i, messages[i]});
    labels.push_back({20, 650, "Connected to the server, 1,204 messages, 37 unread"});
    const Image page = labelPage(1000, 700, labels);
    ASSERT_TRUE(page);

    std::vector<std::string> banded;
    std::string error;
    // Read at twice its size, the page is 1400 rows: four bands of 350.
    ASSERT_TRUE(recognizeTextLines(page, banded, &error, 400)) << error;
    std::vector<std::string> expected;
    for (const auto& l : labels) expected.push_back(l.text);
    EXPECT_EQ(banded, expected);
}

TEST(ImageProfile, DisplayP3_IsTheP3Space)
{
    auto p3 = images::displayP3Profile();
    ASSERT_GT(p3.size(), 128u);
    EXPECT_EQ(std::string(p3.begin() + 16, p3.begin() + 20), "RGB ");
    EXPECT_TRUE(images::fromPixels(1, 1, PixelFormat::RGB8, p3.data(), 0, p3).isRGB());

    // sRGB's pure red lies inside P3's wider gamut: about (234, 51, 35) there.
    TempDir dir;
    fs::path file = dir.path() / "p3.icc";
    writeFile(file, p3);
    uint8_t red[3] = {255, 0, 0};
    Image srgbRed = images::fromPixels(1, 1, PixelFormat::RGB8, red);
    vipsimage::Ref converted;
    ASSERT_EQ(vips_icc_transform(srgbRed.impl()->image, converted.out(), file.c_str(), "input_profile", "srgb",
                                 "intent", VIPS_INTENT_RELATIVE, nullptr),
              0)
        << vipsimage::takeError();
    size_t size = 0;
    void* data = vips_image_write_to_memory(converted.get(), &size);
    ASSERT_EQ(size, 3u);
    auto* p = static_cast<uint8_t*>(data);
    EXPECT_NEAR(p[0], 234, 3);
    EXPECT_NEAR(p[1], 51, 4);
    EXPECT_NEAR(p[2], 35, 4);
    g_free(data);
}

TEST(ImageProfile, DamagedProfile_CountsAsSRGB)
{
    auto p3 = images::displayP3Profile();
    auto cut = p3;
    cut.resize(cut.size() / 2);  // the tag table points past the end
    auto scrambled = p3;
    for (size_t i = 132; i < scrambled.size(); ++i) scrambled[i] = uint8_t(i * 7);
    struct Case {
        const char* what;
        std::vector<uint8_t> icc;
    } cases[] = {{"cut in half", cut}, {"tags scrambled", scrambled}, {"header only", {p3.begin(), p3.begin() + 128}}};
    uint8_t rgb[12] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    for (const auto& c : cases) {
        Image image = images::fromPixels(2, 2, PixelFormat::RGB8, rgb, 0, c.icc);
        ASSERT_TRUE(image) << c.what;
        EXPECT_TRUE(image.iccProfile().empty()) << c.what;
        EXPECT_TRUE(image.isRGB()) << c.what;

        // The same profile inside a PNG file: the file still opens, as sRGB.
        vipsimage::Ref tagged;
        ASSERT_EQ(vips_copy(image.impl()->image, tagged.out(), nullptr), 0);
        vips_image_set_blob_copy(tagged.get(), VIPS_META_ICC_NAME, c.icc.data(), c.icc.size());
        void* buffer = nullptr;
        size_t size = 0;
        if (vips_pngsave_buffer(tagged.get(), &buffer, &size, nullptr) != 0) {
            vips_error_clear();
            continue;  // the encoder refused the profile: nothing to read back
        }
        Image decoded = images::decodeData(static_cast<uint8_t*>(buffer), size);
        g_free(buffer);
        ASSERT_TRUE(decoded) << c.what;
        EXPECT_TRUE(decoded.iccProfile().empty()) << c.what;
        EXPECT_EQ(images::rgbaPixels(decoded), images::rgbaPixels(image)) << c.what;
    }
}

TEST(ImageCrop, OnlyRectanglesWhollyInside)
{
    Image image = rgbaImage(10, 8, images::displayP3Profile());
    auto all = images::rgbaPixels(image);
    struct Case {
        int64_t x, y, w, h;
        bool succeeds;
    } cases[] = {
        {0, 0, 10, 8, true}, {3, 2, 4, 5, true}, {6, 4, 4, 4, true},  // touching the right and bottom edges
        {7, 0, 4, 1, false}, {0, 5, 1, 4, false}, {-1, 0, 2, 2, false}, {0, -1, 2, 2, false},
        {0, 0, 0, 1, false}, {0, 0, 1, -1, false}, {int64_t(1) << 40, 0, 1, 1, false},
    };
    for (const auto& c : cases) {
        Image part = images::crop(image, c.x, c.y, c.w, c.h);
        ASSERT_EQ(bool(part), c.succeeds) << c.x << "," << c.y << " " << c.w << "x" << c.h;
        if (!part) continue;
        EXPECT_EQ(part.iccProfile(), image.iccProfile());
        auto pixels = images::rgbaPixels(part);
        ASSERT_EQ(pixels.size(), size_t(c.w * c.h * 4));
        for (int64_t y = 0; y < c.h; ++y)
            for (int64_t x = 0; x < c.w * 4; ++x)
                ASSERT_EQ(pixels[size_t(y * c.w * 4 + x)], all[size_t((c.y + y) * 40 + c.x * 4 + x)]);
    }
}

TEST(ImageDecode, CMYKJPEG_ComesOutAsSRGB)
{
    // Ink coverage: none at all is white paper, full black ink is black.
    uint8_t cmyk[2 * 4] = {0, 0, 0, 0, 0, 0, 0, 255};
    vipsimage::Ref raw(vips_image_new_from_memory_copy(cmyk, sizeof cmyk, 2, 1, 4, VIPS_FORMAT_UCHAR));
    vipsimage::Ref tagged;
    ASSERT_EQ(vips_copy(raw.get(), tagged.out(), "interpretation", VIPS_INTERPRETATION_CMYK, nullptr), 0);
    void* buffer = nullptr;
    size_t size = 0;
    ASSERT_EQ(vips_jpegsave_buffer(tagged.get(), &buffer, &size, "Q", 100, nullptr), 0) << vipsimage::takeError();
    Image decoded = images::decodeData(static_cast<uint8_t*>(buffer), size);
    g_free(buffer);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded.isRGB());
    EXPECT_TRUE(decoded.iccProfile().empty());
    auto rgba = images::rgbaPixels(decoded);
    ASSERT_EQ(rgba.size(), 8u);
    EXPECT_GT(rgba[0], 200);  // paper
    EXPECT_LT(rgba[4], 80);   // black ink
}
