// The two hot keys moved in the settings file, on the real X server: the chosen key works and
// the built-in one is free again; a value that is not a usable key leaves the built-in one in
// place with a line saying so.

#include "desktop/DesktopHarness.h"

namespace gd::desktop {
namespace {

// Presses `keys` until the overlay comes up (the page may not be ready at the first press).
bool showsOn(Program& app, const std::string& keys, double timeout)
{
    auto start = Clock::now();
    while (secondsSince(start) < timeout) {
        size_t from = app.mark();
        xdotool({"key", keys});
        app.findLine("Glimmerdock: ", 1.5, Match::Prefix, from);
        waitQuiet(app);
        if (lastOverlayLine(app) == kShownLine) return true;
        if (app.hasExited()) break;
    }
    return false;
}

class HotKeySettings : public ::testing::Test {
protected:
    static void SetUpTestSuite() { XSetErrorHandler(desktop::tolerateVanishedWindows); }
    void SetUp() override
    {
        ASSERT_TRUE(x) << "no display: run through tests/desktop/session";
        focusRoot();
    }
    XDisplay x;
    Home home;
};

TEST_F(HotKeySettings, ChosenKeys_ReplaceTheBuiltInOnes)
{
    home.writeDefaults({{"toggleHotKey", "<Control><Alt>d"}, {"captureHotKey", "<Super>F9"},
                        {"didShowStartNotice", "true"}});
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    EXPECT_EQ(app.count("Glimmerdock: could not register ", Match::Prefix), 0u) << app.transcript();

    // Alt-G is no longer ours: give the page every chance to be ready, then press it.
    ASSERT_TRUE(showsOn(app, "ctrl+alt+d", 20)) << "the chosen key never showed the overlay:\n" << app.transcript();
    size_t from = app.mark();
    xdotool({"key", "ctrl+alt+d"});
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from));
    waitQuiet(app);
    from = app.mark();
    xdotool({"key", "alt+g"});
    waitQuiet(app, 1.0);
    EXPECT_EQ(app.count("Glimmerdock: shown", Match::Prefix, from), 0u) << "Alt-G still shows the overlay";

    // The capture key takes a screenshot: its dialog comes up over the frozen screen.
    xdotool({"key", "super+F9"});
    EXPECT_TRUE(XDisplay::waitUntil([&] { return x.mappedWindowOf(app.pid()).has_value(); }, 5))
        << "Super-F9 brought nothing up:\n" << app.transcript(from);
}

TEST_F(HotKeySettings, UnusableValue_KeepsTheBuiltInKeyAndSaysSo)
{
    home.writeDefaults({{"toggleHotKey", "Alt+G please"}, {"didShowStartNotice", "true"}});
    Program app(home);
    ASSERT_TRUE(app.waitForLine(
        "Glimmerdock: cannot use the hot key \"Alt+G please\" of toggleHotKey; keeping the built-in one", 15));
    EXPECT_TRUE(showOverlayOnceReady(app, 20));
}

}  // namespace
}  // namespace gd::desktop
