// From starting the program to the overlay shown by the first Alt-G, as a person pressing it
// the moment they start the program sees it: Alt-G is pressed as soon as the program holds
// the key (a press that reaches a window of this bench instead was not grabbed yet, and is
// pressed again), and the figure runs to the "shown" line. Also when the version line came
// and when the key was first grabbed, to see where the time goes. Seven starts in one home
// after one to warm the disk cache; the median is compared with the target.
//   tests/desktop/session build/bench/startup
// Other engineers share this machine's processors: the median of several starts is the figure.

#define GD_DESKTOP_HARNESS_WITHOUT_GTEST
#include "desktop/DesktopHarness.h"
#include "figures.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>

using namespace gd::desktop;

namespace {

using gd::bench::median;

constexpr int kStarts = 7;
constexpr double kTargetSeconds = 0.7;

// A focused window of the bench's own: a key press the program has not grabbed arrives here.
class KeyProbe {
public:
    KeyProbe()
    {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) return;
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.event_mask = KeyPressMask;
        window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 64, 64, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
        XMapRaised(dpy_, window_);
        XSync(dpy_, False);
    }
    ~KeyProbe()
    {
        if (dpy_) XCloseDisplay(dpy_);
    }
    explicit operator bool() const { return dpy_ != nullptr; }

    void focus()
    {
        XSetInputFocus(dpy_, window_, RevertToPointerRoot, CurrentTime);
        XSync(dpy_, False);
        drain();
    }

    // Presses Alt-G once; true when the press went to someone's grab rather than to this window.
    bool pressAltGWasGrabbed()
    {
        drain();
        // Only a press made while this window has the keyboard tells anything.
        ::Window focused = 0;
        int revert = 0;
        XGetInputFocus(dpy_, &focused, &revert);
        if (focused != window_) {
            focus();
            return false;
        }
        KeyCode alt = XKeysymToKeycode(dpy_, XK_Alt_L), g = XKeysymToKeycode(dpy_, XK_g);
        XTestFakeKeyEvent(dpy_, alt, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, g, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, g, False, CurrentTime);
        XTestFakeKeyEvent(dpy_, alt, False, CurrentTime);
        XSync(dpy_, False);
        // The server delivers at once; a round trip more makes sure the event is here if it came.
        XSync(dpy_, False);
        bool arrived = false;
        while (XPending(dpy_)) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == KeyPress && ev.xkey.keycode == g) arrived = true;
        }
        return !arrived;
    }

private:
    void drain()
    {
        while (XPending(dpy_)) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
        }
    }

    Display* dpy_ = nullptr;
    ::Window window_ = 0;
};

struct Start {
    double version = 0, grabbed = 0, shown = 0;  // seconds from the fork
    bool ok = false;
};

Start startOnce(const Home& home, KeyProbe& probe)
{
    Start s;
    probe.focus();
    auto t0 = Clock::now();
    Program app(home);
    bool grabbed = false, sawVersion = false;
    size_t from = 0;
    while (secondsSince(t0) < 20 && !app.hasExited()) {
        if (!sawVersion && app.count("Glimmerdock: started version", Match::Prefix)) {
            sawVersion = true;
            s.version = secondsSince(t0);
        }
        if (!grabbed) {
            from = app.mark();
            if (probe.pressAltGWasGrabbed()) {
                grabbed = true;
                s.grabbed = secondsSince(t0);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            continue;
        }
        if (app.findLine(kShownLine, 0.002, Match::Exact, from)) {
            s.shown = secondsSince(t0);
            s.ok = true;
            break;
        }
    }
    if (!s.ok)
        std::fprintf(stderr, "no \"shown\" within 20 s of the start (Alt-G %s at %.0f ms); the program printed:\n%s",
                     grabbed ? "grabbed" : "never grabbed", s.grabbed * 1000, app.transcript().c_str());
    return s;
}

}  // namespace

int main()
{
    useBundleBesideExecutable();
    XDisplay x;
    KeyProbe probe;
    if (!x || !probe) return 1;
    std::printf("screen %dx%d, bundle %s\n", x.width(), x.height(), std::getenv("GD_BUNDLE"));

    Home home;
    home.writeDefaults({{"libraryPath", home.path() + "/Lib"}});
    TestPattern pattern;
    startOnce(home, probe);  // warms the disk cache and does the first-launch setup

    std::vector<double> version, grabbed, shown;
    for (int i = 0; i < kStarts; ++i) {
        Start s = startOnce(home, probe);
        if (!s.ok) return 1;
        version.push_back(s.version * 1000);
        grabbed.push_back(s.grabbed * 1000);
        shown.push_back(s.shown * 1000);
        std::printf("start %d: version line %.0f ms, Alt-G grabbed %.0f ms, shown %.0f ms\n", i + 1, s.version * 1000,
                    s.grabbed * 1000, s.shown * 1000);
    }
    const double m = median(shown) / 1000;
    std::printf("start -> first Alt-G shown: median %.3f s, max %.3f s (target < %.1f s) %s\n", m,
                *std::max_element(shown.begin(), shown.end()) / 1000, kTargetSeconds, m < kTargetSeconds ? "ok" : "MISSED");
    std::printf("    of which: version line at %.0f ms, hot key held at %.0f ms (medians)\n", median(version), median(grabbed));
    return 0;
}
