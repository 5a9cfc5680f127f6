// The compositing rule for drawings: where the background lands on the canvas, which colour
// space the result is in, and that the screen shows through untouched wherever there is no ink.

#include "app/AppDelegate.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

using namespace gd;

namespace {

using Pixel = std::array<int, 4>;

// Unpacks an image into RGBA bytes so that results can be checked pixel by pixel. The tests build
// a background with screen() and a drawing with one block of ink, pass both to
// AppDelegate::composite and read the result back through this type. inInk() then splits the
// canvas into pixels that must show the ink and pixels that must show the background or nothing.
// Comparisons are exact where pixels should be copied, and have a tolerance where scaling,
// blending or colour conversion rounds.
struct Raster {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;

    explicit Raster(const Image& image) : width(image.width()), height(image.height()), rgba(images::rgbaPixels(image))
    {
    }
    Pixel at(int x, int y) const
    {
        // Rows are packed without padding, four bytes a pixel: in a 302 wide image (15, 15) starts
        // at byte (15 × 302 + 15) × 4 = 18180. Coordinates are not checked, so callers stay inside
        // the image.
        const uint8_t* p = rgba.data() + (size_t(y) * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

// Every pixel different from its neighbours, opaque: a misplaced or resampled background shows.
Image screen(int width, int height, std::vector<uint8_t> icc = {})
{
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The values wrap at 256, which is harmless because only differences between
            // neighbours matter. At (40, 10) red is 290 and is stored as 34, while one step to the
            // right adds 7 and one step down adds 1.
            uint8_t* p = rgb.data() + (size_t(y) * width + x) * 3;
            p[0] = uint8_t(x * 7 + y), p[1] = uint8_t(y * 5 + 3 * x), p[2] = uint8_t(x ^ y);
        }
    return images::fromPixels(width, height, PixelFormat::RGB8, rgb.data(), 0, std::move(icc));
}

// A transparent drawing with one stroke: an opaque red block at (10..19, 10..19).
Image drawing(int width, int height, Pixel ink = {255, 0, 0, 255})
{
    // Zero bytes mean alpha 0, so the canvas starts out fully transparent. The ink block is
    // written without a bounds check, so a drawing must be at least 20 × 20 pixels.
    std::vector<uint8_t> rgba(size_t(width) * height * 4, 0);
    for (int y = 10; y < 20; ++y)
        for (int x = 10; x < 20; ++x) std::copy(ink.begin(), ink.end(), rgba.begin() + (size_t(y) * width + x) * 4);
    return images::fromPixels(width, height, PixelFormat::RGBA8, rgba.data());
}

// Has to describe the same block that drawing() fills. If one is moved without the other, the
// tests look for ink in the wrong place.
bool inInk(int x, int y) { return x >= 10 && x < 20 && y >= 10 && y < 20; }

}  // namespace

// The worked example at a tenth of its size: a panel of 151 points, a drawing exported at
// 302 × 196 pixels (r = 2).
TEST(Composite, BackgroundPlacement_TopLeftAlignedAtItsPointSize)
{
    struct Case {
        const char* what;
        int stillWidth, stillHeight;
        double scale;
    } cases[] = {
        {"still of the same screen fills the canvas", 302, 196, 2},
        {"smaller board shot leaves bands at the right and bottom", 288, 180, 2},
        {"larger background is cut off at the right and bottom", 400, 300, 2},
        {"board shot at scale 1 is drawn at twice its pixel size", 151, 98, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image still = screen(c.stillWidth, c.stillHeight);
        // The panel height of 999 is deliberately out of proportion: the canvas scale comes from
        // the widths alone, 302 / 151 = 2, and the height must have no influence.
        Image result = AppDelegate::composite(drawing(302, 196), AppDelegate::Background{still, c.scale}, {151, 999});
        ASSERT_TRUE(result);
        ASSERT_EQ(result.width(), 302);
        ASSERT_EQ(result.height(), 196);
        EXPECT_TRUE(result.iccProfile().empty());
        Raster out(result), in(still);
        // Where the background lands, in canvas pixels.
        int coveredWidth = std::min(302, int(c.stillWidth / c.scale * 2));
        // For the four cases the covered area is 302 × 196, 288 × 180, 302 × 196 after clipping
        // 400 × 300, and 302 × 196 from 151 × 98 doubled.
        int coveredHeight = std::min(196, int(c.stillHeight / c.scale * 2));
        // At equal scales one background pixel falls on one canvas pixel and can be compared
        // exactly. The scale 1 shot is enlarged, so only its opacity is checked.
        bool sameScale = c.scale == 2;
        for (int y = 0; y < 196; ++y)
            for (int x = 0; x < 302; ++x) {
                Pixel p = out.at(x, y);
                if (inInk(x, y)) {
                    ASSERT_EQ(p, (Pixel{255, 0, 0, 255})) << x << "," << y;
                } else if (x < coveredWidth && y < coveredHeight) {
                    ASSERT_EQ(p[3], 255) << x << "," << y;
                    // At its own scale the background is copied, not resampled.
                    if (sameScale) {
                        ASSERT_EQ(p, in.at(x, y)) << x << "," << y;
                    }
                } else {
                    // Reached only by the 288 × 180 shot, in columns 288 to 301 and rows 180 to
                    // 195. The background is neither stretched nor repeated to fill these bands.
                    ASSERT_EQ(p[3], 0) << "expected transparency at " << x << "," << y;
                }
            }
    }
}

TEST(Composite, HalfResolutionExport_ScalesTheStillDown)
{
    // Blocks of 2 × 2 equal pixels, so that halving has one right answer per block.
    const int w = 302, h = 196;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    auto block = [](int bx, int by) { return Pixel{(bx * 9) % 256, (by * 11) % 256, (bx + by) % 256, 255}; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Halving the coordinates gives the four pixels of a 2 × 2 block one colour, so the
            // block index equals the pixel's position in the half-size result.
            Pixel v = block(x / 2, y / 2);
            for (int i = 0; i < 3; ++i) rgb[(size_t(y) * w + x) * 3 + i] = uint8_t(v[i]);
        }
    Image still = images::fromPixels(w, h, PixelFormat::RGB8, rgb.data());
    // r = 1: the 302 × 196 still at scale 2 is 151 × 98 points, so 151 × 98 pixels here.
    Image result = AppDelegate::composite(drawing(151, 98, {0, 0, 0, 0}), AppDelegate::Background{still, 2}, {151, 98});
    ASSERT_TRUE(result);
    ASSERT_EQ(result.width(), 151);
    ASSERT_EQ(result.height(), 98);
    Raster out(result);
    // Away from block edges, where the resampling kernel reaches the neighbours.
    for (int y = 2; y < 96; y += 7)
        for (int x = 2; x < 149; x += 7) {
            // Canvas pixel (9, 2) comes from still pixels (18..19, 4..5), which are block (9, 2),
            // so the expected colour is (81, 22, 11).
            Pixel p = out.at(x, y), want = block(x, y);
            for (int i = 0; i < 4; ++i) ASSERT_NEAR(p[i], want[i], 24) << x << "," << y << " band " << i;
        }
}

// The result takes over the background's profile only if that background is RGB. A grey one, like
// no background at all, leaves the profile empty, as does an RGB still that carries none.
TEST(Composite, ColourSpace_FollowsAnRGBBackgroundOnly)
{
    const auto p3 = images::displayP3Profile();
    std::vector<uint8_t> grey(302 * 196);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(i % 251);
    Image greyStill = images::fromPixels(302, 196, PixelFormat::Grey8, grey.data());
    // Guards the premise: if the grey still counted as RGB, its case would only repeat the last
    // one.
    ASSERT_FALSE(greyStill.isRGB());
    Image p3Still = screen(302, 196, p3);

    struct Case {
        const char* what;
        std::optional<AppDelegate::Background> background;
        std::vector<uint8_t> expectedProfile;
    } cases[] = {
        {"no background", std::nullopt, {}},
        {"grey background", AppDelegate::Background{greyStill, 2}, {}},
        {"Display P3 background", AppDelegate::Background{p3Still, 2}, p3},
        {"sRGB background", AppDelegate::Background{screen(302, 196), 2}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image result = AppDelegate::composite(drawing(302, 196), c.background, {151, 98});
        ASSERT_TRUE(result);
        EXPECT_TRUE(result.isRGB());
        EXPECT_EQ(result.iccProfile(), c.expectedProfile);
    }
}

// With a Display P3 background the canvas is in P3 as well. The background's numbers pass through
// unchanged and the ink is the part that gets converted.
TEST(Composite, DisplayP3Background_KeepsItsPixelsAndConvertsTheInk)
{
    Image still = screen(302, 196, images::displayP3Profile());
    Image result = AppDelegate::composite(drawing(302, 196), AppDelegate::Background{still, 2}, {151, 98});
    ASSERT_TRUE(result);
    Raster out(result), in(still);
    for (int y = 0; y < 196; ++y)
        for (int x = 0; x < 302; ++x)
            if (!inInk(x, y)) {
                // Exact equality on purpose: a trip through another colour space and back would
                // shift some values by rounding.
                ASSERT_EQ(out.at(x, y), in.at(x, y)) << x << "," << y;
            }
    // The page draws in sRGB: its pure red is about (234, 51, 35) in P3.
    Pixel ink = out.at(15, 15);
    // Ink copied without conversion would still be (255, 0, 0) and miss all three colour ranges.
    EXPECT_NEAR(ink[0], 234, 4);
    EXPECT_NEAR(ink[1], 51, 5);
    EXPECT_NEAR(ink[2], 35, 5);
    EXPECT_EQ(ink[3], 255);
}

// One grey value becomes three equal channels at full opacity, with no shift from 90, and the ink
// on top keeps its colour.
TEST(Composite, GreyBackground_ShowsAsEqualRGB)
{
    std::vector<uint8_t> grey(302 * 196, 90);
    Image still = images::fromPixels(302, 196, PixelFormat::Grey8, grey.data());
    Raster out(AppDelegate::composite(drawing(302, 196), AppDelegate::Background{still, 2}, {151, 98}));
    EXPECT_EQ(out.at(0, 0), (Pixel{90, 90, 90, 255}));
    EXPECT_EQ(out.at(15, 15), (Pixel{255, 0, 0, 255}));
}

TEST(Composite, TranslucentInk_BlendsSourceOver)
{
    // Half-transparent blue ink over opaque orange: out = ink·a + background·(1 − a).
    std::vector<uint8_t> orange(302 * 196 * 3);
    for (size_t i = 0; i < orange.size(); i += 3) orange[i] = 240, orange[i + 1] = 120, orange[i + 2] = 0;
    Image still = images::fromPixels(302, 196, PixelFormat::RGB8, orange.data());
    Raster out(AppDelegate::composite(drawing(302, 196, {0, 0, 255, 128}), AppDelegate::Background{still, 2},
                                      {151, 98}));
    // With a = 128 / 255, about 0.502, the expected pixel is near (119.5, 59.8, 128). The margin
    // of 1.5 leaves room for rounding, and alpha stays 255 because the background is opaque.
    Pixel p = out.at(15, 15);
    double a = 128 / 255.0;
    EXPECT_NEAR(p[0], 240 * (1 - a), 1.5);
    EXPECT_NEAR(p[1], 120 * (1 - a), 1.5);
    EXPECT_NEAR(p[2], 255 * a, 1.5);
    EXPECT_EQ(p[3], 255);
}

// An unusable background is treated as none, and the drawing still comes out at full size. NaN has
// its own case because it compares false with everything, so a plain test for zero or less would
// let it through.
TEST(Composite, NoUsableBackground_GivesTheDrawingOnTransparency)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Image still = screen(302, 196);
    struct Case {
        const char* what;
        std::optional<AppDelegate::Background> background;
        Size points;
    } cases[] = {
        {"no background", std::nullopt, {151, 98}},
        {"background without an image", AppDelegate::Background{Image(), 2}, {151, 98}},
        {"scale zero", AppDelegate::Background{still, 0}, {151, 98}},
        {"scale not a number", AppDelegate::Background{still, nan}, {151, 98}},
    };
    Image ink = drawing(302, 196, {10, 200, 30, 77});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image result = AppDelegate::composite(ink, c.background, c.points);
        ASSERT_TRUE(result);
        EXPECT_EQ(result.width(), 302);
        EXPECT_EQ(result.height(), 196);
        Raster out(result);
        EXPECT_EQ(out.at(0, 0)[3], 0);
        EXPECT_EQ(out.at(301, 195)[3], 0);
        Pixel p = out.at(12, 12);
        EXPECT_EQ(p[3], 77);
        // Colours may be off by one because translucent pixels can lose precision when multiplied
        // by alpha and divided again: 200 at alpha 77 becomes 60, and back from there 199.
        EXPECT_NEAR(p[0], 10, 1);
        EXPECT_NEAR(p[1], 200, 1);
        EXPECT_NEAR(p[2], 30, 1);
    }
}

// A panel width of zero must not cause a division by zero, so the width is raised to one point
// before the scale is worked out.
TEST(Composite, PanelWidthZero_CountsAsOnePoint)
{
    // r = W / max(0, 1) = 302: the 302 × 196 still at scale 2 is drawn 45602 pixels wide, so
    // the canvas shows its top-left pixel magnified, opaque everywhere.
    Image still = screen(302, 196);
    Image result = AppDelegate::composite(drawing(302, 196, {0, 0, 0, 0}), AppDelegate::Background{still, 2}, {0, 0});
    ASSERT_TRUE(result);
    Raster out(result);
    Pixel corner = Raster(still).at(0, 0);
    for (int y = 0; y < 196; y += 13)
        for (int x = 0; x < 302; x += 13) {
            Pixel p = out.at(x, y);
            ASSERT_EQ(p[3], 255) << x << "," << y;
            // Each still pixel is 302 / 2 = 151 canvas pixels wide, so the canvas also reaches the
            // corner's neighbours. The corner is (0, 0, 0) and the next pixel in its row (7, 3,
            // 1), small steps that the tolerance of 12 allows for.
            for (int i = 0; i < 3; ++i) ASSERT_NEAR(p[i], corner[i], 12) << x << "," << y;
        }
}

// The canvas takes its size from the drawing, so without one there is nothing to return, even
// though the background is usable.
TEST(Composite, NullDrawing_ComesBackNull)
{
    EXPECT_FALSE(AppDelegate::composite(Image(), AppDelegate::Background{screen(4, 4), 1}, {4, 4}));
}
