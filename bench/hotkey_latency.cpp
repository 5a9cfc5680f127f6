// From an Alt-G press (sent through XTest) to the program's "shown" line, 20 times on the
// 1920x1080 test screen, and the resident memory of the program with its web processes
// once idle. Run it on a desktop with the bundle built beside it:
//   tests/desktop/session build/bench/hotkey_latency
// GD_BENCH_SETTLE_SECONDS=12 waits that long after start-up before measuring (past the
// library's first text-recognition pass), to tell start-up work from steady state.

#define GD_DESKTOP_HARNESS_WITHOUT_GTEST
#include "desktop/DesktopHarness.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

using namespace gd::desktop;

namespace {

constexpr int kPresses = 20;
constexpr double kMedianTargetMs = 50, kMaxTargetMs = 100, kMemoryTargetMB = 250;

void pressAltG(Display* dpy)
{
    KeyCode alt = XKeysymToKeycode(dpy, XK_Alt_L), g = XKeysymToKeycode(dpy, XK_g);
    XTestFakeKeyEvent(dpy, alt, True, CurrentTime);
    XTestFakeKeyEvent(dpy, g, True, CurrentTime);
    XTestFakeKeyEvent(dpy, g, False, CurrentTime);
    XTestFakeKeyEvent(dpy, alt, False, CurrentTime);
    XFlush(dpy);
}

}  // namespace

int main()
{
    useBundleBesideExecutable();
    XDisplay x;
    if (!x) return 1;
    std::printf("screen %dx%d, bundle %s\n", x.width(), x.height(), std::getenv("GD_BUNDLE"));

    Home home;
    TestPattern pattern;
    Program app(home);
    if (!showOverlayOnceReady(app)) return 1;
    size_t from = app.mark();
    pressAltG(x.get());
    if (!app.waitForLine(kHiddenLine, 5, Match::Exact, from)) return 1;
    waitQuiet(app, 0.5);
    if (const char* settle = std::getenv("GD_BENCH_SETTLE_SECONDS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(int(std::atof(settle) * 1000)));

    std::vector<double> ms;
    for (int i = 0; i < kPresses; ++i) {
        from = app.mark();
        auto start = Clock::now();
        pressAltG(x.get());
        if (!app.findLine(kShownLine, 5, Match::Exact, from)) {
            std::fprintf(stderr, "press %d: no \"shown\" line within 5 s\n%s", i + 1, app.transcript(from).c_str());
            return 1;
        }
        ms.push_back(secondsSince(start) * 1000);
        from = app.mark();
        pressAltG(x.get());
        if (!app.findLine(kHiddenLine, 5, Match::Exact, from)) {
            std::fprintf(stderr, "press %d: no \"hidden\" line within 5 s\n", i + 1);
            return 1;
        }
        waitQuiet(app, 0.3);
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    double median = (sorted[kPresses / 2 - 1] + sorted[kPresses / 2]) / 2, max = sorted.back();

    // Idle: hidden, nothing happening for a while.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto memory = app.memoryWithChildren();
    double memoryMB = double(memory.proportional) / (1024.0 * 1024.0);
    double residentMB = double(memory.resident) / (1024.0 * 1024.0);

    std::printf("Alt-G to \"shown\", %d presses:", kPresses);
    for (double v : ms) std::printf(" %.1f", v);
    std::printf(" ms\n");
    std::printf("median      %7.1f ms   (target < %.0f ms)  %s\n", median, kMedianTargetMs,
                median < kMedianTargetMs ? "ok" : "MISSED");
    std::printf("max         %7.1f ms   (target < %.0f ms) %s\n", max, kMaxTargetMs, max < kMaxTargetMs ? "ok" : "MISSED");
    // The processes share the WebKit and GTK libraries: the proportional set size counts each
    // shared page once overall, which is what the machine actually spends.
    std::printf("idle memory %7.1f MB   (target < %.0f MB, PSS of %d processes: program and web processes) %s\n",
                memoryMB, kMemoryTargetMB, memory.processes, memoryMB < kMemoryTargetMB ? "ok" : "MISSED");
    std::printf("            %7.1f MB   (sum of their RSS, shared pages counted in each)\n", residentMB);
    return 0;
}
