// The clipboard picture of a copy: the page's ink over the same crop of the frozen still,
// and the strict reading of the page's Base64 that guards it.

#include "app/AppDelegate.h"
#include "fakes/TestEncoding.h"

#include <gtest/gtest.h>

#include <array>

using namespace gd;

namespace {

using Pixel = std::array<int, 4>;

// Keeps its own copy of an image's pixels as packed RGBA, four bytes each, so that many reads cost
// one conversion. at() does not check bounds; the caller keeps x and y inside the image. In a
// 20-pixel-wide image, (19, 9) starts at byte (9 * 20 + 19) * 4 = 796.
struct Raster {
    int width;
    std::vector<uint8_t> rgba;
    explicit Raster(const Image& image) : width(image.width()), rgba(images::rgbaPixels(image)) {}
    Pixel at(int x, int y) const
    {
        const uint8_t* p = rgba.data() + (size_t(y) * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

// Converts the whole image on each call, so it suits single probes; a loop over pixels should hold
// one Raster.
Pixel pixelAt(const Image& image, int x, int y) { return Raster(image).at(x, y); }

// A 100 × 80 still whose every pixel differs.
Image still(std::vector<uint8_t> icc = {})
{
    std::vector<uint8_t> rgb(100 * 80 * 3);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 100; ++x) {
            uint8_t* p = rgb.data() + (y * 100 + x) * 3;
            // The largest values are 198, 237 and 178, so no byte wraps. Red alone gives x and
            // green alone gives y, so a crop shifted by even one pixel shows.
            p[0] = uint8_t(x * 2), p[1] = uint8_t(y * 3), p[2] = uint8_t(x + y);
        }
    return images::fromPixels(100, 80, PixelFormat::RGB8, rgb.data(), 0, std::move(icc));
}

// 20 × 10 ink: transparent but for an opaque green left half of the top row and a
// half-transparent white pixel at (19, 9).
std::string inkPNG()
{
    std::vector<uint8_t> rgba(20 * 10 * 4, 0);
    // Row 0 needs no row offset. Only green and alpha are set; red and blue keep the zero fill.
    for (int x = 0; x < 10; ++x) rgba[x * 4 + 1] = 255, rgba[x * 4 + 3] = 255;
    uint8_t* corner = rgba.data() + (9 * 20 + 19) * 4;
    corner[0] = corner[1] = corner[2] = 255, corner[3] = 128;
    auto png = images::encodePNG(images::fromPixels(20, 10, PixelFormat::RGBA8, rgba.data()));
    return gd::test::base64(*png);
}

}  // namespace

TEST(StrictBase64, OnlyStandardPaddedTextDecodes)
{
    // A nullopt marks text that must be refused. In "TR==" the R stands for 17, binary 010001,
    // whose low four bits fall outside the single decoded byte and are not zero; Q, 010000, is the
    // valid spelling.
    struct Case {
        // A std::string rather than a C string, so that one case can carry a zero byte in its
        // middle.
        std::string text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""},
        {"TQ==", "M"},
        {"TWE=", "Ma"},
        {"TWFu", "Man"},
        {"TWFuTWE=", "ManMa"},
        {"+/+/", "\xfb\xff\xbf"},
        {"TQ", std::nullopt},          // padding left out
        {"TQ=", std::nullopt},
        {"TWFuTQ", std::nullopt},
        {"T===", std::nullopt},
        {"TR==", std::nullopt},        // bits beyond the last byte set
        {"TWF=", std::nullopt},
        {"TW=u", std::nullopt},        // padding inside
        {"TQ==TWFu", std::nullopt},    // padding before the end
        {"TWFu\n", std::nullopt},
        {"TW\nFu", std::nullopt},
        {"TWFu\r\n", std::nullopt},
        {" TWFu", std::nullopt},
        {"-_-_", std::nullopt},        // the URL-safe alphabet
        {"data:image/png;base64,TWFu", std::nullopt},
        {std::string("TW\0u", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = decodeStrictBase64(c.text);
        if (!c.bytes) {
            EXPECT_FALSE(decoded) << '"' << c.text << '"';
        } else {
            // Must stop the test here, since the next line dereferences the result.
            ASSERT_TRUE(decoded) << '"' << c.text << '"';
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << '"' << c.text << '"';
        }
    }
}

TEST(AnnotatedPNG, PlacementAndInput_DecideSuccess)
{
    const std::string ink = inkPNG();
    std::string broken = ink;
    // Valid Base64 except for this one character, so only the line break can cause the refusal.
    broken.insert(broken.size() / 2, "\n");
    struct Case {
        const char* what;
        // 64 bits wide for the far-outside case: 1 << 40 cut to 32 bits would be 0, a valid
        // position.
        int64_t x, y;
        std::string ink;
        bool succeeds;
    } cases[] = {
        {"inside", 5, 7, ink, true},
        {"touching the right and bottom edges", 80, 70, ink, true},
        {"one pixel past the right edge", 81, 0, ink, false},
        {"one pixel past the bottom edge", 0, 71, ink, false},
        {"far outside", int64_t(1) << 40, 0, ink, false},
        {"negative y", 0, -1, ink, false},
        {"negative x", -1, 0, ink, false},
        {"data-URL prefix", 0, 0, "data:image/png;base64," + ink, false},
        {"line break in the Base64", 0, 0, broken, false},
        {"trailing line break", 0, 0, ink + "\n", false},
        {"Base64 of text, not an image", 0, 0, gd::test::base64({'h', 'e', 'l', 'l', 'o'}), false},
        {"empty", 0, 0, "", false},
    };
    Image picture = still();
    // The 20 × 10 ink fits the 100 × 80 still up to x = 80 and y = 70; at x = 81 it would end at
    // column 101.
    for (const auto& c : cases) {
        auto png = annotatedPNG(picture, c.x, c.y, c.ink);
        EXPECT_EQ(png.has_value(), c.succeeds) << c.what;
    }
    EXPECT_FALSE(annotatedPNG(Image(), 0, 0, ink));
}

TEST(AnnotatedPNG, TransparentInk_ShowsTheStillAndResultIsOpaque)
{
    Image picture = still();
    auto png = annotatedPNG(picture, 80, 70, inkPNG());
    ASSERT_TRUE(png);
    // IHDR: 8 bits per sample, colour type 2 (RGB, no alpha); no colour profile chunk.
    ASSERT_GT(png->size(), 26u);
    // The 8-byte signature, the chunk's length and type, and the width and height take 24 bytes,
    // which puts the bit depth at 24 and the colour type at 25.
    EXPECT_EQ((*png)[24], 8);
    EXPECT_EQ((*png)[25], 2);
    EXPECT_EQ(std::string(png->begin(), png->end()).find("iCCP"), std::string::npos);

    Image result = images::decodeData(png->data(), png->size());
    ASSERT_TRUE(result);
    ASSERT_EQ(result.width(), 20);
    ASSERT_EQ(result.height(), 10);
    EXPECT_TRUE(result.iccProfile().empty());
    Raster out(result), under(picture);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            Pixel p = out.at(x, y);
            if (y == 0 && x < 10) {
                ASSERT_EQ(p, (Pixel{0, 255, 0, 255})) << x << "," << y;
            } else if (x == 19 && y == 9) {
                // The ink's last pixel lands on the still's last, (198, 237, 178). Half-covered by
                // white, its red becomes about (255 + 198) / 2 = 226.5; the tolerance covers
                // rounding and 128 being slightly over half of 255.
                Pixel below = under.at(99, 79);
                for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], (255 + below[i]) / 2.0, 1.5) << "band " << i;
            } else {
                ASSERT_EQ(p, under.at(80 + x, 70 + y)) << x << "," << y;
            }
        }
}

TEST(AnnotatedPNG, StillInAnotherSpace_IsConvertedToSRGB)
{
    // (234, 51, 35) in Display P3 is about sRGB's pure red.
    std::vector<uint8_t> rgb(100 * 80 * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 234, rgb[i + 1] = 51, rgb[i + 2] = 35;
    Image p3 = images::fromPixels(100, 80, PixelFormat::RGB8, rgb.data(), 0, images::displayP3Profile());
    auto png = annotatedPNG(p3, 0, 0, inkPNG());
    ASSERT_TRUE(png);
    Image result = images::decodeData(png->data(), png->size());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result.iccProfile().empty());
    // The ink is fully transparent at (5, 5), so this reads the converted still alone.
    Pixel p = pixelAt(result, 5, 5);
    EXPECT_NEAR(p[0], 255, 4);
    EXPECT_NEAR(p[1], 0, 6);
    EXPECT_NEAR(p[2], 0, 6);

    // A grey still shows as equal red, green and blue.
    std::vector<uint8_t> grey(100 * 80, 77);
    auto greyPNG = annotatedPNG(images::fromPixels(100, 80, PixelFormat::Grey8, grey.data()), 0, 0, inkPNG());
    ASSERT_TRUE(greyPNG);
    EXPECT_EQ(pixelAt(images::decodeData(greyPNG->data(), greyPNG->size()), 5, 5), (Pixel{77, 77, 77, 255}));
}
