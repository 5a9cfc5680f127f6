// The real program on a headless sway, natively on Wayland (no XWayland in the session): it
// starts, a compositor binding's launch with a URL shows the overlay with the keyboard, keys
// reach it, a pen stroke changes what is on the output, any colour is chosen and drawn with
// inside the overlay, and the overlay goes on the output the compositor has focused. Pixels
// are read back with grim, input comes from sway's own seat commands and the virtual keyboard
// helper.
// Run with: tests/desktop/session-sway ctest --test-dir build -L wayland

#include "desktop/DesktopHarness.h"
#include "platform/Image.h"
#include "wayland/InputDevice.h"
#include "wayland/OutputShot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace gd::desktop {
namespace {

namespace fs = std::filesystem;

Shot grim(const std::string& output)
{
    Shot shot;
    const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/gd-grim.ppm";
    CommandResult r = run({"grim", "-t", "ppm", "-o", output, path});
    if (!r.ok()) {
        ADD_FAILURE() << "grim -o " << output << " failed: " << r.err;
        return shot;
    }
    std::optional<Shot> read = readPPM(path);
    if (!read) ADD_FAILURE() << "grim wrote no PPM picture";
    return read.value_or(Shot{});
}

// The output's picture once at least `minimum` pixels of the rectangle differ from `before`
// (the compositor shows a new frame a moment after the client commits it), or the last one.
Shot waitForChange(const std::string& output, const Shot& before, int x, int y, int w, int h, int minimum)
{
    Shot shot;
    // Up to about half a minute: a loaded machine's software renderer can take seconds to paint
    // a whole page the first time.
    for (int attempt = 0; attempt < 100; ++attempt) {
        shot = grim(output);
        if (shot.width != before.width || shot.differences(before, x, y, w, h) >= minimum) break;
        usleep(100000);
    }
    return shot;
}

// The output's picture once two in a row are the same: the page animates its showing in.
Shot settled(const std::string& output)
{
    Shot last = grim(output);
    for (int attempt = 0; attempt < 30; ++attempt) {
        usleep(100000);
        Shot next = grim(output);
        if (next.width == last.width && next.differences(last, 0, 0, last.width, last.height) == 0) return next;
        last = std::move(next);
    }
    return last;
}

bool swaymsg(const std::vector<std::string>& command)
{
    std::vector<std::string> argv{"swaymsg"};
    argv.insert(argv.end(), command.begin(), command.end());
    CommandResult r = run(argv);
    if (!r.ok()) ADD_FAILURE() << describe(argv) << " failed: " << r.out << r.err;
    return r.ok();
}

// Input goes through the helpers of tests/wayland (Device): without a device on the seat from
// before the overlay maps, no key or click reaches a layer surface.
// The pointer helper's moves are absolute over the whole layout of active outputs (other
// tests in the session may leave a second output on): "move X Y W H" for a point of HEADLESS-1,
// which sits at the layout's origin.
std::string pointerAt(int x, int y)
{
    CommandResult r = run({"swaymsg", "-r", "-t", "get_outputs"});
    int width = 0, height = 0;
    nlohmann::json outputs = nlohmann::json::parse(r.out, nullptr, false);
    if (outputs.is_array())
        for (const auto& o : outputs) {
            if (!o.value("active", false)) continue;
            const auto& rect = o["rect"];
            width = std::max(width, rect.value("x", 0) + rect.value("width", 0));
            height = std::max(height, rect.value("y", 0) + rect.value("height", 0));
        }
    if (width <= 0 || height <= 0) ADD_FAILURE() << "sway names no active output: " << r.out;
    return "move " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) + " " +
           std::to_string(height);
}

class Overlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("GD_BUNDLE")) setenv("GD_BUNDLE", GD_BUNDLE_PATH, 1);
        if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("SWAYSOCK"))
            GTEST_SKIP() << "needs a sway session: tests/desktop/session-sway ctest --test-dir build -L wayland";
        swaymsg({"focus", "output", "HEADLESS-1"});
    }

    // A launch as a compositor binding makes it: the running copy takes the URL, this one ends.
    void launch(const std::string& url)
    {
        auto start = Clock::now();
        CommandResult r = run({bundlePath() + "/bin/glimmerdock", url}, 10);
        EXPECT_TRUE(r.ok()) << url << ": " << r.status << " " << r.err;
        EXPECT_LT(secondsSince(start), 5) << "the launch waited for something";
    }

    // The overlay brought up by the draw URL, with the keyboard and its toolbar on HEADLESS-1
    // (keys and the pointer are for the page only from then on): the output's picture then.
    // `mark` is moved to the launch.
    Shot showByURL(Program& app, size_t& mark) { return showByURL(app, mark, grim("HEADLESS-1")); }
    // The same over `desktop`, the output's picture before (settled, after a change of it).
    Shot showByURL(Program& app, size_t& mark, const Shot& desktop)
    {
        mark = app.mark();
        launch("glimmerdock://draw");
        EXPECT_TRUE(app.waitForLine("Glimmerdock: shown (key window: true)", 15, Match::Exact, mark))
            << app.transcript(mark);
        return waitForChange("HEADLESS-1", desktop, desktop.width / 2 - 200, 0, 400, 60, 1000);
    }

    // A pen drag along row `y` from x 600 to 900, the pointer brought onto the surface first.
    static void dragAlongRow(Device& pointer, int y)
    {
        EXPECT_EQ(pointer.send(pointerAt(590, y)), "ok");
        EXPECT_EQ(pointer.send(pointerAt(600, y)), "ok");
        EXPECT_EQ(pointer.send("press"), "ok");
        for (int x = 610; x <= 900; x += 10) EXPECT_EQ(pointer.send(pointerAt(x, y)), "ok");
        EXPECT_EQ(pointer.send("release"), "ok");
    }

    // A pen drag down column `x` from y 600 to 800, the pointer brought onto the surface first.
    static void dragDownColumn(Device& pointer, int x)
    {
        EXPECT_EQ(pointer.send(pointerAt(x - 10, 600)), "ok");
        EXPECT_EQ(pointer.send(pointerAt(x, 600)), "ok");
        EXPECT_EQ(pointer.send("press"), "ok");
        for (int y = 610; y <= 800; y += 10) EXPECT_EQ(pointer.send(pointerAt(x, y)), "ok");
        EXPECT_EQ(pointer.send("release"), "ok");
    }

    // Pixels of `colour` in the rectangle of HEADLESS-1's picture, once there are `minimum` of
    // them or a few seconds have gone: keys and pointer reach the page by separate ways.
    static int countOf(RGB colour, int x0, int y0, int w, int h, int minimum)
    {
        int n = 0;
        for (int attempt = 0; attempt < 50 && n < minimum; ++attempt) {
            if (attempt) usleep(100000);
            const Shot shot = grim("HEADLESS-1");
            n = 0;
            for (int y = y0; y < y0 + h; ++y)
                for (int x = x0; x < x0 + w; ++x) n += shot.at(x, y) == colour;
        }
        return n;
    }

    Home home;
};

TEST_F(Overlay, Start_NativelyWithTheBindingLine)
{
    Program app(home, Program::Options{.environment = {{"DISPLAY", ""}}});
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    EXPECT_TRUE(app.waitForLine("Glimmerdock: this desktop offers no global shortcuts; bind the keys in the compositor "
                                "instead, for sway: bindsym Mod1+g exec glimmerdock glimmerdock://draw and "
                                "bindsym Mod1+Shift+s exec glimmerdock glimmerdock://capture"));
    EXPECT_TRUE(app.waitForLine("Glimmerdock: could not register ⌥G (status -2)"));
    EXPECT_TRUE(app.waitForLine("Glimmerdock: could not register ⌥⇧S (status -2)"));
    EXPECT_EQ(app.count("starting on X11", Match::Contains), 0u);
}

TEST_F(Overlay, DrawURL_ShownWithTheKeyboardAndEscapeHides)
{
    Device keyboard(GD_VIRTUAL_KEYBOARD);
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    const Shot before = grim("HEADLESS-1");
    ASSERT_GT(before.width, 0);

    size_t mark = app.mark();
    launch("glimmerdock://draw");
    ASSERT_TRUE(app.waitForLine("Glimmerdock: shown (key window: true)", 10, Match::Exact, mark));
    // The toolbar, centred at the top of the output, covers what was there.
    const Shot shown = waitForChange("HEADLESS-1", before, before.width / 2 - 200, 0, 400, 60, 1000);
    EXPECT_GT(shown.differences(before, before.width / 2 - 200, 0, 400, 60), 1000) << "no toolbar on the output";

    // The key reaches the overlay only if it holds the keyboard.
    mark = app.mark();
    EXPECT_EQ(keyboard.send("key Escape"), "ok");
    ASSERT_TRUE(app.waitForLine("Glimmerdock: hidden", 10, Match::Exact, mark));
    const Shot after = grim("HEADLESS-1");
    EXPECT_EQ(after.differences(before, 0, 0, before.width, before.height), 0) << "the overlay left pixels behind";
}

TEST_F(Overlay, DrawURL_TogglesAndOtherCommandsAct)
{
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    size_t mark = app.mark();
    launch("glimmerdock://draw");
    ASSERT_TRUE(app.waitForLine("Glimmerdock: shown", 10, Match::Prefix, mark));
    mark = app.mark();
    launch("glimmerdock://draw");
    ASSERT_TRUE(app.waitForLine("Glimmerdock: hidden", 10, Match::Exact, mark));
    // A command we do not have is turned away by the running copy, not by a second one.
    mark = app.mark();
    launch("glimmerdock://nosuchcommand");
    EXPECT_TRUE(app.waitForLine("glimmerdock://nosuchcommand", 10, Match::Contains, mark));
    EXPECT_EQ(app.count("Glimmerdock: started", Match::Prefix), 1u);
}

TEST_F(Overlay, PenStroke_ChangesThePixelsUnderIt)
{
    Device pointer(GD_VIRTUAL_POINTER);
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    size_t mark = 0;
    const Shot before = showByURL(app, mark);
    // The pen is the page's first tool.
    dragAlongRow(pointer, 500);

    const Shot after = waitForChange("HEADLESS-1", before, 620, 490, 260, 20, 500);
    EXPECT_GT(after.differences(before, 620, 490, 260, 20), 500) << "the stroke left no ink";
    EXPECT_LT(after.differences(before, 620, 700, 260, 20), 10) << "ink where no stroke went";
}

// Any colour is chosen inside the overlay: # and a typed code, then a stroke in it, with the
// overlay still up and keyed (a window of its own for the choice would open beneath the
// overlay's layer and take the keyboard).
TEST_F(Overlay, AnyColourTyped_StrokeInItAndTheOverlayStays)
{
    Device keyboard(GD_VIRTUAL_KEYBOARD);
    Device pointer(GD_VIRTUAL_POINTER);
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    size_t mark = 0;
    const Shot before = showByURL(app, mark);
    if (HasFailure()) return;

    const RGB purple{0x7a, 0x00, 0xc3};
    EXPECT_EQ(keyboard.send("key Shift_L+3"), "ok");  // #
    EXPECT_EQ(keyboard.send("type 7a00c3"), "ok");
    EXPECT_EQ(keyboard.send("key Return"), "ok");
    // The toolbar's button for any colour shows the one chosen.
    EXPECT_GE(countOf(purple, before.width / 2 - 500, 0, 1000, 60, 20), 20) << "the toolbar never showed the colour";

    dragAlongRow(pointer, 500);
    EXPECT_GE(countOf(purple, 620, 500, 260, 1, 250), 250) << "the stroke is not in the colour; the program said:\n"
                                                          << app.transcript(mark);
    EXPECT_EQ(app.count("Glimmerdock: hidden", Match::Exact, mark), 0u) << app.transcript(mark);
}

// Keys typed in a burst and a drag at once: the engine hands the page its keys one at a time,
// and the drag must still begin with what all of them chose (a rectangle, not the pen's line).
TEST_F(Overlay, KeysTypedInABurstThenADragAtOnce_TheDragHasWhatTheyChose)
{
    Device keyboard(GD_VIRTUAL_KEYBOARD);
    Device pointer(GD_VIRTUAL_POINTER);
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    size_t mark = 0;
    const Shot before = showByURL(app, mark);
    if (HasFailure()) return;
    EXPECT_EQ(pointer.send(pointerAt(590, 500)), "ok");

    EXPECT_EQ(keyboard.send("type phlaep"), "ok");
    for (int i = 0; i < 24; ++i) EXPECT_EQ(keyboard.send("key bracketright"), "ok");
    EXPECT_EQ(keyboard.send("key r"), "ok");
    EXPECT_EQ(pointer.send(pointerAt(600, 500)), "ok");
    EXPECT_EQ(pointer.send("press"), "ok");
    for (int k = 1; k <= 30; ++k) EXPECT_EQ(pointer.send(pointerAt(600 + 10 * k, 500 + 7 * k)), "ok");
    EXPECT_EQ(pointer.send("release"), "ok");

    // The rectangle's left side is ink from top to bottom; the diagonal the drag took is not.
    const Shot after = waitForChange("HEADLESS-1", before, 580, 560, 40, 80, 1000);
    EXPECT_GT(after.differences(before, 580, 560, 40, 80), 1000) << "no wide left side of a rectangle; the program said:\n"
                                                                 << app.transcript(mark);
    EXPECT_LT(after.differences(before, 740, 590, 20, 20), 10) << "ink along the drag's diagonal";
    EXPECT_FALSE(app.findLine("Glimmerdock: the overlay page did not take its keys", 0, Match::Prefix, mark));
}

// A while after a hide the page is started afresh (its old process gives back what the
// showings left), and left unused for minutes more its process is ended; the next showing
// starts it again, has the keyboard and draws in the colour last chosen.
TEST_F(Overlay, PageStartedAfreshThenEndedWhileHidden_NextShowingDrawsInTheColourLeft)
{
    Device keyboard(GD_VIRTUAL_KEYBOARD);
    Device pointer(GD_VIRTUAL_POINTER);
    Program::Options options;
    options.maxLifetime = 480;
    Program app(home, options);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    size_t mark = 0;
    showByURL(app, mark);
    if (HasFailure()) return;
    EXPECT_EQ(keyboard.send("type 5"), "ok");  // colour 5, blue
    usleep(300000);
    mark = app.mark();
    EXPECT_EQ(keyboard.send("key Escape"), "ok");
    ASSERT_TRUE(app.waitForLine("Glimmerdock: hidden", 5, Match::Exact, mark)) << app.transcript(mark);
    ASSERT_TRUE(app.waitForLine(kPageReleasedLine, 40, Match::Exact, mark)) << app.transcript(mark);
    ASSERT_TRUE(app.waitForLine(kPageAsleepLine, 330, Match::Exact, mark)) << app.transcript(mark);

    showByURL(app, mark);
    if (HasFailure()) return;
    const RGB blue{0x0a, 0x84, 0xff};
    dragAlongRow(pointer, 500);
    EXPECT_GE(countOf(blue, 620, 500, 260, 1, 250), 250) << "the stroke is not in the colour chosen before; the program said:\n"
                                                        << app.transcript(mark);
    mark = app.mark();
    EXPECT_EQ(keyboard.send("key Escape"), "ok");
    EXPECT_TRUE(app.waitForLine("Glimmerdock: hidden", 5, Match::Exact, mark)) << "the keys do not reach the fresh page";
}

// Ctrl-Shift-C puts the drawn area on the Wayland clipboard, where another program (wl-paste,
// through data-control) reads it as PNG while we run.
TEST_F(Overlay, CopyAnnotations_OnTheWaylandClipboard)
{
    Device keyboard(GD_VIRTUAL_KEYBOARD);
    Device pointer(GD_VIRTUAL_POINTER);
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    size_t mark = 0;
    const Shot before = showByURL(app, mark);
    dragDownColumn(pointer, 700);
    const Shot inked = waitForChange("HEADLESS-1", before, 690, 620, 20, 170, 300);
    ASSERT_GE(inked.differences(before, 690, 620, 20, 170), 300) << "the stroke left no ink to copy";

    EXPECT_EQ(keyboard.send("key Control_L+Shift_L+c"), "ok");
    std::optional<std::string> png;
    for (int attempt = 0; attempt < 30 && !png; ++attempt) {
        CommandResult r = run({"wl-paste", "--no-newline", "--type", "image/png"}, 5);
        if (r.ok() && r.out.size() > 8) png = r.out;
        else usleep(100000);
    }
    ASSERT_TRUE(png.has_value()) << "nothing on the clipboard; the program said:\n" << app.transcript();
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    CommandResult types = run({"wl-paste", "--list-types"}, 5);
    EXPECT_NE(types.out.find("image/png"), std::string::npos) << types.out;
}

// Alt-Shift-S's URL with the overlay hidden: the note dialog comes up over the frozen output,
// and what lands in the library is the output's pixels exactly as grim reads them.
TEST_F(Overlay, CaptureURL_ScreenshotEqualsGrim)
{
    // A picture with detail on the output, so that any shift or scaling shows.
    const std::string pattern = home.path() + "/pattern.png";
    ASSERT_TRUE(run({"convert", "-size", "1920x1080", "gradient:#ff2000-#0040ff", "(", "-size", "1920x1080",
                     "pattern:checkerboard", ")", "-compose", "multiply", "-composite", pattern})
                    .ok());
    ASSERT_TRUE(swaymsg({"output", "HEADLESS-1", "bg", pattern, "fill"}));
    struct Plain {
        ~Plain() { run({"swaymsg", "output", "HEADLESS-1", "bg", "#202020", "solid_color"}); }
    } plain;
    home.writeDefaults({{"libraryPath", home.path() + "/Lib"}});
    Device keyboard(GD_VIRTUAL_KEYBOARD);
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    const Shot before = grim("HEADLESS-1");

    launch("glimmerdock://capture");
    // The dialog is up once the output shows something else.
    waitForChange("HEADLESS-1", before, 0, 0, before.width, before.height, 2000);
    EXPECT_EQ(keyboard.send("type board"), "ok");
    size_t mark = app.mark();
    EXPECT_EQ(keyboard.send("key Control_L+Return"), "ok");
    std::optional<std::string> saved = app.findLine("Glimmerdock: saved ", 10, Match::Prefix, mark);
    ASSERT_TRUE(saved) << "nothing saved; the program printed:\n" << app.transcript();
    const std::string key = saved->substr(std::strlen("Glimmerdock: saved "));
    Image png = images::decodeFile(home.path() + "/Lib/" + key);
    ASSERT_TRUE(png) << key << " is not an image";
    ASSERT_EQ(png.width(), before.width);
    ASSERT_EQ(png.height(), before.height);
    EXPECT_EQ(before.differences(png), 0) << "the screenshot is not the output's pixels";
}

// A drawing saved from its dialog (the capture binding while drawing, as Alt-Shift-S): the
// overlay stays, and for a moment the foot of the output says so over the drawing.
TEST_F(Overlay, DrawingSaved_ConfirmedAtTheFootForAMoment)
{
    // A light desktop, so the dark confirmation shows in every pixel it covers.
    ASSERT_TRUE(swaymsg({"output", "HEADLESS-1", "bg", "#d8d8d0", "solid_color"}));
    struct Plain {
        ~Plain() { run({"swaymsg", "output", "HEADLESS-1", "bg", "#202020", "solid_color"}); }
    } plain;
    home.writeDefaults({{"libraryPath", home.path() + "/Lib"}});
    Device keyboard(GD_VIRTUAL_KEYBOARD);
    Device pointer(GD_VIRTUAL_POINTER);
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    const Shot desktop = settled("HEADLESS-1");
    size_t mark = 0;
    const Shot before = showByURL(app, mark, desktop);
    dragDownColumn(pointer, 700);
    const Shot inked = waitForChange("HEADLESS-1", before, 690, 620, 20, 170, 300);
    ASSERT_GE(inked.differences(before, 690, 620, 20, 170), 300) << "the stroke left no ink";

    launch("glimmerdock://capture");
    // The note dialog, centred from a fifth of the way down, covers the desktop there.
    waitForChange("HEADLESS-1", inked, inked.width / 2 - 150, inked.height / 4, 300, 100, 20000);
    mark = app.mark();
    EXPECT_EQ(keyboard.send("key Control_L+Return"), "ok");
    ASSERT_TRUE(app.findLine("Glimmerdock: saved Drawing ", 10, Match::Prefix, mark))
        << "nothing saved; the program printed:\n" << app.transcript(mark);

    // Centred, 48 points above the foot: the panel's middle 200 by 30 pixels.
    const int x = inked.width / 2 - 100, y = inked.height - 48 - 40, w = 200, h = 30;
    EXPECT_EQ(inked.differences(desktop, x, y, w, h), 0) << "something at the foot before the save";
    const Shot confirmed = waitForChange("HEADLESS-1", inked, x, y, w, h, w * h / 2);
    EXPECT_GE(confirmed.differences(inked, x, y, w, h), w * h / 2) << "no confirmation at the foot of the output";

    Shot later = confirmed;
    for (int attempt = 0; attempt < 100 && later.differences(inked, x, y, w, h) > 0; ++attempt) {
        usleep(100000);
        later = grim("HEADLESS-1");
    }
    EXPECT_EQ(later.differences(inked, x, y, w, h), 0) << "the confirmation stays";
    EXPECT_GE(later.differences(before, 690, 620, 20, 170), 300) << "the drawing is still there";
    EXPECT_EQ(app.count("Glimmerdock: hidden"), 0u) << "the overlay stays up";
}

// The overlay shows the output as it was when it came up, not as it is now: a desktop that
// changes under it stays frozen, on WebKit's accelerated path and on its software path alike.
TEST_F(Overlay, FrozenPicture_StaysWhileTheDesktopChanges)
{
    const std::string pattern = home.path() + "/pattern.png";
    ASSERT_TRUE(run({"convert", "-size", "1920x1080", "gradient:#ff2000-#0040ff", "(", "-size", "1920x1080",
                     "pattern:checkerboard", ")", "-compose", "multiply", "-composite", pattern})
                    .ok());
    struct Plain {
        ~Plain() { run({"swaymsg", "output", "HEADLESS-1", "bg", "#202020", "solid_color"}); }
    } plain;
    const struct {
        const char* path;
        std::map<std::string, std::string> environment;  // how a user forces WebKit's software path
    } cases[] = {
        {"accelerated", {}},
        {"no DMA-BUF renderer", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
        {"no compositing", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(swaymsg({"output", "HEADLESS-1", "bg", pattern, "fill"}));
        Program app(home, Program::Options{.environment = c.environment});
        ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
        const Shot desktop = grim("HEADLESS-1");
        size_t mark = app.mark();
        launch("glimmerdock://draw");
        ASSERT_TRUE(app.waitForLine("Glimmerdock: shown", 10, Match::Prefix, mark));
        // The background under the overlay changes; the overlay must not show it.
        ASSERT_TRUE(swaymsg({"output", "HEADLESS-1", "bg", "#00ff00", "solid_color"}));
        usleep(300000);
        const Shot shown = settled("HEADLESS-1");
        // Below the toolbar the page is transparent: there the frozen picture is all there is.
        EXPECT_LT(shown.differences(desktop, 0, 200, desktop.width, desktop.height - 200), desktop.width * 4)
            << "the live desktop shows through where the frozen picture belongs";
        app.stop();
    }
}

// Two outputs side by side, the second at scale 2: the overlay goes where the compositor's
// focus is, and covers that output whole, at its own pixel density.
TEST_F(Overlay, TwoOutputs_OnTheFocusedOneAtItsScale)
{
    CommandResult outputs = run({"swaymsg", "-t", "get_outputs"});
    if (outputs.out.find("HEADLESS-2") == std::string::npos) swaymsg({"create_output"});
    ASSERT_TRUE(swaymsg({"output", "HEADLESS-2", "enable", "mode", "1920x1080", "scale", "2", "position", "1920", "0"}));
    struct Disable {
        ~Disable() { run({"swaymsg", "output", "HEADLESS-2", "disable"}); }
    } disable;

    // Detail on both outputs, so that a frozen picture drawn at the wrong density shows.
    const std::string pattern = home.path() + "/pattern.png";
    ASSERT_TRUE(run({"convert", "-size", "1920x1080", "gradient:#ff2000-#0040ff", "(", "-size", "1920x1080",
                     "pattern:checkerboard", ")", "-compose", "multiply", "-composite", pattern})
                    .ok());
    for (const char* output : {"HEADLESS-1", "HEADLESS-2"}) ASSERT_TRUE(swaymsg({"output", output, "bg", pattern, "fill"}));
    struct Plain {
        ~Plain() { run({"swaymsg", "output", "HEADLESS-1", "bg", "#202020", "solid_color"}); }
    } plain;

    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    for (const char* focused : {"HEADLESS-2", "HEADLESS-1"}) {
        SCOPED_TRACE(focused);
        const char* other = std::string(focused) == "HEADLESS-1" ? "HEADLESS-2" : "HEADLESS-1";
        swaymsg({"focus", "output", focused});
        const Shot focusedBefore = grim(focused), otherBefore = grim(other);
        size_t mark = app.mark();
        launch("glimmerdock://draw");
        ASSERT_TRUE(app.waitForLine("Glimmerdock: shown", 10, Match::Prefix, mark));
        const int w = focusedBefore.width;
        // The toolbar sits at the top; on a narrow output (960 points at scale 2) it wraps onto
        // two rows, so the top 400 pixels are the toolbar's and the frozen picture is below.
        const int below = 400;
        waitForChange(focused, focusedBefore, 0, 0, w, below, 1000);
        // On a loaded machine the frozen picture can reach its full density a few frames after
        // the page first paints, and the toolbar can come a frame after the picture; what
        // counts is what the output shows once it has settled with both.
        auto done = [&](const Shot& s) {
            return s.differences(focusedBefore, 0, below, w, focusedBefore.height - below) < w &&
                   s.differences(focusedBefore, 0, 0, w, below) > 1000;
        };
        Shot focusedShown = settled(focused);
        for (int attempt = 0; attempt < 40 && !done(focusedShown); ++attempt) {
            usleep(250000);
            focusedShown = settled(focused);
        }
        const Shot otherShown = grim(other);
        EXPECT_EQ(focusedShown.width, 1920) << "every output is read at its full pixel size";
        EXPECT_GT(focusedShown.differences(focusedBefore, 0, 0, w, below), 1000) << "no toolbar there";
        EXPECT_EQ(otherShown.differences(otherBefore, 0, 0, otherShown.width, otherShown.height), 0)
            << "the overlay showed on the other output";
        // Below the toolbar the frozen picture is all that shows: pixel for pixel the output's.
        EXPECT_LT(focusedShown.differences(focusedBefore, 0, below, w, focusedBefore.height - below), w)
            << "the frozen picture is not the output's pixels at its scale";
        mark = app.mark();
        launch("glimmerdock://draw");
        ASSERT_TRUE(app.waitForLine("Glimmerdock: hidden", 10, Match::Exact, mark));
    }
}


// The library view on Wayland: a word of a screenshot's recognised text brings it up, Alt+C
// puts it on the Wayland clipboard (set after the decode, while the overlay still holds the
// keyboard), and Enter opens it in the edit dialog.
class LibraryViewOnWayland : public Overlay {
protected:
    static constexpr RGB kFound{40, 170, 90};
    void SetUp() override
    {
        Overlay::SetUp();
        if (IsSkipped()) return;
        const std::string library = home.defaultLibrary();
        fs::create_directories(library + "/Receipts");
        std::vector<uint8_t> rgb(size_t(400) * 250 * 3);
        for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = kFound.r, rgb[i + 1] = kFound.g, rgb[i + 2] = kFound.b;
        ASSERT_TRUE(images::writePNG(images::fromPixels(400, 250, PixelFormat::RGB8, rgb.data()),
                                     library + "/Receipts/Screenshot 1.png"));
        nlohmann::json items = {{"Receipts/Screenshot 1.png", {{"text", "Café Müller\nTOTAL 12,50"}, {"createdAt", 2000}}}};
        std::ofstream(library + "/.glimmerdock.json") << nlohmann::json{{"version", 1}, {"items", items}}.dump(2);
    }
    static size_t count(const Shot& shot, const RGB& color)
    {
        size_t n = 0;
        for (int y = 0; y < shot.height; ++y)
            for (int x = 0; x < shot.width; ++x) n += shot.at(x, y) == color;
        return n;
    }
    // Shows the overlay, opens the view and types `word`; true once the match's thumbnail is on
    // the output.
    bool searchFor(Program& app, Device& keyboard, const std::string& word)
    {
        if (!app.waitForLine("Glimmerdock: started", 20, Match::Prefix)) return false;
        const Shot desktop = grim("HEADLESS-1");
        size_t mark = app.mark();
        launch("glimmerdock://draw");
        if (!app.waitForLine("Glimmerdock: shown (key window: true)", 10, Match::Exact, mark)) return false;
        waitForChange("HEADLESS-1", desktop, desktop.width / 2 - 200, 0, 400, 60, 1000);
        EXPECT_EQ(keyboard.send("key slash"), "ok");
        EXPECT_EQ(keyboard.send("type " + word), "ok");
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (count(grim("HEADLESS-1"), kFound) > 1000) return true;
            usleep(100000);
        }
        return false;
    }
};

TEST_F(LibraryViewOnWayland, AltCCopiesTheFoundScreenshot)
{
    Device keyboard(GD_VIRTUAL_KEYBOARD);
    Program app(home);
    ASSERT_TRUE(searchFor(app, keyboard, "muller")) << "no result on the output; the program printed:\n"
                                                    << app.transcript();
    size_t mark = app.mark();
    EXPECT_EQ(keyboard.send("key Alt_L+c"), "ok");
    ASSERT_TRUE(app.waitForLine("Glimmerdock: copied Receipts/Screenshot 1.png", 10, Match::Exact, mark))
        << app.transcript();
    std::optional<std::string> png;
    for (int attempt = 0; attempt < 30 && !png; ++attempt) {
        CommandResult r = run({"wl-paste", "--no-newline", "--type", "image/png"}, 5);
        if (r.ok() && r.out.size() > 8) png = r.out;
        else usleep(100000);
    }
    ASSERT_TRUE(png.has_value()) << "nothing on the clipboard; the program said:\n" << app.transcript();
    Image copied = images::decodeData(reinterpret_cast<const uint8_t*>(png->data()), png->size());
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied.width(), 400);
    EXPECT_EQ(copied.height(), 250);
}

TEST_F(LibraryViewOnWayland, EnterEditsTheFoundScreenshot)
{
    Device keyboard(GD_VIRTUAL_KEYBOARD);
    Program app(home);
    ASSERT_TRUE(searchFor(app, keyboard, "total")) << app.transcript();
    size_t mark = app.mark();
    EXPECT_EQ(keyboard.send("key Return"), "ok");
    ASSERT_TRUE(app.waitForLine("Glimmerdock: hidden", 10, Match::Exact, mark)) << app.transcript();
    // The dialog is up over the file once the output shows it whole.
    bool over = false;
    for (int attempt = 0; attempt < 100 && !over; ++attempt) {
        over = count(grim("HEADLESS-1"), kFound) > 60000;
        if (!over) usleep(100000);
    }
    ASSERT_TRUE(over) << "the edit dialog never came up over the file; the program printed:\n" << app.transcript();
    EXPECT_EQ(keyboard.send("type found"), "ok");
    EXPECT_EQ(keyboard.send("key Control_L+Return"), "ok");
    ASSERT_TRUE(app.waitForLine("Glimmerdock: edited Receipts/Screenshot 1.png", 10, Match::Exact, mark))
        << app.transcript();
    nlohmann::json index = nlohmann::json::parse(std::ifstream(home.defaultLibrary() + "/.glimmerdock.json"), nullptr, false);
    EXPECT_EQ(index["items"]["Receipts/Screenshot 1.png"]["note"], "found");
}

}  // namespace
}  // namespace gd::desktop
