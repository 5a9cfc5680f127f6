// From a second process's launch with a URL (`glimmerdock glimmerdock://draw`, as a desktop
// runs the .desktop file's `glimmerdock %u`) to the running instance having done what it
// asks (the overlay shown: its "shown" line), 20 times; and how long each launching process
// lives. Each showing is hidden again (Alt-G) before the next launch. Run it on a desktop with the
// bundle built beside it:
//   tests/desktop/session build/bench/url_latency

#define GD_DESKTOP_HARNESS_WITHOUT_GTEST
#include "desktop/DesktopHarness.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

using namespace gd::desktop;

namespace {

constexpr int kLaunches = 20;
constexpr double kMedianTargetMs = 150;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main()
{
    useBundleBesideExecutable();
    XDisplay x;
    if (!x) return 1;
    std::printf("bundle %s\n", std::getenv("GD_BUNDLE"));

    Home home;
    Program app(home);
    // Past start-up: the page is up once a queued toggle has shown the overlay.
    if (!showOverlayOnceReady(app)) return 1;
    xdotool({"key", "alt+g"});
    if (!app.waitForLine(kHiddenLine, 5)) return 1;
    waitQuiet(app, 0.5);

    std::vector<double> acted, exited;
    for (int i = 0; i < kLaunches; ++i) {
        const std::string url = "glimmerdock://draw";
        size_t from = app.mark();
        auto start = Clock::now();
        Program later(home, {url});
        // The launching process may end before or after the overlay is up: watch for both.
        double actedMs = -1, exitedMs = -1;
        while (secondsSince(start) < 5 && (actedMs < 0 || exitedMs < 0)) {
            if (actedMs < 0 && app.count(kShownLine, Match::Exact, from)) actedMs = secondsSince(start) * 1000;
            if (exitedMs < 0 && later.hasExited()) exitedMs = secondsSince(start) * 1000;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (actedMs < 0 || exitedMs < 0) {
            std::fprintf(stderr, "Glimmerdock bench: launch %d: %s within 5 s\n%s", i,
                         actedMs < 0 ? "no \"shown\" line" : "the launching process did not exit",
                         app.transcript(from).c_str());
            return 1;
        }
        acted.push_back(actedMs);
        exited.push_back(exitedMs);
        from = app.mark();
        xdotool({"key", "alt+g"});
        if (!app.waitForLine(kHiddenLine, 5, Match::Exact, from)) return 1;
        waitQuiet(app, 0.3);
    }
    const double m = median(acted);
    std::printf("launch with glimmerdock://draw -> overlay shown: median %.1f ms, max %.1f ms (target median < %.0f ms) %s\n",
                m, *std::max_element(acted.begin(), acted.end()), kMedianTargetMs, m < kMedianTargetMs ? "OK" : "MISSED");
    std::printf("launching process exits after: median %.1f ms, max %.1f ms\n", median(exited),
                *std::max_element(exited.begin(), exited.end()));
    return 0;
}
