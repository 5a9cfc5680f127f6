// The overlay's library view in the real program under Xvfb: a word of a screenshot's
// recognised text, typed into the view, brings that screenshot up (its thumbnail and the
// highlighted word on screen), Enter opens it in the edit dialog, and Alt+C copies it.

#include "desktop/DesktopHarness.h"

#include "platform/Image.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace gd::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each library image is one flat colour, so its thumbnail is that colour on screen.
constexpr RGB kNewer{40, 170, 90};
constexpr RGB kOlder{200, 60, 160};
constexpr RGB kOther{60, 90, 210};
constexpr RGB kHighlight{255, 204, 0};  // what the view marks a found word with

bool near(const RGB& a, const RGB& b)
{
    return std::abs(int(a.r) - int(b.r)) <= 4 && std::abs(int(a.g) - int(b.g)) <= 4 && std::abs(int(a.b) - int(b.b)) <= 4;
}

class LibraryView : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::pair<const char*, RGB> files[] = {
            {"Receipts/Screenshot 1.png", kNewer}, {"Screenshot 2.png", kOlder}, {"Screenshot 3.png", kOther}};
        for (const auto& [rel, color] : files) {
            fs::create_directories(fs::path(library + "/" + rel).parent_path());
            std::vector<uint8_t> rgb(size_t(400) * 250 * 3);
            for (size_t i = 0; i < rgb.size(); i += 3) {
                rgb[i] = color.r;
                rgb[i + 1] = color.g;
                rgb[i + 2] = color.b;
            }
            Outcome written =
                images::writePNG(images::fromPixels(400, 250, PixelFormat::RGB8, rgb.data()), library + "/" + rel);
            ASSERT_TRUE(written) << written.error();
        }
        // Both hold the word in their text; the newer one comes first.
        json items = {
            {"Receipts/Screenshot 1.png",
             {{"note", "Team lunch"}, {"tags", {"expenses"}}, {"text", "Café Müller\nTOTAL 12,50"}, {"createdAt", 2000}}},
            {"Screenshot 2.png", {{"text", "Müller and sons"}, {"createdAt", 1000}}},
            {"Screenshot 3.png", {{"text", "nothing to see"}, {"createdAt", 3000}}},
        };
        std::ofstream(library + "/.glimmerdock.json") << json{{"version", 1}, {"items", items}}.dump(2);
    }

    // Pixels of the screen near `color`.
    size_t countOnScreen(const RGB& color) const
    {
        size_t n = 0;
        for (const RGB& p : x.rootPixels(0, 0, x.width(), x.height())) n += near(p, color);
        return n;
    }

    // Opens the view over the drawing and types `word`; true once the screen shows a found
    // word highlighted and the thumbnail of the newer match.
    bool searchFor(Program& app, const std::string& word)
    {
        if (!showOverlayOnceReady(app)) return false;
        xdotool({"key", "slash"});
        xdotool({"type", "--delay", "30", word});
        const bool seen = XDisplay::waitUntil(
            [&] { return countOnScreen(kHighlight) > 20 && countOnScreen(kNewer) > 1000; }, 10);
        // For a person to look at: GD_LIBRARY_VIEW_SHOT=/tmp/view.png keeps what the screen showed.
        if (const char* keep = std::getenv("GD_LIBRARY_VIEW_SHOT")) {
            std::vector<uint8_t> rgb;
            for (const RGB& p : x.rootPixels(0, 0, x.width(), x.height())) rgb.insert(rgb.end(), {p.r, p.g, p.b});
            (void)images::writePNG(images::fromPixels(x.width(), x.height(), PixelFormat::RGB8, rgb.data()), keep);
        }
        return seen;
    }

    XDisplay x;
    Home home;
    const std::string library = home.defaultLibrary();
};

TEST_F(LibraryView, WordOfTheTextFindsTheScreenshotAndEnterEditsIt)
{
    Program app(home);
    ASSERT_TRUE(searchFor(app, "mull")) << "no result on screen; the program printed:\n" << app.transcript();
    // Both matches are listed, so both thumbnails are on screen; the one without the word is not.
    EXPECT_GT(countOnScreen(kOlder), 1000u);
    EXPECT_EQ(countOnScreen(kOther), 0u);

    size_t from = app.mark();
    xdotool({"key", "Return"});
    // The drawing closes, and the edit dialog comes up over the chosen file.
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from)) << app.transcript();
    ASSERT_TRUE(XDisplay::waitUntil([&] { return x.mappedWindowOf(app.pid()).has_value(); }, 10))
        << "nothing came on screen; the program printed:\n" << app.transcript();
    waitQuiet(app);
    // The chosen file, 400 × 250 pixels, is what the dialog is over.
    EXPECT_TRUE(XDisplay::waitUntil([&] { return countOnScreen(kNewer) > 60000; }, 5))
        << "the edit dialog is not over the chosen file";
    EXPECT_EQ(countOnScreen(kOlder), 0u);
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "5", "found by its text"});
    xdotool({"key", "ctrl+Return"});
    ASSERT_TRUE(app.waitForLine("Glimmerdock: edited Receipts/Screenshot 1.png", 5, Match::Exact, from))
        << app.transcript();
    json index = json::parse(std::ifstream(library + "/.glimmerdock.json"), nullptr, false);
    EXPECT_EQ(index["items"]["Receipts/Screenshot 1.png"]["note"], "found by its text");
    // Nothing of the library went to the log but the file edited.
    for (const auto& line : app.lines()) EXPECT_EQ(line.find("sons"), std::string::npos) << line;
}

TEST_F(LibraryView, ArrowAndAltCCopyTheChosenScreenshot)
{
    Program app(home);
    ASSERT_TRUE(searchFor(app, "muller")) << app.transcript();
    size_t from = app.mark();
    xdotool({"key", "Down"});
    xdotool({"key", "alt+c"});
    ASSERT_TRUE(app.waitForLine("Glimmerdock: copied Screenshot 2.png", 10, Match::Exact, from)) << app.transcript();
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from)) << app.transcript();
    std::optional<std::string> png = clipboard();
    ASSERT_TRUE(png);
    Image copied = images::decodeData(reinterpret_cast<const uint8_t*>(png->data()), png->size());
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied.width(), 400);
    EXPECT_EQ(copied.height(), 250);
    std::vector<uint8_t> rgba = images::rgbaPixels(copied);
    ASSERT_GE(rgba.size(), 4u);
    EXPECT_EQ((RGB{rgba[0], rgba[1], rgba[2]}), kOlder);
}

}  // namespace
}  // namespace gd::desktop
