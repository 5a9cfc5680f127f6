// Drawings of the real program on a real X desktop: a rectangle drawn with the pointer over a
// known picture goes into the library and onto the clipboard composited over that picture, a
// held screenshot becomes a drawing board, an earlier session's still comes back from the
// board, and a refusal rings the display's bell. The wheel, any colour and Ctrl+A are tried
// as the real keyboard and pointer deliver them to the engine the page runs in.

#include "desktop/DesktopHarness.h"

#include "platform/Image.h"

#include <X11/XKBlib.h>
#include <gio/gio.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace gd::desktop {
namespace {

namespace fs = std::filesystem;

// The page's first colour, the one a fresh session draws with.
const RGB kInk{0xff, 0x3b, 0x30};

// The rectangle the tests drag, in root pixels, and the page's default stroke (4 pixels at
// scale 1, centred on the outline): the ink covers [kLeft - 2, kRight + 2) and so on.
constexpr int kLeft = 400, kTop = 300, kRight = 900, kBottom = 700;
constexpr int kHalfStroke = 2;

// Whether root pixel (x, y) is within `slack` pixels of the rectangle's stroke.
bool nearStroke(int x, int y, int slack)
{
    const int reach = kHalfStroke + slack;
    const bool inOuter = x >= kLeft - reach && x < kRight + reach && y >= kTop - reach && y < kBottom + reach;
    const bool inInner = x >= kLeft + reach && x < kRight - reach && y >= kTop + reach && y < kBottom - reach;
    return inOuter && !inInner;
}

// Pixels on the middle of the stroke, one per side and a few along each.
std::vector<std::pair<int, int>> strokeCentre()
{
    std::vector<std::pair<int, int>> out;
    for (int y : {kTop + 40, (kTop + kBottom) / 2, kBottom - 40}) {
        out.push_back({kLeft - 1, y});
        out.push_back({kLeft, y});
        out.push_back({kRight - 1, y});
        out.push_back({kRight, y});
    }
    for (int x : {kLeft + 40, (kLeft + kRight) / 2, kRight - 40}) {
        out.push_back({x, kTop - 1});
        out.push_back({x, kTop});
        out.push_back({x, kBottom - 1});
        out.push_back({x, kBottom});
    }
    return out;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

RGB pixelOf(const std::vector<uint8_t>& rgba, int width, int x, int y)
{
    const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 4;
    return RGB{rgba[i], rgba[i + 1], rgba[i + 2]};
}

// Compares a decoded image with what should be at root pixels (x0 + i, y0 + j): the pattern
// everywhere away from the stroke, the ink on its middle, and every pixel opaque. Returns
// a description of the first few faults, empty when there are none.
std::string compareWithInkOverPattern(const Image& image, int x0, int y0,
                                      const std::function<RGB(int, int)>& pattern)
{
    const std::vector<uint8_t> rgba = images::rgbaPixels(image);
    const int w = image.width(), h = image.height();
    if (rgba.size() != size_t(w) * size_t(h) * 4) return "no pixels";
    std::ostringstream faults;
    int bad = 0;
    auto fault = [&](const std::string& what) {
        if (bad++ < 5) faults << what << "\n";
    };
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const int x = x0 + i, y = y0 + j;
            const size_t k = (size_t(j) * size_t(w) + size_t(i)) * 4;
            if (rgba[k + 3] != 255) fault("alpha " + std::to_string(rgba[k + 3]) + " at " + std::to_string(x) + "," + std::to_string(y));
            if (nearStroke(x, y, 2)) continue;
            const RGB got = pixelOf(rgba, w, i, j), want = pattern(x, y);
            if (!(got == want))
                fault("at " + std::to_string(x) + "," + std::to_string(y) + ": " + testing::PrintToString(got) +
                      " instead of the pattern's " + testing::PrintToString(want));
        }
    for (auto [x, y] : strokeCentre()) {
        if (x < x0 || y < y0 || x >= x0 + w || y >= y0 + h) continue;
        const RGB got = pixelOf(rgba, w, x - x0, y - y0);
        if (!(got == kInk))
            fault("stroke at " + std::to_string(x) + "," + std::to_string(y) + ": " + testing::PrintToString(got) +
                  " instead of the ink " + testing::PrintToString(kInk));
    }
    if (bad > 5) faults << "(" << bad - 5 << " more)\n";
    return faults.str();
}

// The first pattern shifted by one tile: every tile has another colour than in the first.
RGB shiftedPattern(int x, int y) { return TestPattern::colorAt(x + 64, y); }

// Counts the display's bell as another client sees it (XkbBellNotify): the alert sound of
// the program is inaudible under Xvfb but still rings here.
class BellWatcher {
public:
    BellWatcher()
    {
        int opcode = 0, errorBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (!x_ || !XkbQueryExtension(x_.get(), &opcode, &eventBase_, &errorBase, &major, &minor)) {
            ADD_FAILURE() << "no XKB extension to watch the bell with";
            return;
        }
        XkbSelectEvents(x_.get(), XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
        XSync(x_.get(), False);
    }
    // Bells rung since the watcher was made.
    int rings()
    {
        XSync(x_.get(), False);
        while (XPending(x_.get())) {
            XEvent ev;
            XNextEvent(x_.get(), &ev);
            if (ev.type == eventBase_ && reinterpret_cast<XkbAnyEvent&>(ev).xkb_type == XkbBellNotify) ++rings_;
        }
        return rings_;
    }

private:
    XDisplay x_;
    int eventBase_ = -1;
    int rings_ = 0;
};

class Drawing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x) << "no display: run through tests/desktop/session";
        run({"xdotool", "mousemove", "700", "500"});
        focusRoot();
    }

    // Whether every pixel of root row `y` from x0 to x1 is a dark panel of the page (the
    // page's panels are near black over the bright pattern).
    bool darkRow(int x0, int x1, int y) const
    {
        for (const RGB& c : x.rootPixels(x0, y, x1 - x0, 1))
            if (std::max({c.r, c.g, c.b}) > 90) return false;
        return true;
    }

    // Where the page puts its panels on this screen (the tests run at 1920x1080 and at
    // 3840x2160): the note dialog is 420 CSS pixels wide inside 18 of padding at each side,
    // centred, from 22 % of the height; the toolbar is centred at the top; the history panel
    // hangs from the right edge.
    int dialogLeft() const { return x.width() / 2 - 228; }
    int dialogRow() const { return int(0.22 * x.height() + 92.4); }
    // A pixel of the dialog's left padding: the pattern once the dialog is gone.
    int dialogPaddingX() const { return dialogLeft() + 10; }

    // The note dialog: its side paddings are dark, never covered by its fields (the row runs
    // through the note field, where the caret blinks).
    bool noteDialogShown() const
    {
        return darkRow(dialogLeft() + 2, dialogLeft() + 16, dialogRow()) &&
               darkRow(dialogLeft() + 440, dialogLeft() + 454, dialogRow());
    }
    // The drawing toolbar: the top padding of the panel centred at the top of the screen.
    bool toolbarShown() const { return darkRow(x.width() / 2 - 60, x.width() / 2 + 60, 13); }
    bool historyPanelShown() const { return darkRow(x.width() - 240, x.width() - 30, 72); }
    // The confirmation after a save: centred, 48 CSS pixels above the foot of the screen; a
    // row of its bottom padding, where no text is.
    int confirmationRow() const { return x.height() - 48 - 4; }
    bool confirmationShown() const { return darkRow(x.width() / 2 - 80, x.width() / 2 + 80, confirmationRow()); }
    bool confirmationGone() const
    {
        for (int px : {x.width() / 2 - 80, x.width() / 2, x.width() / 2 + 80})
            if (!(x.pixel(px, confirmationRow()) == TestPattern::colorAt(px, confirmationRow()))) return false;
        return true;
    }

    // R, then a drag from the rectangle's top-left to its bottom-right corner; waits until
    // the page shows the stroke in `ink`.
    // `chooseTool` false: with whatever tool the page already has (the rectangle, it is hoped).
    void drawRectangle(RGB ink = kInk, bool chooseTool = true)
    {
        if (chooseTool) xdotool({"key", "r"});
        xdotool({"mousemove", std::to_string(kLeft), std::to_string(kTop), "mousedown", "1"});
        xdotool({"mousemove", "650", "500"});
        xdotool({"mousemove", std::to_string(kRight), std::to_string(kBottom)});
        xdotool({"mouseup", "1"});
        // Off the stroke the page stays transparent: the corner the drag passed through
        // shows no trace of the rectangle as it was half way.
        ASSERT_TRUE(XDisplay::waitUntil([&] {
            return x.pixel(kLeft, 500) == ink && x.pixel(650, kBottom) == ink && x.pixel(kRight, 400) == ink &&
                   x.pixel(650, 500) == TestPattern::colorAt(650, 500);
        }, 3)) << "the rectangle is not on screen as drawn: its left side shows " << x.pixel(kLeft, 500)
               << ", the corner passed on the way " << x.pixel(650, 500);
    }

    static constexpr RGB kBlue{0x0a, 0x84, 0xff};  // colour 5

    // Colour 5 and a rectangle in it, on the overlay shown.
    void chooseBlueAndDrawARectangle()
    {
        xdotool({"key", "5"});
        drawRectangle(kBlue);
    }

    // Alt-G on the hidden overlay: it comes up with the keyboard and the tools as they were
    // left, and a drag draws a blue rectangle; Escape hides it again.
    void altGDrawsABlueRectangle(Program& app)
    {
        size_t from = app.mark();
        xdotool({"key", "alt+g"});
        ASSERT_TRUE(app.waitForLine(kShownLine, 10, Match::Exact, from)) << app.transcript(from);
        drawRectangle(kBlue, /*chooseTool=*/false);
        if (HasFatalFailure()) return;
        const auto panel = x.mappedWindowOf(app.pid());
        ASSERT_TRUE(panel) << "the panel is not mapped";
        EXPECT_EQ(x.focus(), panel->id) << "the overlay lost the keyboard";
        from = app.mark();
        xdotool({"key", "Escape"});
        EXPECT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from));
    }

    // Alt-Shift-S while drawing, then Ctrl-Enter in the note dialog: the library path of the
    // drawing it saved, or empty.
    std::string saveDrawing(Program& app)
    {
        size_t from = app.mark();
        xdotool({"key", "alt+shift+s"});
        if (!XDisplay::waitUntil([&] { return noteDialogShown(); }, 5)) {
            ADD_FAILURE() << "no note dialog after Alt-Shift-S; the program printed:\n" << app.transcript(from);
            return {};
        }
        xdotool({"key", "ctrl+Return"});
        auto line = app.findLine("Glimmerdock: saved ", 10, Match::Prefix, from);
        if (!line) {
            ADD_FAILURE() << "nothing saved after Ctrl-Enter; the program printed:\n" << app.transcript(from);
            return {};
        }
        // The dialog goes, and the drawing is back on screen for more.
        const int px = dialogPaddingX(), py = dialogRow();
        EXPECT_TRUE(XDisplay::waitUntil([&] { return x.pixel(px, py) == TestPattern::colorAt(px, py); }, 3))
            << "the note dialog is still on screen after saving: " << x.pixel(px, py);
        return line->substr(std::string("Glimmerdock: saved ").size());
    }

    // How many pixels of root row 500 around the rectangle's left side are `ink`: the width
    // of the stroke as drawn.
    int leftSideWidth(RGB ink = kInk) const
    {
        int n = 0;
        for (const RGB& c : x.rootPixels(kLeft - 30, 500, 60, 1)) n += c == ink;
        return n;
    }

    std::vector<std::string> libraryImages() const
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(home.defaultLibrary(), ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file() && it->path().extension() == ".png") out.push_back(it->path().filename().string());
        return out;
    }

    XDisplay x;
    Home home;
};

TEST_F(Drawing, RectangleSaved_IsThePatternWithTheInkOnIt)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    drawRectangle();
    if (HasFatalFailure()) return;

    const std::string key = saveDrawing(app);
    ASSERT_FALSE(key.empty());
    EXPECT_TRUE(std::regex_match(key, std::regex(R"(Drawing \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d\.png)"))) << key;
    const Image saved = images::decodeFile(home.defaultLibrary() + "/" + key);
    ASSERT_TRUE(saved) << "the library file " << key << " is not an image";
    EXPECT_EQ(saved.width(), x.width());
    EXPECT_EQ(saved.height(), x.height());
    EXPECT_EQ(compareWithInkOverPattern(saved, 0, 0, TestPattern::colorAt), "");

    // A drawing note leaves the overlay up for more drawing.
    EXPECT_EQ(lastOverlayLine(app), kShownLine);
    EXPECT_EQ(libraryImages(), std::vector<std::string>{key});
}

TEST_F(Drawing, DrawingSaved_ConfirmedOverItForAMoment)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    drawRectangle();
    if (HasFatalFailure()) return;
    const size_t from = app.mark();
    ASSERT_FALSE(saveDrawing(app).empty());

    EXPECT_TRUE(XDisplay::waitUntil([&] { return confirmationShown(); }, 3))
        << "no confirmation at the foot of the screen after the save; there: "
        << x.pixel(x.width() / 2, confirmationRow()) << "; the program printed:\n" << app.transcript(from);
    EXPECT_TRUE(XDisplay::waitUntil([&] { return confirmationGone(); }, 8))
        << "the confirmation stays: " << x.pixel(x.width() / 2, confirmationRow());
    // It went by itself: the drawing and its overlay are as they were.
    EXPECT_EQ(x.pixel(kLeft, 500), kInk);
    EXPECT_TRUE(toolbarShown());
    EXPECT_EQ(lastOverlayLine(app), kShownLine);
    EXPECT_FALSE(app.findLine("Glimmerdock: could not confirm the save", 0, Match::Prefix, from));
}

TEST_F(Drawing, ControlShiftC_PutsTheInkedCropOnTheClipboardAndHides)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    drawRectangle();
    if (HasFatalFailure()) return;

    BellWatcher bell;
    size_t from = app.mark();
    xdotool({"key", "ctrl+shift+c"});
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from));
    EXPECT_TRUE(XDisplay::waitUntil([&] { return !x.mappedWindowOf(app.pid()); }, 3)) << "the panel is still mapped";

    const auto png = clipboard("image/png");
    ASSERT_TRUE(png) << "nothing offers image/png on the clipboard";
    const Image copied = images::decodeData(reinterpret_cast<const uint8_t*>(png->data()), png->size());
    ASSERT_TRUE(copied) << "the clipboard's image/png is not an image (" << png->size() << " bytes)";

    // The ink's box is the stroke's outer edge; the page adds the same margin on every side.
    const int inkWidth = kRight - kLeft + 2 * kHalfStroke, inkHeight = kBottom - kTop + 2 * kHalfStroke;
    const int margin = (copied.width() - inkWidth) / 2;
    ASSERT_GE(margin, 1) << "the crop is " << copied.width() << "x" << copied.height();
    ASSERT_LE(margin, 40);
    EXPECT_EQ(copied.width(), inkWidth + 2 * margin);
    EXPECT_EQ(copied.height(), inkHeight + 2 * margin) << "the crop is " << copied.width() << "x" << copied.height();
    EXPECT_EQ(compareWithInkOverPattern(copied, kLeft - kHalfStroke - margin, kTop - kHalfStroke - margin,
                                        TestPattern::colorAt),
              "");
    EXPECT_EQ(bell.rings(), 0) << "a copy that worked rang the bell";
}

TEST_F(Drawing, AltGOverAHeldScreenshot_DropsItsNoteAndDrawsOverIt)
{
    std::optional<TestPattern> pattern(std::in_place);
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    // Presses before the page is ready wait for it; one more while the first is held is
    // refused, so pressing again until the dialog shows is safe.
    auto start = Clock::now();
    while (!noteDialogShown() && secondsSince(start) < 20) {
        xdotool({"key", "alt+shift+s"});
        XDisplay::waitUntil([&] { return noteDialogShown(); }, 1.5);
    }
    ASSERT_TRUE(noteDialogShown()) << "no screenshot note; the program printed:\n" << app.transcript();
    EXPECT_FALSE(toolbarShown()) << "a screenshot's note shows no drawing tools";

    // The live screen changes; the held screenshot is what the drawing goes on.
    pattern.reset();
    size_t from = app.mark();
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(XDisplay::waitUntil([&] { return toolbarShown() && !noteDialogShown(); }, 5))
        << "Alt-G did not turn the screenshot into a drawing board; the program printed:\n" << app.transcript(from);
    EXPECT_EQ(x.pixel(dialogPaddingX(), dialogRow()), TestPattern::colorAt(dialogPaddingX(), dialogRow()))
        << "the screenshot is not on show";
    EXPECT_EQ(app.count(kHiddenLine, Match::Exact, from), 0u);

    drawRectangle();
    if (HasFatalFailure()) return;
    const std::string key = saveDrawing(app);
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(key.rfind("Drawing ", 0), 0u) << key;
    const Image saved = images::decodeFile(home.defaultLibrary() + "/" + key);
    ASSERT_TRUE(saved);
    EXPECT_EQ(compareWithInkOverPattern(saved, 0, 0, TestPattern::colorAt), "");
    // The screenshot's note was dropped, not saved.
    EXPECT_EQ(libraryImages(), std::vector<std::string>{key});
    EXPECT_EQ(app.count("Glimmerdock: saved ", Match::Prefix), 1u) << app.transcript();
}

TEST_F(Drawing, EarlierSessionChosenOnTheBoard_ShowsItsStill)
{
    std::optional<TestPattern> first(std::in_place);
    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    drawRectangle();
    if (HasFatalFailure()) return;
    size_t from = app.mark();
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from));

    // The session with ink is kept in the history, with its still on disk.
    const std::string stills = home.supportFolder() + "/stills";
    std::string still;
    ASSERT_TRUE(XDisplay::waitUntil([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(stills, ec))
            if (e.path().extension() == ".heic" && images::decodeFile(e.path().string())) still = e.path().string();
        return !still.empty();
    }, 10)) << "no still was written to " << stills << "; the program printed:\n" << app.transcript();
    EXPECT_NE(readFile(home.supportFolder() + "/history.json").find(fs::path(still).stem().string()), std::string::npos);

    first.reset();
    TestPattern second(shiftedPattern);
    from = app.mark();
    xdotool({"mousemove", "700", "500"});
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(app.waitForLine(kShownLine, 5, Match::Exact, from));
    ASSERT_TRUE(XDisplay::waitUntil([&] { return x.pixel(96, 800) == shiftedPattern(96, 800); }, 3));

    // O opens the list of earlier sessions at the right; the newest comes first.
    xdotool({"key", "o"});
    ASSERT_TRUE(XDisplay::waitUntil([&] { return historyPanelShown(); }, 3)) << "no history panel after O";
    xdotool({"mousemove", std::to_string(x.width() - 135), "150", "click", "1"});

    // Tile centres clear of the toolbar, the board's banner and the session's own ink. The
    // still went through HEIC, so colours are near, not equal.
    auto near = [](RGB a, RGB b) { return std::abs(a.r - b.r) <= 16 && std::abs(a.g - b.g) <= 16 && std::abs(a.b - b.b) <= 16; };
    auto faults = [&] {
        std::ostringstream out;
        for (int ty = 2; ty < x.height() / 64; ++ty)
            for (int tx = 0; tx < x.width() / 64; ++tx) {
                const int px = tx * 64 + 32, py = ty * 64 + 32;
                if (nearStroke(px, py, 8)) continue;
                const RGB got = x.pixel(px, py);
                if (!near(got, TestPattern::colorAt(px, py)))
                    out << "at " << px << "," << py << ": " << got << " instead of " << TestPattern::colorAt(px, py) << "\n";
            }
        return out.str();
    };
    EXPECT_TRUE(XDisplay::waitUntil([&] { return faults().empty(); }, 5))
        << "the frozen view does not show the first session's still:\n" << faults().substr(0, 600)
        << "the program printed:\n" << app.transcript(from);
    // The first session's ink is drawn over its still again.
    EXPECT_EQ(x.pixel(kLeft, 500), kInk);
}

// The pixelated area, and a line of "text" inside it: thin black bars on pale yellow, the
// rest the tiles. The area starts off the tile grid, so that some cells straddle two tiles
// and others lie in one; the note dialog's probe at (760, 330) is in one of the latter.
constexpr int kPixLeft = 404, kPixTop = 300, kPixRight = 900, kPixBottom = 700, kCell = 12;
constexpr int kTextTop = 350, kTextBottom = 420;
const RGB kPaper{250, 240, 180};
RGB textPattern(int x, int y)
{
    if (x >= kPixLeft + 40 && x < kPixRight - 40 && y >= kTextTop && y < kTextBottom)
        return x % 5 < 2 ? RGB{0, 0, 0} : kPaper;
    return TestPattern::colorAt(x, y);
}

// Faults of the pixelated area in `image`, whose pixel (0, 0) is root pixel (x0, y0): any
// pixel of the text left, and cells lying in one tile without that tile's colour (the
// average of one colour), which would mean the page never had the still's pixels.
std::string pixelateFaults(const Image& image, int x0, int y0)
{
    const std::vector<uint8_t> rgba = images::rgbaPixels(image);
    const int w = image.width(), h = image.height();
    if (rgba.size() != size_t(w) * size_t(h) * 4) return "no pixels";
    auto at = [&](int x, int y) { return pixelOf(rgba, w, x - x0, y - y0); };
    std::ostringstream out;
    int textLeft = 0, cellsChecked = 0, cellFaults = 0;
    for (int y = std::max(kPixTop, y0); y < std::min(kPixBottom, y0 + h); ++y)
        for (int x = std::max(kPixLeft, x0); x < std::min(kPixRight, x0 + w); ++x) {
            const RGB got = at(x, y);
            if (got == RGB{0, 0, 0} || got == kPaper) ++textLeft;
        }
    if (textLeft) out << textLeft << " pixels of the text are left\n";
    for (int cy = kPixTop; cy + kCell <= kPixBottom; cy += kCell)
        for (int cx = kPixLeft; cx + kCell <= kPixRight; cx += kCell) {
            const bool oneTile = cx / 64 == (cx + kCell - 1) / 64 && cy / 64 == (cy + kCell - 1) / 64;
            const bool nearText = cy + kCell > kTextTop && cy < kTextBottom;
            if (!oneTile || nearText) continue;
            ++cellsChecked;
            const RGB got = at(cx + kCell / 2, cy + kCell / 2), want = TestPattern::colorAt(cx, cy);
            if (!(got == want) && cellFaults++ < 5)
                out << "cell at " << cx << "," << cy << ": " << got << " instead of its tile's " << want << "\n";
        }
    if (cellsChecked < 100) out << "only " << cellsChecked << " cells checked\n";
    if (cellFaults > 5) out << "(" << cellFaults - 5 << " more cells)\n";
    return out.str();
}

TEST_F(Drawing, Pixelate_LeavesNoPixelOfTheTextSavedOrCopied)
{
    TestPattern pattern(textPattern);
    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    xdotool({"key", "k"});
    xdotool({"mousemove", std::to_string(kPixLeft), std::to_string(kPixTop), "mousedown", "1"});
    xdotool({"mousemove", "650", "500"});
    xdotool({"mousemove", std::to_string(kPixRight), std::to_string(kPixBottom)});
    xdotool({"mouseup", "1"});
    // The area is covered at once (in grey); the cells take the still's colours once the page
    // has it, and over the text they are neither its black, its paper nor the cover.
    const int probeX = kPixLeft + 60, probeY = (kTextTop + kTextBottom) / 2;
    auto pixelated = [&] {
        const RGB c = x.pixel(probeX, probeY);
        return !(c == RGB{0, 0, 0}) && !(c == kPaper) && !(c == RGB{128, 128, 128});
    };
    ASSERT_TRUE(XDisplay::waitUntil(pixelated, 5))
        << "the text is not pixelated from the still on screen: " << x.pixel(probeX, probeY)
        << "; the program printed:\n" << app.transcript();

    const std::string key = saveDrawing(app);
    ASSERT_FALSE(key.empty());
    const Image saved = images::decodeFile(home.defaultLibrary() + "/" + key);
    ASSERT_TRUE(saved);
    EXPECT_EQ(pixelateFaults(saved, 0, 0), "");

    size_t from = app.mark();
    xdotool({"key", "ctrl+shift+c"});
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from));
    const auto png = clipboard("image/png");
    ASSERT_TRUE(png) << "nothing offers image/png on the clipboard";
    const Image copied = images::decodeData(reinterpret_cast<const uint8_t*>(png->data()), png->size());
    ASSERT_TRUE(copied);
    // The copy is the area plus the page's margin on every side.
    const int margin = (copied.width() - (kPixRight - kPixLeft)) / 2;
    ASSERT_GE(margin, 1);
    EXPECT_EQ(copied.height(), kPixBottom - kPixTop + 2 * margin);
    EXPECT_EQ(pixelateFaults(copied, kPixLeft - margin, kPixTop - margin), "");
}

// The wheel over the overlay steps the stroke width, as a mouse wheel's buttons reach it
// through the X server.
TEST_F(Drawing, Wheel_StepsTheWidthOfTheNextStroke)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    xdotool({"mousemove", "700", "500", "click", "4", "click", "4"});
    drawRectangle();
    if (HasFatalFailure()) return;
    EXPECT_EQ(leftSideWidth(), 6) << "two steps up from 4 px";

    xdotool({"key", "ctrl+z"});
    ASSERT_TRUE(XDisplay::waitUntil([&] { return leftSideWidth() == 0; }, 3)) << "the rectangle was not undone";
    xdotool({"mousemove", "700", "500", "click", "5", "click", "5", "click", "5", "click", "5"});
    drawRectangle();
    if (HasFatalFailure()) return;
    EXPECT_EQ(leftSideWidth(), 2) << "four steps down from 6 px";
}

// Keys typed in a burst and a drag at once: the engine hands the page its keys one at a time,
// and the drag must still begin with what all of them chose (a rectangle, as wide as it goes).
TEST_F(Drawing, KeysTypedInABurstThenADragAtOnce_TheDragHasWhatTheyChose)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    std::vector<std::string> burst{"key", "--delay", "0"};
    for (const char* tool : {"p", "l", "a", "e", "h", "p"}) burst.push_back(tool);
    for (int i = 0; i < 24; ++i) burst.push_back("bracketright");
    burst.push_back("r");
    xdotool(burst);
    drawRectangle(kInk, /*chooseTool=*/false);
    if (HasFatalFailure()) return;
    EXPECT_EQ(leftSideWidth(), 32) << "the widest stroke";
    EXPECT_FALSE(app.findLine("Glimmerdock: the overlay page did not take its keys", 0, Match::Prefix)) << app.transcript();
}

// Keys the page leaves alone are given back to GTK by the engine once the page has had them:
// those typed just behind the Escape that hides the overlay come back after the window has
// gone. The next showing still has its first key (here R, for the rectangle drawn).
TEST_F(Drawing, KeysLeftOnTheirWayAtAHide_TheNextShowingHasItsFirstKey)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    size_t from = app.mark();
    xdotool({"key", "--delay", "0", "Escape", "shift", "shift", "shift", "F12", "F12"});
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from));
    waitQuiet(app);
    from = app.mark();
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(app.waitForLine(kShownLine, 5, Match::Exact, from));
    drawRectangle();
}

// Any colour is chosen inside the overlay: typed after # and drawn with, while the overlay
// stays up with the keyboard (a window of its own for the choice would end the showing).
TEST_F(Drawing, AnyColourTyped_DrawsInItAndTheOverlayStays)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    const size_t from = app.mark();
    xdotool({"key", "numbersign"});
    xdotool({"type", "--delay", "20", "7a00c3"});
    xdotool({"key", "Return"});
    const RGB purple{0x7a, 0x00, 0xc3};
    drawRectangle(purple);
    if (HasFatalFailure()) return;
    EXPECT_EQ(leftSideWidth(purple), 4);
    EXPECT_EQ(app.count(kHiddenLine, Match::Exact, from), 0u) << app.transcript(from);
    const auto panel = x.mappedWindowOf(app.pid());
    ASSERT_TRUE(panel) << "the panel is not mapped";
    EXPECT_EQ(x.focus(), panel->id) << "the overlay lost the keyboard";
}

// Ctrl+A out of habit selects nothing: a pen stroke after it is ink all along, where a drag
// that starts on a selection would carry the selected text off after its first steps.
TEST_F(Drawing, ControlA_ThePenStrokeAfterItIsWhole)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    xdotool({"key", "ctrl+a"});
    // Pressed and held a moment before moving, as a hand does: the engine drags a selection
    // only from a press that was held still for a while.
    xdotool({"mousemove", "300", "600", "mousedown", "1", "sleep", "0.3"});
    for (int px = 350; px <= 900; px += 50) xdotool({"mousemove", std::to_string(px), "600", "sleep", "0.03"});
    // Every tenth pixel of the row, looked at while the button is still down: the stroke
    // follows the pointer (the release would join its end to the pointer with a straight line).
    auto gaps = [&] {
        std::ostringstream out;
        for (int px = 310; px <= 890; px += 10)
            if (!(x.pixel(px, 600) == kInk)) out << " " << px;
        return out.str();
    };
    EXPECT_TRUE(XDisplay::waitUntil([&] { return gaps().empty(); }, 3)) << "no ink on row 600 at x =" << gaps();
    xdotool({"mouseup", "1"});
}

// The web processes the program started, by their process id.
std::set<pid_t> webProcessesOf(pid_t program)
{
    std::set<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::string stat;
        try {  // a process may end between the listing and the read
            std::ifstream in(entry.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::exception&) {
            continue;
        }
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        const pid_t parent = std::atoi(stat.c_str() + close + 4);
        if (parent == program && stat.compare(open + 1, close - open - 1, "WebKitWebProces") == 0) found.insert(pid);
    }
    return found;
}

// How many screens of the page's pixels the program holds: WebKit hands each frame over in a
// shared-memory buffer, which the program maps (read-only) for as long as it may paint it.
int pageFramesHeldBy(pid_t program, size_t screenBytes)
{
    std::ifstream maps("/proc/" + std::to_string(program) + "/maps");
    int held = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        if (line.find("memfd:WebKitSharedMemory") == std::string::npos) continue;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && to - from >= screenBytes) ++held;
    }
    return held;
}

// A while after a hide the page is started afresh in a new process, which gives back what
// the showings left in the old one; the next showing has the keyboard, the tools as the user
// left them, and draws.
TEST_F(Drawing, PageStartedAfreshWhileHidden_ToolsAsLeftAndItDraws)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    chooseBlueAndDrawARectangle();
    if (HasFatalFailure()) return;
    const std::set<pid_t> before = webProcessesOf(app.pid());
    ASSERT_EQ(before.size(), 1u);
    const size_t screenBytes = size_t(x.width()) * size_t(x.height()) * 4;
    // Here (software GL, no GPU) frames arrive in shared memory, so one is held while shown.
    ASSERT_GE(pageFramesHeldBy(app.pid(), screenBytes), 1) << "no frame of the page found while it is shown";

    size_t from = app.mark();
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from));
    ASSERT_TRUE(app.waitForLine(kPageReleasedLine, 40, Match::Exact, from));
    std::set<pid_t> after;
    EXPECT_TRUE(XDisplay::waitUntil([&] {
        after = webProcessesOf(app.pid());
        return after.size() == 1 && after != before;
    }, 10)) << "the page's process was not replaced";
    // The old process's last frame goes with it: nothing to paint from it, and a screen of
    // memory given back.
    EXPECT_TRUE(XDisplay::waitUntil([&] { return pageFramesHeldBy(app.pid(), screenBytes) == 0; }, 5))
        << "the program still holds " << pageFramesHeldBy(app.pid(), screenBytes) << " frame(s) of the ended page";

    altGDrawsABlueRectangle(app);
}

// Unused for some minutes after that, the page's process is ended and nothing of it stays in
// the program; the next Alt-G starts it again with the tools as the user left them.
TEST_F(Drawing, PageUnusedForMinutes_EndedThenAltGStartsItWithTheToolsLeft)
{
    TestPattern pattern;
    Program::Options options;
    options.maxLifetime = 480;
    Program app(home, options);
    ASSERT_TRUE(showOverlayOnceReady(app));
    chooseBlueAndDrawARectangle();
    if (HasFatalFailure()) return;
    size_t from = app.mark();
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from));
    ASSERT_TRUE(app.waitForLine(kPageReleasedLine, 40, Match::Exact, from));
    ASSERT_TRUE(app.waitForLine(kPageAsleepLine, 330, Match::Exact, from)) << app.transcript(from);
    EXPECT_TRUE(XDisplay::waitUntil([&] { return webProcessesOf(app.pid()).empty(); }, 10))
        << "the page's process is still there";
    const size_t screenBytes = size_t(x.width()) * size_t(x.height()) * 4;
    EXPECT_EQ(pageFramesHeldBy(app.pid(), screenBytes), 0);

    altGDrawsABlueRectangle(app);
}

// A stand-in for the low-memory-monitor service (org.freedesktop.LowMemoryMonitor, on the
// system bus in a real session) on a bus of its own, which the program is pointed at as its
// system bus. It sends the service's one signal when asked.
class LowMemoryMonitorStandIn {
public:
    explicit LowMemoryMonitorStandIn(const std::string& folder) : socket_(folder + "/system_bus_socket")
    {
        address_ = "unix:path=" + socket_;
        daemon_ = detail::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                                nullptr, -1, -1);
        for (int i = 0; i < 100 && !std::filesystem::exists(socket_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus_) {
            ADD_FAILURE() << "no private bus: " << (error ? error->message : "?");
            if (error) g_error_free(error);
            return;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.LowMemoryMonitor", 0u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << "the stand-in could not take its name: " << (error ? error->message : "?");
            if (error) g_error_free(error);
            return;
        }
        g_variant_unref(reply);
    }
    ~LowMemoryMonitorStandIn()
    {
        if (bus_) g_object_unref(bus_);
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }
    void warn(unsigned char level)
    {
        if (!bus_) return;
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/LowMemoryMonitor",
                                      "org.freedesktop.LowMemoryMonitor", "LowMemoryWarning",
                                      g_variant_new("(y)", level), nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    std::string socket_, address_;
    pid_t daemon_ = -1;
    GDBusConnection* bus_ = nullptr;
};

// The desktop says memory runs low: the page, hidden a moment ago with what its showing
// left, has its process ended at once, and the next Alt-G starts it again and draws.
TEST_F(Drawing, LowMemoryWarningWhileHidden_PageEndedAtOnceAndAltGDrawsAfter)
{
    TestPattern pattern;
    LowMemoryMonitorStandIn monitor(home.path());
    Program::Options options;
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = monitor.address();
    Program app(home, options);
    ASSERT_TRUE(showOverlayOnceReady(app));
    chooseBlueAndDrawARectangle();
    if (HasFatalFailure()) return;
    size_t from = app.mark();
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from));
    ASSERT_TRUE(XDisplay::waitUntil([&] { return !x.mappedWindowOf(app.pid()); }, 5));

    // The program may not watch the service yet when the first warning goes out.
    const std::string ended = "Glimmerdock: the system is low on memory (level 50); the hidden overlay page was "
                              "ended to give back its memory";
    bool heard = false;
    for (int i = 0; i < 20 && !heard; ++i) {
        monitor.warn(50);
        heard = app.findLine(ended, 0.5, Match::Exact, from).has_value();
    }
    ASSERT_TRUE(heard) << app.transcript(from);
    EXPECT_FALSE(app.findLine(kPageReleasedLine, 0, Match::Exact, from)) << "the timer came first";
    EXPECT_TRUE(XDisplay::waitUntil([&] { return webProcessesOf(app.pid()).empty(); }, 10))
        << "the page's process is still there";

    altGDrawsABlueRectangle(app);
}

// A key the page leaves alone, a click and R while the page is still busy with that key: the
// engine gives the key back to GTK once the page has answered, and takes the next key to reach
// the web view for the one it gave back. R, typed after the click, must not be taken for it:
// the drag after it draws a rectangle.
TEST_F(Drawing, KeyThePageLeavesAloneThenAClickAndR_TheDragDrawsARectangle)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    const std::set<pid_t> web = webProcessesOf(app.pid());
    ASSERT_EQ(web.size(), 1u);
    // The page stopped, so that F12 is still on its way when the click and R come.
    ASSERT_EQ(kill(*web.begin(), SIGSTOP), 0);
    xdotool({"key", "F12", "mousemove", "1500", "900", "click", "1", "key", "r"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // for the program to read them
    ASSERT_EQ(kill(*web.begin(), SIGCONT), 0);
    drawRectangle(kInk, /*chooseTool=*/false);
}

// A page whose process dies under a showing (a crash, the system's memory killer) takes the
// overlay down with it instead of leaving a dead panel over the screen, and the next Alt-G
// finds a new page.
TEST_F(Drawing, PageProcessKilledWhileShown_HidesAndTheNextAltGDraws)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    const std::set<pid_t> web = webProcessesOf(app.pid());
    ASSERT_EQ(web.size(), 1u);
    size_t from = app.mark();
    ASSERT_EQ(kill(*web.begin(), SIGKILL), 0);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: the overlay page's web process ended (it crashed)", 10, Match::Exact, from));
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from));
    EXPECT_FALSE(x.mappedWindowOf(app.pid())) << "a panel without its page is still on screen";

    EXPECT_TRUE(showOverlayOnceReady(app)) << app.transcript(from);
    drawRectangle();
}

TEST_F(Drawing, ControlShiftCWithoutInk_RingsTheBellAndStaysShown)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    BellWatcher bell;
    size_t from = app.mark();
    xdotool({"key", "ctrl+shift+c"});
    EXPECT_TRUE(XDisplay::waitUntil([&] { return bell.rings() >= 1; }, 3)) << "no bell for a copy with nothing drawn";
    waitQuiet(app, 0.5);
    EXPECT_EQ(bell.rings(), 1);
    EXPECT_EQ(app.count(kHiddenLine, Match::Exact, from), 0u) << "the overlay hid after a refused copy";
    EXPECT_TRUE(x.mappedWindowOf(app.pid()));
    EXPECT_FALSE(clipboard("image/png", 2)) << "a refused copy put an image on the clipboard";

    // The same key copies once there is ink, without a bell.
    drawRectangle();
    if (HasFatalFailure()) return;
    from = app.mark();
    xdotool({"key", "ctrl+shift+c"});
    EXPECT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from));
    EXPECT_EQ(bell.rings(), 1);
}

}  // namespace
}  // namespace gd::desktop
