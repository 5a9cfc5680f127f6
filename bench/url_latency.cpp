// From a second process's launch with a URL (`glimmerdock glimmerdock://…`, as a desktop
// runs the .desktop file's `glimmerdock %u` and a Wayland compositor runs a key binding) to
// the running instance acting on it (its log line), 20 times; how long each launching process
// lives; and, beside it in the same run, the anchor: a bare D-Bus Open call (gdbus) delivering
// the same URL. Then the key-binding path itself: `glimmerdock glimmerdock://draw` to the
// "shown" line, alternating with hiding. Runs on either backend, with the bundle built beside it:
//   tests/desktop/session build/bench/url_latency
//   tests/desktop/session-sway build/bench/url_latency

#define GD_DESKTOP_HARNESS_WITHOUT_GTEST
#include "desktop/DesktopHarness.h"
#include "figures.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

using namespace gd::desktop;

namespace {

using gd::bench::median;

constexpr int kLaunches = 20;
constexpr double kActsTargetMs = 40, kShownTargetMs = 60;

double maximum(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// `launch(url)` starts whatever delivers the URL; the figure runs to the instance's line.
bool measure(Program& app, const std::string& tag, const std::function<bool(const std::string&)>& launch,
             std::vector<double>& acted)
{
    for (int i = 0; i < kLaunches; ++i) {
        // An unknown command is logged the moment the instance has the URL, with nothing else
        // in the way: the figure is the delivery itself.
        const std::string url = "glimmerdock://latency?" + tag + "=" + std::to_string(i);
        size_t from = app.mark();
        auto start = Clock::now();
        if (!launch(url)) return false;
        if (!app.waitForLine("Glimmerdock: unknown URL " + url, 5, Match::Exact, from)) return false;
        acted.push_back(secondsSince(start) * 1000);
    }
    return true;
}

}  // namespace

int main()
{
    useBundleBesideExecutable();
    const bool wayland = std::getenv("WAYLAND_DISPLAY") && *std::getenv("WAYLAND_DISPLAY");
    std::printf("bundle %s, %s session\n", std::getenv("GD_BUNDLE"), wayland ? "Wayland" : "X11");

    Home home;
    Program app(home);
    if (!app.waitForLine("Glimmerdock: started version", 15, Match::Prefix)) return 1;
    // Past start-up: the page is up once a queued draw command has shown the overlay.
    Program first(home, {"glimmerdock://draw"});
    if (!app.waitForLine(kShownLine, 30, Match::Prefix)) return 1;
    Program second(home, {"glimmerdock://draw"});
    if (!app.waitForLine(kHiddenLine, 5)) return 1;
    waitQuiet(app, 0.5);

    std::vector<double> acted, exited, anchor, shown;
    if (!measure(app, "n", [&](const std::string& url) {
            auto start = Clock::now();
            Program later(home, {url});
            if (!later.waitForExit(5)) return false;
            exited.push_back(secondsSince(start) * 1000);
            return true;
        }, acted))
        return 1;
    if (!measure(app, "anchor", [&](const std::string& url) {
            return run({"gdbus", "call", "--session", "--dest", "org.glimmerdock.Glimmerdock", "--object-path",
                        "/org/glimmerdock/Glimmerdock", "--method", "org.freedesktop.Application.Open",
                        "['" + url + "']", "{}"}).ok();
        }, anchor))
        return 1;
    for (int i = 0; i < kLaunches; ++i) {
        size_t from = app.mark();
        auto start = Clock::now();
        Program bound(home, {"glimmerdock://draw"});
        if (!app.waitForLine(kShownLine, 5, Match::Prefix, from)) return 1;
        shown.push_back(secondsSince(start) * 1000);
        bound.waitForExit(5);
        from = app.mark();
        Program hide(home, {"glimmerdock://draw"});
        if (!app.waitForLine(kHiddenLine, 5, Match::Exact, from)) return 1;
        waitQuiet(app, 0.3);
    }

    const double m = median(acted);
    std::printf("launch with a URL -> running instance acts: median %.1f ms, max %.1f ms (target median < %.0f ms) %s\n",
                m, maximum(acted), kActsTargetMs, m < kActsTargetMs ? "OK" : "MISSED");
    std::printf("  anchor, a bare D-Bus Open call (gdbus) -> acts: median %.1f ms, max %.1f ms\n", median(anchor),
                maximum(anchor));
    std::printf("  launching process exits after: median %.1f ms, max %.1f ms\n", median(exited), maximum(exited));
    const double s = median(shown);
    std::printf("binding's launch (glimmerdock://draw) -> \"shown\": median %.1f ms, max %.1f ms (target median < %.0f ms%s) %s\n",
                s, maximum(shown), kShownTargetMs, wayland ? "" : ", set for sway", s < kShownTargetMs ? "OK" : "MISSED");
    return 0;
}
