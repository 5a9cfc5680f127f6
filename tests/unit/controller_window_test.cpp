// The panel and its page, the key equivalents, and the frozen view.

#include "fakes/ControllerHarness.h"

namespace gd::test {
namespace {

// The tests change controller fields directly and then call one method or post one page message,
// so a failure points at that step. Every test calls makeController() itself, because some must
// first change the history file, the screen list or the capture fake.
class WindowTest : public ControllerHarness {};

TEST_F(WindowTest, CreateWindow_LoadsPageWithHistoryScriptAndHandlers)
{
    // The file has to exist before makeController(), because its text is expected in the script
    // installed while the window is created.
    writeFile(historyFile(), "[{\"s\":1}]\n");
    makeController();

    EXPECT_EQ(panel().frame(), defaultScreen().frame);
    EXPECT_EQ(app->webView, &web());
    EXPECT_EQ(app->frozenView, &frozen());
    EXPECT_TRUE(frozen().isHidden());
    ASSERT_EQ(web().userScripts.size(), 1u);
    // The history text is spliced in unchanged, so the file's final newline stands just before the
    // semicolon.
    EXPECT_EQ(web().userScripts[0], "window.__MW_HISTORY = [{\"s\":1}]\n;");
    EXPECT_EQ(web().loadedPath, overlayPagePath());
    EXPECT_EQ(web().readAccess, bundlePath + "/Resources");
    EXPECT_TRUE(web().handler);
    EXPECT_TRUE(panel().keyHandler);
    EXPECT_TRUE(app->window->copyAnnotations);
    EXPECT_FALSE(logs.contains("Glimmerdock: overlay.html missing from bundle"));
}

TEST_F(WindowTest, CreateWindow_NoMainScreenGivesZeroFrame)
{
    // The list is emptied before the controller exists, since the panel takes its frame at
    // creation. The page must load even with a zero frame.
    fake.screens.list.clear();
    makeController();
    EXPECT_EQ(panel().frame(), Rect{});
    EXPECT_EQ(web().loadedPath, overlayPagePath());
}

TEST_F(WindowTest, CreateWindow_MissingPageLogsAndLoadsNothing)
{
    setOverlayPagePresent(false);
    makeController();
    EXPECT_TRUE(logs.contains("Glimmerdock: overlay.html missing from bundle"));
    EXPECT_TRUE(web().loadedPath.empty());
    ASSERT_NE(app->window, nullptr);
    EXPECT_EQ(web().userScripts.size(), 1u) << "the panel is complete even without a page";
}

constexpr uint64_t kCmd = modifier::kCommand;
constexpr uint64_t kShift = modifier::kShift;

// One key event and what it must cause. The flags, chars and repeat go into the event, while
// editing sets the window's state beforehand. An empty chars stands for an event that carries no
// characters at all.
struct KeyCase {
    const char* what;
    uint64_t flags;
    std::optional<std::string> chars;
    bool repeat;
    bool editing;
    bool handled;
    int terminations;
    int copies;
    std::vector<std::string> editingCommands;
};

TEST_F(WindowTest, KeyEquivalents_Table)
{
    // Modifiers must match a row exactly, but letter case does not matter: "V" pastes and both "c"
    // and "C" copy with Shift. Caps Lock therefore defeats even the quit key. Flag bits below 16
    // are masked off first: 0x100 is bit 8, so kCmd | 0x100 with "q" still quits. A repeated copy
    // key returns true without copying, which keeps it from being passed on. The labels write Ctrl
    // for kCommand and Super for kControl.
    const KeyCase cases[] = {
        {"Ctrl-Q quits", kCmd, "q", false, false, true, 1, 0, {}},
        {"Ctrl-Q quits while editing", kCmd, "q", false, true, true, 1, 0, {}},
        {"Ctrl-Shift-Q is no row", kCmd | kShift, "Q", false, false, false, 0, 0, {}},
        {"Ctrl-Shift-C copies", kCmd | kShift, "C", false, false, true, 0, 1, {}},
        {"Ctrl-Shift-C copies while editing", kCmd | kShift, "c", false, true, true, 0, 1, {}},
        {"Ctrl-Shift-C repeat is swallowed", kCmd | kShift, "C", true, false, true, 0, 0, {}},
        {"Caps Lock: no row applies", kCmd | kShift | modifier::kCapsLock, "C", false, true, false, 0, 0, {}},
        {"Caps Lock with Ctrl-Q", kCmd | modifier::kCapsLock, "q", false, false, false, 0, 0, {}},
        {"Ctrl-Alt-C goes to the window", kCmd | modifier::kOption, "c", false, true, false, 0, 0, {}},
        {"Ctrl-C without editing goes to the window", kCmd, "c", false, false, false, 0, 0, {}},
        {"Ctrl-C while editing copies text", kCmd, "c", false, true, true, 0, 0, {"copy:"}},
        {"Ctrl-X", kCmd, "x", false, true, true, 0, 0, {"cut:"}},
        {"Ctrl-V", kCmd, "V", false, true, true, 0, 0, {"paste:"}},
        {"Ctrl-A", kCmd, "a", false, true, true, 0, 0, {"selectAll:"}},
        {"Ctrl-Z", kCmd, "z", false, true, true, 0, 0, {"undo:"}},
        {"Ctrl-Shift-Z", kCmd | kShift, "Z", false, true, true, 0, 0, {"redo:"}},
        {"Ctrl-Shift-X is no editing key", kCmd | kShift, "x", false, true, false, 0, 0, {}},
        {"Ctrl-B while editing falls through", kCmd, "b", false, true, false, 0, 0, {}},
        {"no characters", kCmd, std::nullopt, false, true, false, 0, 0, {}},
        {"plain q", 0, "q", false, false, false, 0, 0, {}},
        {"Super (Control) is another modifier", kCmd | modifier::kControl, "q", false, false, false, 0, 0, {}},
        {"bits below 16 are ignored", kCmd | 0x100, "q", false, false, true, 1, 0, {}},
    };
    makeController();
    int copies = 0;
    // Replaces the callback installed by makeController(), so presses are counted without needing
    // a page or a still. It has to come after makeController(), which creates the window.
    app->window->copyAnnotations = [&] { ++copies; };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // One controller serves the whole table, so the counters start again for each row.
        // Otherwise the second quit row would read 2 instead of 1.
        fake.desktop.terminations = 0;
        copies = 0;
        web().editingCommands.clear();
        app->window->isEditingText = c.editing;
        KeyEvent event{c.flags, c.chars, c.repeat};
        // Through the panel's handler, as the platform delivers keys.
        EXPECT_EQ(panel().keyHandler(event), c.handled);
        EXPECT_EQ(fake.desktop.terminations, c.terminations);
        EXPECT_EQ(copies, c.copies);
        EXPECT_EQ(web().editingCommands, c.editingCommands);
    }
}

TEST_F(WindowTest, KeyEquivalents_EditingRefusedFallsThroughAndCopyWithoutCallbackIsHandled)
{
    makeController();
    app->window->isEditingText = true;
    // The page is still sent "copy:", but its refusal makes the key count as unhandled, so the
    // result follows the page's answer and not merely the match in the table.
    web().acceptsEditing = false;
    EXPECT_FALSE(app->window->performKeyEquivalent(KeyEvent{kCmd, "c", false}));
    EXPECT_EQ(web().editingCommands, std::vector<std::string>{"copy:"});

    // A matching copy key is consumed even when nobody listens, so it does not fall through to the
    // text being edited.
    app->window->copyAnnotations = nullptr;
    EXPECT_TRUE(app->window->performKeyEquivalent(KeyEvent{kCmd | kShift, "c", false}));
}

TEST_F(WindowTest, Callbacks_DoNotKeepControllerAlive)
{
    makeController();
    app->registerHotKeys();
    // Both callbacks are copied out first, because app is null after the reset and they could not
    // be reached through it.
    auto copy = app->window->copyAnnotations;
    auto press = fake.hotKeys.handler;
    std::weak_ptr<AppDelegate> weak = app;
    app.reset();
    // Checked before the callbacks are called: with the test's own reference gone, only a strong
    // capture in one of the two copies could still keep the controller alive.
    EXPECT_TRUE(weak.expired()) << "a callback holds the controller strongly";
    copy();            // must do nothing now
    press(0x4D4B5752, 1);
    // Runs whatever the two calls may have queued, so that a delayed beep would be counted too.
    runMain();
    EXPECT_EQ(fake.desktop.beeps, 0);
}

// Width and height are pixels of the image; container and expected are in points.
struct FrameCase {
    int width, height;
    std::string shot;  // gives shownScale
    Size container;
    Rect expected;
};

TEST_F(WindowTest, FrozenView_FramePinsTopLeftAtPointSize)
{
    const std::string id = "0A1B2C3D-0000-4000-8000-00000000ABCD";
    // The size is pixels divided by scale, and y is container height minus image height, because y
    // grows upwards. For 1000 x 500 at @2x that gives 500 x 250 and y = 900 - 250 = 650. The @3x
    // row writes 200.0 / 3 because integer division would give 66 and miss the fraction.
    const FrameCase cases[] = {
        {2880, 1800, id + "@2x", {1440, 900}, {{0, 0}, {1440, 900}}},
        {1000, 500, id + "@2x", {1440, 900}, {{0, 650}, {500, 250}}},
        {1920, 1080, id + "@1x", {1920, 1080}, {{0, 0}, {1920, 1080}}},
        {300, 200, id + "@3x", {1920, 1080}, {{0, 1080 - 200.0 / 3}, {100, 200.0 / 3}}},
        {64, 32, "", {100, 100}, {{0, 68}, {64, 32}}},  // no name: scale 1
    };
    makeController();
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.shot + " " + std::to_string(c.width));
        // The panel's frame is the container the view is pinned in, so it is set before
        // updateFrozenView() computes the position.
        panel().frame_ = Rect{{0, 0}, c.container};
        app->shown = image(c.width, c.height);
        app->shownShot = c.shot;
        app->showsSnapshot = true;
        app->updateFrozenView();
        EXPECT_EQ(frozen().frame(), c.expected);
        EXPECT_TRUE(frozen().contents == app->shown);
        EXPECT_FALSE(frozen().isHidden());
    }
}

TEST_F(WindowTest, FrozenView_CaptureOnlyUsesCaptureScale)
{
    makeController();
    panel().frame_ = Rect{{0, 0}, {1440, 900}};
    app->captureOnly = true;
    app->captureScale = 2;
    app->shown = image(1000, 500);
    // With no name the scale would fall back to 1 and give 1000 x 500 at y = 400. The expected 500
    // x 250 at y = 650 can come only from captureScale.
    app->shownShot = "";
    app->updateFrozenView();
    EXPECT_EQ(frozen().frame(), (Rect{{0, 650}, {500, 250}}));
}

TEST_F(WindowTest, FrozenView_SwitchOffOrNoImageHidesAndClears)
{
    makeController();
    app->shown = image(10, 10);
    app->updateFrozenView();
    // Hiding must leave the geometry alone, so the frame is remembered here and compared after the
    // switch goes off.
    Rect frame = frozen().frame();
    app->showsSnapshot = false;
    app->updateFrozenView();
    EXPECT_TRUE(frozen().isHidden());
    EXPECT_FALSE(frozen().contents);
    EXPECT_EQ(frozen().frame(), frame);

    // The switch is on again, so the missing image alone has to hide the view.
    app->showsSnapshot = true;
    app->shown = Image{};
    app->updateFrozenView();
    EXPECT_TRUE(frozen().isHidden());
}

TEST_F(WindowTest, FrozenView_WithoutSuperviewKeepsFrameButGetsContents)
{
    makeController();
    frozen().superview = false;
    // Without a superview there is no container height to pin against. These odd values would be
    // overwritten if a frame were computed anyway.
    frozen().frame_ = Rect{{1, 2}, {3, 4}};
    app->shown = image(10, 10);
    app->updateFrozenView();
    EXPECT_EQ(frozen().frame(), (Rect{{1, 2}, {3, 4}}));
    EXPECT_TRUE(frozen().contents == app->shown);
    EXPECT_FALSE(frozen().isHidden());
}

TEST_F(WindowTest, ClearSnapshot_ResetsFrozenState)
{
    makeController();
    app->snapshot = image(4, 4);
    app->shown = app->snapshot;
    app->sessionShot = "A";
    app->shownShot = "A";
    app->boardShot = "B";
    // The fields are moved away from their cleared values first, so that a reset which skips one
    // of them shows up below.
    app->sessionShotWanted = app->sessionShotSaved = app->isCapturing = true;
    app->showsSnapshot = false;
    app->updateFrozenView();
    int64_t before = app->showCount;
    app->clearSnapshot();
    EXPECT_EQ(app->showCount, before + 1);
    EXPECT_FALSE(app->snapshot);
    EXPECT_FALSE(app->shown);
    EXPECT_FALSE(app->boardShot);
    EXPECT_TRUE(app->sessionShot.empty());
    EXPECT_TRUE(app->shownShot.empty());
    EXPECT_FALSE(app->sessionShotWanted || app->sessionShotSaved || app->isCapturing);
    // Clearing turns the switch back on, so the next still will be visible. The view is hidden all
    // the same, because there is no image to show.
    EXPECT_TRUE(app->showsSnapshot);
    EXPECT_TRUE(frozen().isHidden());
}

TEST_F(WindowTest, ToggleSnapshot_WithImageFlipsSwitch)
{
    makeController();
    pageReady();
    app->shown = image(10, 10);
    post({{"type", "background"}});
    EXPECT_FALSE(app->showsSnapshot);
    EXPECT_TRUE(frozen().isHidden());
    post({{"type", "background"}});
    EXPECT_TRUE(app->showsSnapshot);
    EXPECT_FALSE(frozen().isHidden());
}

TEST_F(WindowTest, ToggleSnapshot_NoImageCapturesThenShowsThenHides)
{
    makeController();
    pageReady();
    app->isShown = true;
    // The capture needs to know which display to take, and the request below must name the one the
    // panel is on.
    panel().onScreen = defaultScreen();
    app->showsSnapshot = false;
    post({{"type", "background"}});
    EXPECT_TRUE(app->showsSnapshot);
    ASSERT_EQ(fake.capture.requests.size(), 1u);
    EXPECT_EQ(fake.capture.requests.front().displayID, "TEST-1");
    // The fake only finishes the request. The image reaches the controller when the main queue
    // runs.
    fake.capture.complete(image(1920, 1080));
    runMain();
    EXPECT_TRUE(app->shown);
    EXPECT_FALSE(frozen().isHidden());
    // An image is held now, so the message hides it and the next one brings it back.
    post({{"type", "background"}});
    EXPECT_TRUE(frozen().isHidden());
    post({{"type", "background"}});
    EXPECT_FALSE(frozen().isHidden());
}

TEST_F(WindowTest, ToggleSnapshot_NoImageOffScreenJustFlips)
{
    makeController();
    // The switch starts on, so one toggle turns it off. With the overlay not shown, no capture may
    // be requested.
    app->toggleSnapshot();
    EXPECT_FALSE(app->showsSnapshot);
    EXPECT_TRUE(fake.capture.requests.empty());
}

TEST_F(WindowTest, ToggleSnapshot_WithoutAccessAsksAndChangesNothing)
{
    fake.capture.access = false;
    makeController();
    app->shown = image(10, 10);
    app->toggleSnapshot();
    // Missing access stops the toggle before the switch is touched, even though an image is
    // already held and could simply be hidden.
    EXPECT_TRUE(app->showsSnapshot);
    EXPECT_EQ(fake.capture.accessRequests, 1);
}

TEST_F(WindowTest, ToggleSnapshot_UnsupportedDoesNothing)
{
    fake.capture.supported = false;
    makeController();
    app->shown = image(10, 10);
    app->toggleSnapshot();
    EXPECT_TRUE(app->showsSnapshot);
    // Lack of support ends the toggle early, without asking the user for access.
    EXPECT_EQ(fake.capture.accessRequests, 0);
}

}  // namespace
}  // namespace gd::test
