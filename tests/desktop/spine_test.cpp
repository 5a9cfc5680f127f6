// The program on a real X desktop: starting, the overlay on Alt-G over the monitor under the
// pointer, drawing on it, hiding it, the single-instance rule, and the hot keys' grabs.
// Plus the web view's script channel against real WebKit, where the JSON conventions live.

#include "desktop/DesktopHarness.h"

#include "platform/linux/gtk/DesktopGtk.h"
#include "platform/linux/gtk/WebViewGtk.h"

#include <gtk/gtk.h>

#include <X11/XKBlib.h>

namespace gd::desktop {
namespace {

// The tests match this line exactly, so a showing that reports anything but a true key window does
// not count as this one. Where any showing matters, they look for the prefix "Glimmerdock: shown"
// instead.
const std::string kShown = "Glimmerdock: shown (key window: true)";
const std::string kHidden = "Glimmerdock: hidden";

bool showOnceReady(Program& app, double timeout = 30)
{
    return showOverlayOnceReady(app, timeout);
}

// The predicate stores its last answer in `w`, so the caller gets the window found by the
// successful poll, or nothing once the timeout has passed. The geometry is a snapshot: ask again
// after anything that may move the window.
std::optional<WindowInfo> waitForMappedWindow(const XDisplay& x, pid_t pid, double timeout = 3)
{
    std::optional<WindowInfo> w;
    XDisplay::waitUntil([&] { return (w = x.mappedWindowOf(pid)).has_value(); }, timeout);
    return w;
}

// True as soon as one poll finds no mapped window. It does not show that the window stays away
// afterwards.
bool noMappedWindow(const XDisplay& x, pid_t pid, double timeout = 3)
{
    return XDisplay::waitUntil([&] { return !x.mappedWindowOf(pid); }, timeout);
}

// Pixels of a horizontal row of the screen that differ from the test pattern.
int differingFromPattern(const XDisplay& x, int x0, int x1, int y)
{
    // The range is half open: x0 = 300 and x1 = 900 read 600 pixels, columns 300 to 899. The
    // pattern is a function of screen coordinates, so index i is compared with the colour at x0 +
    // i.
    auto row = x.rootPixels(x0, y, x1 - x0, 1);
    int n = 0;
    for (int i = 0; i < int(row.size()); ++i) n += !(row[size_t(i)] == TestPattern::colorAt(x0 + i, y));
    return n;
}

// The display connection and the home outlive the locals of a test body, so the programs a test
// starts are destroyed before the home they run in.
class Spine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use
        // a display that did not open.
        ASSERT_TRUE(x) << "no display: run through tests/desktop/session";
        // Pointer and focus belong to the X server and outlast a test. The pointer decides which
        // monitor the overlay covers, so both are put in a known place first.
        run({"xdotool", "mousemove", "700", "500"});
        focusRoot();
    }

    XDisplay x;
    Home home;
};

TEST_F(Spine, AltG_ShowsFocusedOverlayOverTheMonitorAndHidesAgain)
{
    // Declared before the program, so the pattern is already on the screen when the overlay takes
    // its picture, and is still there when the program is destroyed.
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(showOnceReady(app));

    auto w = waitForMappedWindow(x, app.pid());
    ASSERT_TRUE(w) << "no mapped window of the program after \"shown\"";
    EXPECT_EQ(w->x, 0);
    EXPECT_EQ(w->y, 0);
    EXPECT_EQ(w->width, 1920);
    EXPECT_EQ(w->height, 1080);
    EXPECT_TRUE(w->overrideRedirect) << "the panel should stand above the window manager's windows";
    EXPECT_EQ(x.focus(), w->id) << "the overlay should hold the keyboard focus";

    // Transparent over a frozen picture of the same screen: the pattern still shows through.
    EXPECT_TRUE(XDisplay::waitUntil([&] { return differingFromPattern(x, 0, 1920, 700) == 0; }, 2))
        << differingFromPattern(x, 0, 1920, 700) << " pixels of row 700 differ from what lies under the overlay";

    // The mark is taken before the key is sent. Taken afterwards, it could lie behind a line the
    // program printed quickly, and the wait would miss it.
    size_t from = app.mark();
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(app.waitForLine(kHidden, 3, Match::Exact, from));
    EXPECT_TRUE(noMappedWindow(x, app.pid())) << "the panel is still mapped after \"hidden\"";
    // Counted after the window has gone, so a second toggle from the same key press would have had
    // time to show up.
    EXPECT_EQ(app.count("Glimmerdock: shown", Match::Prefix, from), 0u)
        << "Alt-G over the shown overlay must hide it, not hide and show again";
    EXPECT_FALSE(app.hasExited());
}

TEST_F(Spine, FrozenView_KeepsShowingTheScreenAsItWasOnAltG)
{
    // Held in an optional so that the pattern's window can be destroyed in the middle of the test
    // while the overlay stays up.
    std::optional<TestPattern> pattern(std::in_place);
    Program app(home);
    ASSERT_TRUE(showOnceReady(app));
    ASSERT_TRUE(waitForMappedWindow(x, app.pid()));
    // Give the capture time to arrive and be painted, then take away what it showed.
    ASSERT_TRUE(XDisplay::waitUntil([&] { return differingFromPattern(x, 0, 1920, 540) == 0; }, 2));
    // The pixel check above cannot tell a painted capture from the live pattern showing through a
    // transparent panel, since both look the same. This fixed pause covers the difference.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // From here on nothing but the frozen picture can still show the pattern. An overlay that
    // merely let the screen through would fail the rows below.
    pattern.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int y : {200, 333, 700, 1079}) {  // clear of the page's toolbar at the top
        SCOPED_TRACE("row " + std::to_string(y));
        EXPECT_EQ(differingFromPattern(x, 0, 1920, y), 0) << "the overlay does not show the frozen picture";
    }
    // Hidden, the overlay no longer shows it.
    size_t from = app.mark();
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(app.waitForLine(kHidden, 3, Match::Exact, from));
    // With the pattern gone and the overlay hidden, nearly the whole row must differ. The limit of
    // 1800 out of 1920 leaves room for 120 pixels that happen to have the pattern's colour.
    EXPECT_TRUE(XDisplay::waitUntil([&] { return differingFromPattern(x, 0, 1920, 333) > 1800; }, 2));
}

TEST_F(Spine, PenStroke_ChangesThePixelsUnderIt)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(showOnceReady(app));
    ASSERT_TRUE(waitForMappedWindow(x, app.pid()));
    const int y = 400;
    // Starting from zero differences in this row means that those counted after the stroke come
    // from the stroke.
    ASSERT_TRUE(XDisplay::waitUntil([&] { return differingFromPattern(x, 300, 900, y) == 0; }, 2))
        << "the overlay is not transparent before drawing";

    xdotool({"mousemove", "300", std::to_string(y), "mousedown", "1"});
    // The drag is made of 30 moves, 20 pixels apart from 320 to 900, so the page sees a path with
    // points along it and not one jump.
    for (int px = 320; px <= 900; px += 20) xdotool({"mousemove", std::to_string(px), std::to_string(y)});
    xdotool({"mouseup", "1"});

    // More than 400 of the 600 columns must change. That asks for a stroke along most of the path
    // while allowing for its ends and for pixels whose colour hardly moves.
    EXPECT_TRUE(XDisplay::waitUntil([&] { return differingFromPattern(x, 300, 900, y) > 400; }, 3))
        << "only " << differingFromPattern(x, 300, 900, y) << " of 600 pixels under the stroke changed";
    // Far from the stroke nothing changed.
    EXPECT_EQ(differingFromPattern(x, 300, 900, y + 200), 0);
}

TEST_F(Spine, SecondLaunch_ExitsAtOnceAndTheFirstKeepsRunning)
{
    Program first(home);
    // The second copy may start only after this line. Launched together, either of them could
    // become the first.
    ASSERT_TRUE(first.waitForLine("Glimmerdock: started version", 15, Match::Prefix));

    auto start = Clock::now();
    Program second(home);
    auto status = second.waitForExit(1.0);
    // Measured from before the launch, so it includes creating the process, which the one second
    // given to waitForExit does not.
    double took = secondsSince(start);
    ASSERT_TRUE(status.has_value()) << "the second copy was still running after 1 s; it printed:\n" << second.transcript();
    EXPECT_EQ(*status, 0);
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(second.count("Glimmerdock: started version", Match::Prefix), 0u)
        << "the second copy went through start-up:\n" << second.transcript();
    EXPECT_FALSE(x.mappedWindowOf(second.pid()));

    EXPECT_FALSE(first.hasExited());
    EXPECT_EQ(first.count("Glimmerdock: started version", Match::Prefix), 1u);
    // The first still answers its hot key, so its grabs and loop are intact.
    EXPECT_TRUE(showOnceReady(first));
}

TEST_F(Spine, PlainStart_DoesNotCountAsAReopen)
{
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    // A reopen would toggle the overlay as soon as the page is ready (well within this wait).
    EXPECT_FALSE(app.findLine("Glimmerdock: shown", 5, Match::Prefix)) << app.transcript();
    // Both checks are needed: the count below covers the whole output, so a showing that came
    // before this key press would make it two.
    ASSERT_TRUE(showOnceReady(app));
    EXPECT_EQ(app.count("Glimmerdock: shown", Match::Prefix), 1u) << app.transcript();
}

TEST_F(Spine, LaterPlainLaunches_ReachTheFirstAsReopen)
{
    Program first(home);
    ASSERT_TRUE(showOnceReady(first));
    size_t from = first.mark();
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(first.waitForLine(kHidden, 3, Match::Exact, from));
    // Each later launch toggles the overlay, which is hidden at this point: the first one must
    // show it and the second must hide it again.
    for (const std::string& expected : {kShown, kHidden}) {
        // Taken before the launch, because the running copy may answer before the later one has
        // exited.
        from = first.mark();
        Program again(home);
        ASSERT_TRUE(again.waitForExit(2)) << "the later launch kept running";
        EXPECT_TRUE(first.waitForLine(expected, 3, Match::Exact, from));
    }
}

// The URL text reaches the running copy exactly as it was given, in order.
TEST_F(Spine, UrlArguments_ReachTheRunningCopyUnchanged)
{
    // The texts would change if they were parsed and put together again: mixed case in the host, a
    // raw space beside %20, an escaped zero byte, a fragment, and a form without slashes.
    const std::vector<std::string> urls = {
        "glimmerdock://nonsense",
        "glimmerdock://NoSuch/p%20q?file=a b&x=%00#frag",
        "glimmerdock:opaque-form",
    };
    // The first-start notice is not what this test reads: its answer (a failure line on a bus
    // with no notification service) would land among the URL lines.
    home.writeDefaults({{"didShowStartNotice", "true"}});
    Program first(home, {urls[0]});
    ASSERT_TRUE(first.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    // A primary launched with a URL handles it after start-up.
    EXPECT_TRUE(first.waitForLine("Glimmerdock: unknown URL " + urls[0], 5));

    // Taken after the line for the first URL, so the comparison at the end sees what the second
    // launch caused and nothing earlier.
    size_t from = first.mark();
    // Options and plain words are not read, so they change nothing.
    Program second(home, {"--gapplication-service", urls[1], "plainword", urls[2]});
    auto status = second.waitForExit(2);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << second.transcript();
    // The last URL's line is the one to wait for. Once it is there, the one before it must be too
    // if the order was kept.
    ASSERT_TRUE(first.waitForLine("Glimmerdock: unknown URL " + urls[2], 5, Match::Exact, from));
    auto lines = first.lines();
    // The whole tail is compared, not searched, so an extra line for the option or the plain word
    // would fail the test as surely as a missing URL.
    std::vector<std::string> got(lines.begin() + long(from), lines.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Glimmerdock: unknown URL " + urls[1], "Glimmerdock: unknown URL " + urls[2]}));
}

TEST_F(Spine, TwoMonitors_OverlayCoversExactlyTheMonitorUnderThePointer)
{
    // The two halves meet at x = 960: the left monitor has columns 0 to 959 and the right one 960
    // to 1919. They are set up before the program starts, so it never sees the single wide
    // monitor.
    Monitors monitors({{"GD-L", 0, 0, 960, 1080}, {"GD-R", 960, 0, 960, 1080}});
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));

    struct Case {
        int pointerX, pointerY;
        int expectX;
    };
    // Right, then left, then the last column of the left monitor (the seam belongs to it).
    for (const Case& c : {Case{1400, 300, 960}, Case{100, 900, 0}, Case{959, 10, 0}}) {
        SCOPED_TRACE("pointer at " + std::to_string(c.pointerX) + "," + std::to_string(c.pointerY));
        run({"xdotool", "mousemove", std::to_string(c.pointerX), std::to_string(c.pointerY)});
        ASSERT_TRUE(showOnceReady(app));
        auto w = waitForMappedWindow(x, app.pid());
        ASSERT_TRUE(w);
        EXPECT_EQ(w->x, c.expectX);
        EXPECT_EQ(w->y, 0);
        EXPECT_EQ(w->width, 960);
        EXPECT_EQ(w->height, 1080);
        // The other monitor is not covered: its pattern is untouched by the panel.
        int otherX = c.expectX == 0 ? 1400 : 100;
        // The sample point lies on the monitor the overlay should not cover: x = 1400 when it is
        // expected at 0, and x = 100 when it is expected at 960.
        EXPECT_EQ(x.pixel(otherX, 500), TestPattern::colorAt(otherX, 500));
        size_t from = app.mark();
        xdotool({"key", "alt+g"});
        ASSERT_TRUE(app.waitForLine(kHidden, 3, Match::Exact, from));
        // The next round looks for a mapped window of the same process. Without this wait it could
        // find the one from this round, with the old position.
        ASSERT_TRUE(noMappedWindow(x, app.pid()));
    }
}

TEST_F(Spine, ForeignGrabOfAltG_LogsStatus10AndAltShiftSStillWorks)
{
    // The grab has to exist before the program starts, because X refuses a key combination that
    // another client already holds.
    ForeignGrab other("g", Mod1Mask);
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: could not register ⌥G (status 10)", 15));
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 5, Match::Prefix));
    // The quiet time lets a late failure line arrive before the count, which must stay at one:
    // losing Alt-G must not cost the other keys.
    waitQuiet(app, 1.0);
    EXPECT_EQ(app.count("Glimmerdock: could not register", Match::Prefix), 1u) << app.transcript();

    // The screenshot key is ours: it shows the screen held for its note.
    TestPattern pattern;
    std::optional<WindowInfo> w;
    auto start = Clock::now();
    // A press that comes before the program is ready may bring up nothing, so the key is sent
    // again every 1.5 seconds for up to about 20. The loop ends at the first window, so no further
    // press follows a success.
    while (!w && secondsSince(start) < 20) {
        xdotool({"key", "alt+shift+s"});
        w = waitForMappedWindow(x, app.pid(), 1.5);
    }
    ASSERT_TRUE(w) << "Alt-Shift-S brought up nothing; the program printed:\n" << app.transcript();
    EXPECT_EQ(w->width, 1920);

    // Alt-G still goes to the client that holds it.
    int before = other.pressesSeen();
    xdotool({"key", "alt+g"});
    EXPECT_TRUE(XDisplay::waitUntil([&] { return other.pressesSeen() > before; }, 2));
}

TEST_F(Spine, MonitorRemovedWhileShown_OverlayMovesToTheOneLeft)
{
    // An optional lets the test undo the split while the program is running.
    std::optional<Monitors> split(std::in_place, std::vector<Monitors::Spec>{{"GD-L", 0, 0, 960, 1080}, {"GD-R", 960, 0, 960, 1080}});
    Program app(home);
    // The pointer starts on the right half, so the first showing covers the monitor that is about
    // to vanish.
    run({"xdotool", "mousemove", "1500", "500"});
    ASSERT_TRUE(showOnceReady(app));
    split.reset();  // back to one 1920x1080 monitor while the overlay is up
    // The window is measured after a hide and a new showing, not straight after the change. That
    // the first Alt-G hides also shows that the program still took the overlay to be up.
    size_t from = app.mark();
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(app.waitForLine(kHidden, 3, Match::Exact, from));
    from = app.mark();
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(app.waitForLine(kShown, 3, Match::Exact, from));
    auto w = waitForMappedWindow(x, app.pid());
    ASSERT_TRUE(w);
    // A program that kept the old layout would put the window at x = 960 with a width of 960. The
    // pointer has not moved, and x = 1500 now lies on the one wide monitor.
    EXPECT_EQ(w->x, 0);
    EXPECT_EQ(w->width, 1920);
    EXPECT_FALSE(app.hasExited());
}

TEST_F(Spine, NoSessionBus_EveryLaunchRunsOnItsOwn)
{
    Program::Options o;
    // The address names a socket that does not exist, so connecting fails. Leaving the variable
    // unset would not do, as GLib can then find a session bus by other means.
    o.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home.path() + "/no-bus";
    Program first(home, o);
    // Waiting here settles which copy gets the hot keys before the second one asks for them.
    ASSERT_TRUE(first.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    Program second(home, o);
    ASSERT_TRUE(second.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    // The keys are the first copy's; the second runs without them.
    EXPECT_TRUE(second.waitForLine("Glimmerdock: could not register ⌥G (status 10)", 5));
    EXPECT_FALSE(first.hasExited());
    EXPECT_FALSE(second.hasExited());
}

// X matches a grab's modifiers exactly: each lit lock needs a grab of its own.
TEST_F(Spine, AltG_WorksWithCapsLockAndNumLock)
{
    // The overlay is shown once and hidden again first, so every lock case below starts from
    // hidden and expects shown, then hidden.
    Program app(home);
    ASSERT_TRUE(showOnceReady(app));
    size_t from = app.mark();
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(app.waitForLine(kHidden, 3, Match::Exact, from));

    struct Locks {
        const char* name;
        std::vector<const char*> keys;
    };
    // Together with the plain press above, these make the four lock states. A grab for Alt alone
    // does not match Alt with Caps Lock, and grabs for either single lock do not match both.
    for (const Locks& locks : {Locks{"Caps Lock", {"Caps_Lock"}}, Locks{"Num Lock", {"Num_Lock"}},
                               Locks{"both", {"Caps_Lock", "Num_Lock"}}}) {
        SCOPED_TRACE(locks.name);
        for (const char* k : locks.keys) xdotool({"key", k});
        from = app.mark();
        xdotool({"key", "alt+g"});
        EXPECT_TRUE(app.waitForLine(kShown, 3, Match::Exact, from));
        from = app.mark();
        xdotool({"key", "alt+g"});
        EXPECT_TRUE(app.waitForLine(kHidden, 3, Match::Exact, from));
        // The locks are state of the X server and would carry over into the next case and the next
        // test. The checks above are EXPECT and not ASSERT so that a failure still reaches this
        // line.
        for (const char* k : locks.keys) xdotool({"key", k});  // off again
    }
}

// X repeats a held key about 25 times a second after its delay: one hold is one press.
TEST_F(Spine, AltGHeldForTwoSeconds_TogglesOnce)
{
    // With auto-repeat off, a held key sends a single press and this test would pass without
    // testing anything.
    ASSERT_TRUE(run({"xset", "r", "on"}).ok());
    Program app(home);
    ASSERT_TRUE(showOnceReady(app));
    size_t from = app.mark();
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(app.waitForLine(kHidden, 3, Match::Exact, from));
    waitQuiet(app);

    // `what` is the overlay's state when the hold begins, and `line` is the one line that the hold
    // must produce.
    struct Hold {
        const char* what;
        std::string line;
    };
    for (const Hold& hold : {Hold{"hidden", kShown}, Hold{"shown", kHidden}}) {
        SCOPED_TRACE(std::string("held while ") + hold.what);
        from = app.mark();
        // One xdotool call does the whole hold, so the key is released even if the checks that
        // follow fail.
        xdotool({"keydown", "alt+g", "sleep", "2", "keyup", "alt+g"});
        ASSERT_TRUE(app.waitForLine(hold.line, 3, Match::Exact, from));
        waitQuiet(app, 0.8);
        // Both kinds of line are added up, so toggling to and fro cannot pass. The next check then
        // tells that the single toggle went the right way.
        EXPECT_EQ(app.count("Glimmerdock: shown", Match::Prefix, from) + app.count(kHidden, Match::Exact, from), 1u)
            << app.transcript(from);
        EXPECT_EQ(app.count(hold.line, Match::Exact, from), 1u);
    }
}

TEST_F(Spine, FocusMovingElsewhere_HidesTheOverlay)
{
    TestPattern pattern;  // stands in for another application's window
    Program app(home);
    ASSERT_TRUE(showOnceReady(app));
    ASSERT_TRUE(waitForMappedWindow(x, app.pid()));
    size_t from = app.mark();
    XSetInputFocus(x.get(), pattern.window(), RevertToParent, CurrentTime);
    // Xlib buffers requests. The sync makes sure the server has handled the focus change before
    // the wait for the hidden line begins.
    XSync(x.get(), False);
    ASSERT_TRUE(app.waitForLine(kHidden, 3, Match::Exact, from));
    EXPECT_TRUE(noMappedWindow(x, app.pid()));
    // Read after the window is unmapped, when a program that hands the focus back on hiding would
    // already have taken it from the pattern.
    EXPECT_EQ(x.focus(), pattern.window()) << "hiding must not take the focus back from the other window";
}

TEST_F(Spine, HidingWithAltG_GivesTheFocusBackToThePreviousWindow)
{
    TestPattern pattern;
    // Set before the program starts, so the pattern's window is the one that holds the focus when
    // the overlay comes up.
    XSetInputFocus(x.get(), pattern.window(), RevertToParent, CurrentTime);
    XSync(x.get(), False);
    Program app(home);
    ASSERT_TRUE(showOnceReady(app));
    size_t from = app.mark();
    xdotool({"key", "alt+g"});
    ASSERT_TRUE(app.waitForLine(kHidden, 3, Match::Exact, from));
    // Polled, because the focus may move a moment after the hidden line is printed.
    EXPECT_TRUE(XDisplay::waitUntil([&] { return x.focus() == pattern.window(); }, 2))
        << "focus is on window " << x.focus() << ", not the pattern's " << pattern.window();
}

// A copy of the bundle whose page finishes its close at once but resolves MW.close only
// after `delayMs`, as a page that animates its close would. Returns the copy's executable.
std::string bundleWithLateClose(const Home& home, int delayMs)
{
    const std::string bundle = home.path() + "/late-close/Glimmerdock.app";
    // `cp` creates the last directory of the target but not its parents. The target itself must
    // not exist yet, or the copy would land inside it.
    std::filesystem::create_directories(std::filesystem::path(bundle).parent_path());
    auto copied = run({"cp", "-a", bundlePath(), bundle});
    // GoogleTest's ASSERT macros need a function that returns void, so a failed copy is reported
    // here and the path is returned all the same.
    EXPECT_TRUE(copied.ok()) << "cp -a " << bundlePath() << " " << bundle << ": " << copied.err;
    // Appended at the end, so it runs after the page's own code has defined MW.close. The leading
    // semicolon closes whatever statement comes before it. The original close runs at once with
    // the same arguments, and its result is what the delayed promise gives.
    std::ofstream(bundle + "/Resources/overlay.js", std::ios::app)
        << "\n;(() => {\n"
           "  const close = window.MW.close;\n"
           "  window.MW.close = function () {\n"
           "    const result = close.apply(this, arguments);\n"
           "    return new Promise((resolve) => setTimeout(() => resolve(result), "
        << delayMs << "));\n"
           "  };\n"
           "})();\n";
    return bundle + "/bin/glimmerdock";
}

// The second Alt-G comes while the page is still closing, so the panel is still up when the
// new showing's capture reads the screen under it.
TEST_F(Spine, AltGTwiceDuringThePagesClose_OverlayKeepsTheKeyboard)
{
    TestPattern pattern;
    XSetInputFocus(x.get(), pattern.window(), RevertToParent, CurrentTime);
    XSync(x.get(), False);
    Program::Options options;
    options.executable = bundleWithLateClose(home, 2000);
    Program app(home, options);
    ASSERT_TRUE(showOnceReady(app));
    waitQuiet(app);

    size_t from = app.mark();
    // The presses are 0.05 seconds apart, far inside the 2000 ms the page takes to close. One
    // xdotool call sends both, so no process start stretches the gap.
    xdotool({"key", "alt+g", "sleep", "0.05", "key", "alt+g"});
    // Waits for the prefix, so a showing without the keyboard gets through to the counts below and
    // fails there with the transcript.
    ASSERT_TRUE(app.waitForLine("Glimmerdock: shown", 3, Match::Prefix, from));
    waitQuiet(app);
    EXPECT_EQ(app.count(kShown, Match::Exact, from), 1u) << app.transcript(from);
    EXPECT_EQ(app.count("Glimmerdock: shown", Match::Prefix, from), 1u) << app.transcript(from);
    // The second press overtakes the hide that the first one began, so no hidden line may appear.
    EXPECT_EQ(app.count(kHidden, Match::Exact, from), 0u) << app.transcript(from);
    auto w = waitForMappedWindow(x, app.pid());
    ASSERT_TRUE(w) << "the panel is not on the screen";
    EXPECT_EQ(x.focus(), w->id) << "the overlay should hold the keyboard focus";

    // The page's own keys reach it: Escape ends the showing, and the keyboard goes back to
    // the window that had it before the overlay. This page's close takes two seconds.
    from = app.mark();
    xdotool({"key", "Escape"});
    EXPECT_TRUE(app.waitForLine(kHidden, 8, Match::Exact, from));
    EXPECT_TRUE(XDisplay::waitUntil([&] { return x.focus() == pattern.window(); }, 5))
        << "focus is on window " << x.focus() << ", not the pattern's " << pattern.window();
}

TEST_F(Spine, ControlQInTheOverlay_Quits)
{
    Program app(home);
    ASSERT_TRUE(showOnceReady(app));
    xdotool({"key", "ctrl+q"});
    auto status = app.waitForExit(5);
    ASSERT_TRUE(status.has_value()) << "still running after Ctrl-Q; it printed:\n" << app.transcript();
    EXPECT_EQ(*status, 0);
}

TEST_F(Spine, NoDisplay_SaysSoInOneLineAndFails)
{
    Program::Options o;
    o.environment["DISPLAY"] = ":9999";
    Program app(home, o);
    auto status = app.waitForExit(10);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_EQ(app.count("Glimmerdock: cannot open the X display", Match::Prefix), 1u) << app.transcript();
}

// ---- the desktop services, in this process ------------------------------------------------

class DesktopServices : public ::testing::Test {
protected:
    // GTK has to be initialised before any test makes a widget or uses the clipboard, and once for
    // the whole suite is enough.
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    // Runs the GLib main loop here (the clipboard is served from it) until `done`.
    static bool spinUntil(const std::atomic<bool>& done, double timeout)
    {
        auto start = Clock::now();
        while (!done) {
            if (secondsSince(start) > timeout) return false;
            // The iteration does not block. A blocking one would sleep until an event came, and
            // the timeout would not be looked at in the meantime.
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    Home home;
};

TEST_F(DesktopServices, Clipboard_ServesThePngBytesUnchangedUntilReplaced)
{
    DesktopGtk desktop;
    // Every byte value, and large enough that X hands it over in pieces.
    std::vector<uint8_t> first(3 * 1024 * 1024 + 17);
    // A fixed formula gives the same bytes on every run without a plain repeating sequence: the
    // first three are 0, 187 and 119.
    for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t((i * 2654435761u) >> 13);
    // The PNG signature holds a carriage return and a line feed, and the last two bytes are zero.
    // Line-end conversion or C string handling would change the content, for example cutting these
    // 10 bytes to 8.
    std::vector<uint8_t> second = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};

    for (const auto& bytes : {first, second}) {
        SCOPED_TRACE(std::to_string(bytes.size()) + " bytes");
        ASSERT_TRUE(desktop.setClipboardPNG(bytes));
        std::atomic<bool> done{false};
        std::optional<std::string> got;
        std::vector<std::string> targets;
        // The read needs a thread of its own because this one must run the main loop that answers
        // it. Reading from here would wait for an answer that nobody could give.
        std::thread reader([&] {
            targets = clipboardTargets();
            got = clipboard("image/png", 10);
            done = true;
        });
        bool finished = spinUntil(done, 20);
        // Joined before any ASSERT can leave the test, since destroying a thread that is still
        // joinable ends the process. The join is also what makes `targets` and `got` ready to read
        // here.
        reader.join();
        ASSERT_TRUE(finished);
        EXPECT_NE(std::find(targets.begin(), targets.end(), "image/png"), targets.end())
            << "offered: " << testing::PrintToString(targets);
        ASSERT_TRUE(got) << "no image/png on the clipboard";
        EXPECT_EQ(got->size(), bytes.size());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values on a failure, and
        // the first one has over three million bytes.
        EXPECT_TRUE(*got == std::string(bytes.begin(), bytes.end())) << "the bytes changed";
    }
}

TEST_F(DesktopServices, Beep_RingsTheDisplaysBell)
{
    XDisplay watcher;
    // The version numbers go in as well as out: Xkb reads the ones this program was built with and
    // writes back what it found.
    int opcode = 0, eventBase = 0, errorBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    ASSERT_TRUE(XkbQueryExtension(watcher.get(), &opcode, &eventBase, &errorBase, &major, &minor));
    XkbSelectEvents(watcher.get(), XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    // The selection must reach the server before the first beep, because X does not keep events
    // for clients that had not asked for them.
    XSync(watcher.get(), False);

    DesktopGtk desktop;
    desktop.beep();
    desktop.beep();
    // No main loop runs in this test, so nothing else would promptly send the requests that GDK
    // has buffered.
    gdk_display_flush(gdk_display_get_default());

    int bells = 0;
    XDisplay::waitUntil([&] {
        // XNextEvent blocks on an empty queue, so it is called only while something is pending.
        while (XPending(watcher.get())) {
            XEvent ev;
            XNextEvent(watcher.get(), &ev);
            // All Xkb events share one event number, the base returned by the query. The kind of
            // event is in the xkb_type field.
            if (ev.type == eventBase && reinterpret_cast<XkbAnyEvent&>(ev).xkb_type == XkbBellNotify) ++bells;
        }
        return bells >= 2;
    }, 3);
    // Polling stops at two or more, but the inner loop empties the queue first, so extra bells
    // that have already arrived are counted and fail here.
    EXPECT_EQ(bells, 2);
}

TEST_F(DesktopServices, SpawnDetached_RunsInASessionOfItsOwnOrSaysWhyNot)
{
    DesktopGtk desktop;
    std::string out = home.path() + "/spawned";
    std::string error;
    // The child records its own session id; a detached child leads a new session.
    ASSERT_TRUE(desktop.spawnDetached("/bin/sh", {"-c", "cut -d' ' -f6 /proc/$$/stat > \"$0\"; echo $$ >> \"$0\"", out},
                                      &error))
        << error;
    // The shell creates the file with the first number and appends the second later. Waiting for
    // both avoids reading it half written.
    ASSERT_TRUE(XDisplay::waitUntil([&] {
        std::ifstream in(out);
        std::string a, b;
        return bool(in >> a >> b);
    }, 5));
    std::ifstream in(out);
    long sid = 0, pid = 0;
    in >> sid >> pid;
    // Field 6 of /proc/PID/stat is the session id, and a session's leader has its own process id
    // there. The shell's name has no space in it, so counting fields by spaces works.
    EXPECT_EQ(sid, pid) << "the child does not lead its own session";
    EXPECT_NE(sid, long(getsid(0)));

    // Cleared so that the text checked below can only come from the launch that fails.
    error.clear();
    EXPECT_FALSE(desktop.spawnDetached(home.path() + "/no-such-program", {}, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(desktop.processID(), int(getpid()));
}

// ---- the web view's script channel, in this process against real WebKit -------------------

class WebViewChannel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    void SetUp() override
    {
        dir_ = home.path() + "/page";
        std::filesystem::create_directories(dir_);
        // load() waits for the `loaded` flag. A test that needs another page writes over this file
        // before calling load(), and its page has to set the flag too.
        std::ofstream(dir_ + "/page.html") << "<!doctype html><title>t</title><script>window.loaded = true;</script>";
        // An offscreen window gives the view a real toplevel to be shown in without putting
        // anything on the desktop.
        window_ = gtk_offscreen_window_new();
        view_ = std::make_unique<WebViewGtk>();
        gtk_container_add(GTK_CONTAINER(window_), view_->widget());
        gtk_widget_show_all(window_);
    }
    void TearDown() override
    {
        // The wrapper goes first, while the window that contains its widget still exists.
        view_.reset();
        gtk_widget_destroy(window_);
    }

    void load()
    {
        view_->loadFile(dir_ + "/page.html", dir_);
        // The flag is asked for again and again. Before the page has run, the comparison gives
        // false, and an error gives no value; neither equals true, so the loop goes on.
        ASSERT_TRUE(spinUntil([&] { return evaluate("window.loaded === true").first == nlohmann::json(true); }, 10))
            << "the page did not load";
    }

    static bool spinUntil(const std::function<bool()>& done, double timeout)
    {
        auto start = Clock::now();
        while (!done()) {
            if (secondsSince(start) > timeout) return false;
            // WebKit's replies are delivered by this main loop, so a wait that did not turn it
            // would never see one.
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    using Outcome = std::pair<std::optional<nlohmann::json>, std::optional<std::string>>;

    // Turns the callback into a return value by running the main loop until it has been called.
    // `first` is the script's value and `second` its error; a timeout is returned as an error, so
    // the tests need no case of their own for it.
    Outcome evaluate(const std::string& script)
    {
        std::optional<Outcome> out;
        view_->evaluateJavaScript(script, [&](auto v, auto e) { out = Outcome{std::move(v), std::move(e)}; });
        if (!spinUntil([&] { return out.has_value(); }, 10)) return {std::nullopt, "timed out"};
        return *out;
    }
    // Like evaluate(), except that the text is a function body: it needs `return` to give a value,
    // and it can use the keys of `args` as variables.
    Outcome callAsync(const std::string& body, const nlohmann::json& args)
    {
        std::optional<Outcome> out;
        view_->callAsyncJavaScript(body, args, [&](auto v, auto e) { out = Outcome{std::move(v), std::move(e)}; });
        if (!spinUntil([&] { return out.has_value(); }, 10)) return {std::nullopt, "timed out"};
        return *out;
    }

    Home home;
    std::string dir_;
    GtkWidget* window_ = nullptr;
    std::unique_ptr<WebViewGtk> view_;
};

TEST_F(WebViewChannel, CallAsync_ArgumentsOfEveryJsonTypeArriveAsNamedLocals)
{
    load();
    // Booleans, arrays and null are what WebKit's own argument dictionary refuses.
    nlohmann::json args = {{"kind", "drawing"},
                           {"flag", true},
                           {"list", {"a", "b"}},
                           {"nothing", nullptr},
                           {"nested", {{"n", 2.5}}},
                           {"quote", "it's \"odd\" </script>\n"}};
    // The shorthand object throws if one of the names is not defined. The `types` part checks what
    // the script itself sees, because a value that arrived as text could look right again after
    // the way back.
    auto [value, error] = callAsync("return {kind, flag, list, nothing, nested, quote, types: "
                                    "[typeof flag, Array.isArray(list), nothing === null]};",
                                    args);
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(value);
    // The script sends its arguments back, so the expected answer is the arguments themselves plus
    // the type checks.
    nlohmann::json expected = args;
    expected["types"] = {"boolean", true, true};
    EXPECT_EQ(*value, expected);
}

TEST_F(WebViewChannel, CallAsync_AwaitsPromisesAndReportsRejections)
{
    load();
    // `value` is compared for the cases that do not fail. An optional holding JSON null is a
    // result, as for `return undefined`, while an empty one means there was none.
    struct Case {
        const char* body;
        std::optional<nlohmann::json> value;
        bool fails;
    };
    const Case cases[] = {
        {"return await new Promise(r => setTimeout(() => r(41 + 1), 10));", nlohmann::json(42), false},
        {"return undefined;", nlohmann::json(nullptr), false},
        // WebKit refuses a result it cannot send back, as the first platform does.
        {"return () => 1;", std::nullopt, true},
        {"throw new Error('boom');", std::nullopt, true},
        {"return Promise.reject(new Error('no'));", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto [value, error] = callAsync(c.body, nlohmann::json::object());
        EXPECT_EQ(error.has_value(), c.fails) << error.value_or("");
        if (!c.fails) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST_F(WebViewChannel, Evaluate_ReturnsJsonOrTheError)
{
    load();
    // The parentheses make this an object literal. Without them the script would start with a
    // block.
    auto [v1, e1] = evaluate("({a: [1, 'x', null], b: true})");
    ASSERT_FALSE(e1) << *e1;
    EXPECT_EQ(v1, nlohmann::json({{"a", {1, "x", nullptr}}, {"b", true}}));
    // Reading a property of undefined throws, so there must be an error and no value, not a JSON
    // null.
    auto [v2, e2] = evaluate("window.noSuchThing.property");
    EXPECT_TRUE(e2);
    EXPECT_FALSE(v2);
}

TEST_F(WebViewChannel, Bridge_DeliversEveryBodyAsJsonInOrder)
{
    std::vector<nlohmann::json> got;
    // Set before the page loads, so the handler is in place before any script can post to it.
    view_->setMessageHandler([&](const nlohmann::json& b) { got.push_back(b); });
    load();
    // The closing `true` gives the evaluation a plain result of its own, apart from the messages.
    evaluate("const b = window.webkit.messageHandlers.bridge;"
             "b.postMessage({type: 'ready'}); b.postMessage('text'); b.postMessage([1, 2]);"
             "b.postMessage({type: 'editing', value: true}); b.postMessage(undefined); true");
    // The messages and the script's result travel separately, so evaluate() may return before all
    // five have arrived.
    ASSERT_TRUE(spinUntil([&] { return got.size() >= 5; }, 5)) << got.size() << " messages arrived";
    // The last entry is JSON null: that is how a posted undefined arrives. Comparing whole lists
    // checks the order and the types as well.
    const std::vector<nlohmann::json> expected = {
        {{"type", "ready"}}, "text", {1, 2}, {{"type", "editing"}, {"value", true}}, nullptr};
    EXPECT_EQ(got, expected);
}

TEST_F(WebViewChannel, UserScript_RunsBeforeThePageInTheTopFrame)
{
    // Added before load(), because a user script takes effect for pages loaded after it was added.
    view_->addUserScript("window.__MW_HISTORY = [{\"a\":1}];");
    // The page notes what it can see while its own script runs. Looking at __MW_HISTORY later
    // would not show whether it was there in time.
    std::ofstream(dir_ + "/page.html") << "<!doctype html><script>window.seen = JSON.stringify(window.__MW_HISTORY);"
                                          "window.loaded = true;</script>";
    load();
    // Both sides are JSON strings that hold the serialised array; the text is not parsed.
    EXPECT_EQ(evaluate("window.seen").first, nlohmann::json("[{\"a\":1}]"));
}

TEST_F(WebViewChannel, EditingCommands_ActOnTheFocusedTextField)
{
    std::ofstream(dir_ + "/page.html") << "<!doctype html><input id=f value='hello world'>"
                                          "<script>window.loaded = true;</script>";
    load();
    // Both kinds of focus are needed: the widget's within GTK and the field's within the page.
    gtk_widget_grab_focus(view_->widget());
    // The selection starts empty, so the cut further down can empty the field only if selectAll:
    // has worked.
    evaluate("const f = document.getElementById('f'); f.focus(); f.setSelectionRange(0, 0); true");
    auto value = [&] { return evaluate("document.getElementById('f').value").first; };
    struct Step {
        const char* action;
        const char* after;
    };
    // The steps build on one another, so their order matters: cut: needs the selection, undo:
    // needs the cut, and redo: needs the undo. selectAll: leaves the text alone, and its effect
    // shows in the cut.
    for (const Step& step : {Step{"selectAll:", "hello world"}, Step{"cut:", ""}, Step{"undo:", "hello world"},
                             Step{"redo:", ""}}) {
        SCOPED_TRACE(step.action);
        EXPECT_TRUE(view_->executeEditingCommand(step.action));
        // Polled because the command's effect on the page may come after the call has returned.
        EXPECT_TRUE(spinUntil([&] { return value() == nlohmann::json(step.after); }, 3)) << "value is " << value().value_or("(none)").dump();
    }
    // The names must match exactly: "copy" without its colon is refused, as are an empty name and
    // a command that is not on offer.
    for (const char* unknown : {"bold:", "copy", "", "deleteBackward:"}) EXPECT_FALSE(view_->executeEditingCommand(unknown)) << unknown;
}

TEST_F(WebViewChannel, Navigation_ToAnythingButThePageIsRefused)
{
    std::ofstream(dir_ + "/other.html") << "<!doctype html><script>window.other = true;</script>";
    load();
    for (const char* target : {"other.html", "https://example.com/", "about:blank", "data:text/html,<b>x</b>"}) {
        SCOPED_TRACE(target);
        evaluate(std::string("location.href = '") + target + "'; true");
        // Give a navigation the time it would need to commit.
        spinUntil([] { return false; }, 0.3);
        // A new document would not have `loaded` set, and `other` is set by other.html alone. The
        // answer is true only while the first page is still in place.
        EXPECT_EQ(evaluate("window.loaded === true && !window.other").first, nlohmann::json(true));
    }
    // A null result means that no new window was opened, which would have been another way out of
    // the page.
    EXPECT_EQ(evaluate("window.open('other.html') === null").first, nlohmann::json(true));
}

}  // namespace
}  // namespace gd::desktop
