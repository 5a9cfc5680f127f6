// What the program costs the machine while it waits: the proportional set size (PSS) of the
// program and its WebKit processes, summed, after three showings with a stroke each, first
// with the page started afresh and ready, then once it has been left unused long enough for
// its process to be ended (about five and a half minutes, the figure held to the target);
// then six screenshots in a row (each saved, so each is recognised in the background) with
// the peak while they run and the level 30 s after the last recognition. Also the two steps of a
// screenshot as the user feels them: Alt-Shift-S until the dialog has the keyboard, and
// Ctrl-Enter until the file and its index entry are written. Run it at both sizes:
//   tests/desktop/session build/bench/memory
//   GD_SCREEN=3840x2160x24 tests/desktop/session build/bench/memory
// The program inherits this process's environment, so a setting can be tried without a
// rebuild (VAR=value before the command).
//
// PSS splits each shared page among the processes that map it, so the sum is what the three
// together take from the machine, and it does not depend on how busy the processor is.

#define GD_DESKTOP_HARNESS_WITHOUT_GTEST
#include "desktop/DesktopHarness.h"
#include "figures.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <cstdio>

using namespace gd::desktop;

namespace {

using gd::bench::median;

constexpr double kMB = 1024.0 * 1024.0;
constexpr int kShowings = 3, kScreenshots = 6;
constexpr double kIdleTarget1080MB = 200, kIdleTarget4KMB = 350, kPeakTargetMB = 1024, kSettleMargin = 0.25;
constexpr double kDialogTargetMs = 150, kSaveTargetMs = 300;

struct ProcessMemory {
    pid_t pid = 0;
    std::string name;
    uint64_t pss = 0, anon = 0, file = 0, shmem = 0;  // bytes
};

// Empty when the file cannot be read: a process that exits while /proc is walked (another
// program's, or the web process the program replaces now and then) fails the read, as
// libstdc++ throws from the stream buffer.
std::string readSmall(const std::string& path)
{
    try {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
        return {};
    }
}

// The program and every descendant, with their PSS split by kind of page.
std::vector<ProcessMemory> treeMemory(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        pid_t p = std::atoi(e.path().filename().c_str());
        if (p <= 0) continue;
        std::string s = readSmall(e.path() / "stat");
        auto close = s.rfind(')');
        if (close == std::string::npos || close + 2 >= s.size()) continue;
        std::istringstream rest(s.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[p] = ppid;
    }
    std::vector<ProcessMemory> out;
    for (const auto& [p, pp] : parent) {
        bool ours = false;
        for (pid_t q = p; q > 1 && !ours; q = parent.count(q) ? parent[q] : 0) ours = q == root;
        if (!ours) continue;
        ProcessMemory m;
        m.pid = p;
        m.name = readSmall("/proc/" + std::to_string(p) + "/comm");
        if (!m.name.empty() && m.name.back() == '\n') m.name.pop_back();
        std::istringstream rollup(readSmall("/proc/" + std::to_string(p) + "/smaps_rollup"));
        for (std::string line; std::getline(rollup, line);) {
            std::istringstream fields(line);
            std::string key;
            uint64_t kb = 0;
            if (!(fields >> key >> kb)) continue;
            if (key == "Pss:") m.pss = kb * 1024;
            if (key == "Pss_Anon:") m.anon = kb * 1024;
            if (key == "Pss_File:") m.file = kb * 1024;
            if (key == "Pss_Shmem:") m.shmem = kb * 1024;
        }
        out.push_back(m);
    }
    return out;
}

// Processes outside `tree` that map WebKit's library: PSS splits a shared page among all
// that map it, so while other WebKit programs run (another copy of this program under test,
// a browser) the program's figure comes out lower than on a desktop where it runs alone.
int othersMappingWebKit(const std::vector<ProcessMemory>& tree)
{
    std::set<pid_t> ours;
    for (const auto& m : tree) ours.insert(m.pid);
    int others = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const pid_t p = std::atoi(e.path().filename().c_str());
        if (p <= 0 || ours.count(p)) continue;
        if (readSmall(e.path() / "maps").find("libwebkit2gtk") != std::string::npos) ++others;
    }
    return others;
}

uint64_t totalPss(const std::vector<ProcessMemory>& tree)
{
    uint64_t sum = 0;
    for (const auto& m : tree) sum += m.pss;
    return sum;
}

// The idle level: the median of five samples a second apart, with the last sample's split.
double idleMB(pid_t pid, std::vector<ProcessMemory>* last = nullptr)
{
    std::vector<double> samples;
    for (int i = 0; i < 5; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::seconds(1));
        auto tree = treeMemory(pid);
        samples.push_back(double(totalPss(tree)) / kMB);
        if (last) *last = tree;
    }
    return median(samples);
}

// GD_BENCH_SMAPS_DIR=folder keeps each process's /proc/<pid>/smaps at the moment measured,
// to see which mappings the figure is made of.
void keepSmaps(const std::vector<ProcessMemory>& tree, const std::string& moment)
{
    const char* dir = std::getenv("GD_BENCH_SMAPS_DIR");
    if (!dir) return;
    std::filesystem::create_directories(dir);
    for (const auto& m : tree)
        std::ofstream(std::string(dir) + "/" + moment + "-" + m.name + "-" + std::to_string(m.pid) + ".smaps")
            << readSmall("/proc/" + std::to_string(m.pid) + "/smaps");
}

// Screen-sized buffers (render targets, canvases, frame copies) are most of what a showing
// leaves behind: the PSS of the anonymous and shared-memory mappings of a process that are at
// least one screen of 4-byte pixels large, and that as a number of screens. Mappings the
// kernel has merged count together, so the number is what they hold, not how many there are.
struct ScreenBuffers {
    uint64_t pss = 0;
    double screens = 0;
};

ScreenBuffers screenBuffers(pid_t pid, uint64_t screenBytes)
{
    ScreenBuffers out;
    std::istringstream smaps(readSmall("/proc/" + std::to_string(pid) + "/smaps"));
    uint64_t size = 0;
    bool counted = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long from = 0, to = 0;
        char perms[8] = {};
        int nameAt = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &from, &to, perms, &nameAt) == 3) {
            std::string name = nameAt > 0 && size_t(nameAt) <= line.size() ? line.substr(size_t(nameAt)) : "";
            const bool anonymous = name.empty() || name == "[heap]";
            const bool shared = name.find("SYSV") != std::string::npos || name.find("memfd:") != std::string::npos;
            size = to - from;
            counted = (anonymous || shared) && size >= screenBytes;
            continue;
        }
        uint64_t kb = 0;
        if (counted && std::sscanf(line.c_str(), "Pss: %lu kB", &kb) == 1) out.pss += kb * 1024;
    }
    out.screens = screenBytes ? double(out.pss) / double(screenBytes) : 0;
    return out;
}

void printTree(const std::vector<ProcessMemory>& tree, uint64_t screenBytes)
{
    for (const auto& m : tree) {
        ScreenBuffers buffers = screenBuffers(m.pid, screenBytes);
        std::printf("    %-18s %7.1f MB  (anonymous %.1f, files %.1f, shared memory %.1f; in screen-sized buffers "
                    "%.1f MB = %.1f screens)\n",
                    m.name.c_str(), double(m.pss) / kMB, double(m.anon) / kMB, double(m.file) / kMB,
                    double(m.shmem) / kMB, double(buffers.pss) / kMB, buffers.screens);
    }
}

// Key presses through XTest, as a person's would arrive: modifiers down, the key, all up.
void pressKeys(Display* dpy, std::initializer_list<KeySym> keys)
{
    for (KeySym k : keys) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), True, CurrentTime);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, *it), False, CurrentTime);
    XFlush(dpy);
}

void drawStroke(int x0, int x1, int y)
{
    xdotool({"mousemove", std::to_string(x0), std::to_string(y), "mousedown", "1"});
    for (int px = x0 + 40; px <= x1; px += 40) xdotool({"mousemove", std::to_string(px), std::to_string(y)});
    xdotool({"mouseup", "1"});
}

std::optional<nlohmann::json> readIndex(const std::string& path)
{
    std::string text = readSmall(path);
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
}

// Whether every key has its recognised text in the index ("items", keyed by library path).
bool allRecognised(const std::string& indexPath, const std::vector<std::string>& keys)
{
    auto index = readIndex(indexPath);
    if (!index || !index->contains("items")) return false;
    const nlohmann::json& items = (*index)["items"];
    for (const auto& key : keys) {
        auto it = items.find(key);
        if (it == items.end() || !it->is_object() || !it->contains("text")) return false;
    }
    return true;
}

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main()
{
    useBundleBesideExecutable();
    XDisplay x;
    if (!x) return 1;
    const int width = x.width(), height = x.height();
    const bool is4K = width >= 3840;
    const uint64_t screenBytes = uint64_t(width) * uint64_t(height) * 4;
    std::printf("screen %dx%d, bundle %s; other engineers share this machine's processors (the timings depend "
                "on that: medians of %d)\n",
                width, height, std::getenv("GD_BUNDLE"), kScreenshots);

    Home home;
    const std::string library = home.path() + "/Lib";
    home.writeDefaults({{"libraryPath", library}});
    TestPattern pattern;
    run({"xdotool", "mousemove", std::to_string(width / 4), std::to_string(height / 2)});
    focusRoot();
    Program::Options options;
    options.maxLifetime = 1500;
    Program app(home, options);
    if (!showOverlayOnceReady(app)) return 1;
    size_t from = app.mark();
    pressKeys(x.get(), {XK_Alt_L, XK_g});
    if (!app.waitForLine(kHiddenLine, 5, Match::Exact, from)) return 1;
    waitQuiet(app, 0.5);

    // ---- three showings, a stroke each
    for (int i = 0; i < kShowings; ++i) {
        from = app.mark();
        pressKeys(x.get(), {XK_Alt_L, XK_g});
        if (!app.waitForLine(kShownLine, 5, Match::Exact, from)) return 1;
        drawStroke(width / 5, width / 2, height / 3 + 60 * i);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        from = app.mark();
        pressKeys(x.get(), {XK_Alt_L, XK_g});
        if (!app.waitForLine(kHiddenLine, 5, Match::Exact, from)) return 1;
        waitQuiet(app, 0.3);
    }
    // What only a showing needs is let go a few seconds after it ends...
    std::this_thread::sleep_for(std::chrono::seconds(6));
    std::vector<ProcessMemory> keptTree;
    const double kept = idleMB(app.pid(), &keptTree);
    std::printf("6 s after the last hide, the page as it was: %7.1f MB PSS\n", kept);
    // ...and the page itself is started afresh a little later, which gives back its buffers.
    const bool released = app.findLine(kPageReleasedLine, 40, Match::Exact, from).has_value();
    if (!released) std::printf("    the page was NOT started afresh within 40 s of the hide\n");
    waitQuiet(app, 1.0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<ProcessMemory> freshTree;
    const double fresh = idleMB(app.pid(), &freshTree);
    std::printf("after the page was started afresh, ready for the next Alt-G: %7.1f MB PSS\n", fresh);
    printTree(freshTree, screenBytes);

    // What the fresh page costs the next showing: Alt-G until shown, the first time after the
    // release and then with the page warm.
    auto altGMs = [&] {
        const size_t before = app.mark();
        auto start = Clock::now();
        pressKeys(x.get(), {XK_Alt_L, XK_g});
        if (!app.waitForLine(kShownLine, 10, Match::Exact, before)) return -1.0;
        const double ms = secondsSince(start) * 1000;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const size_t shown = app.mark();
        pressKeys(x.get(), {XK_Alt_L, XK_g});
        if (!app.waitForLine(kHiddenLine, 5, Match::Exact, shown)) return -1.0;
        waitQuiet(app, 0.3);
        return ms;
    };
    const double afterRelease = altGMs(), warm = altGMs();
    if (afterRelease < 0 || warm < 0) return 1;
    std::printf("Alt-G -> shown, first showing after the release %.1f ms, the next %.1f ms\n", afterRelease, warm);

    // Unused for some minutes, the page's process is ended: what the program weighs while it
    // waits for the next use.
    from = app.mark();
    if (!app.findLine(kPageAsleepLine, 360, Match::Exact, from)) {
        std::printf("    the page was NOT ended within 360 s of the hide\n");
        return 1;
    }
    waitQuiet(app, 1.0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<ProcessMemory> idleTree;
    const double idle = idleMB(app.pid(), &idleTree);
    const double idleTarget = is4K ? kIdleTarget4KMB : kIdleTarget1080MB;
    std::printf("idle after %d showings with a stroke, the page unused since: %7.1f MB PSS   (target < %.0f MB at %s) %s\n",
                kShowings, idle, idleTarget, is4K ? "3840x2160" : "1920x1080", verdict(idle < idleTarget));
    printTree(idleTree, screenBytes);
    keepSmaps(idleTree, "idle");
    if (const int others = othersMappingWebKit(idleTree))
        std::printf("    NOT ALONE: %d other processes map WebKit's library, so its pages count only in part here "
                    "and the figures are lower than for the program alone\n",
                    others);
    // The next use pays for a new page once.
    const double afterSleep = altGMs(), warmAgain = altGMs();
    if (afterSleep < 0 || warmAgain < 0) return 1;
    std::printf("Alt-G -> shown, first showing after the page was ended %.1f ms (start-up's target < 700 ms), the "
                "next %.1f ms\n",
                afterSleep, warmAgain);
    // GD_BENCH_IDLE_ONLY=1 stops here, to compare settings quickly.
    if (std::getenv("GD_BENCH_IDLE_ONLY")) return 0;

    // ---- six screenshots in a row, each saved and recognised
    std::atomic<bool> sampling{true};
    std::atomic<uint64_t> peak{0};
    std::vector<ProcessMemory> peakTree;  // written by the sampler only, read after it has stopped
    // GD_BENCH_TIMELINE=1 prints each process's PSS every half second, to see what the peak is made of.
    const bool timeline = std::getenv("GD_BENCH_TIMELINE") != nullptr;
    const auto sampleStart = Clock::now();
    std::thread sampler([&] {
        for (int n = 0; sampling; ++n) {
            std::vector<ProcessMemory> tree = treeMemory(app.pid());
            uint64_t now = totalPss(tree);
            if (timeline && n % 10 == 0) {
                std::string line;
                for (const auto& m : tree)
                    line += " " + m.name.substr(0, 8) + " " + std::to_string(int(double(m.pss) / kMB)) + " (anon " +
                            std::to_string(int(double(m.anon) / kMB)) + ")";
                std::fprintf(stderr, "timeline %6.1f s total %5.0f MB:%s\n", secondsSince(sampleStart),
                             double(now) / kMB, line.c_str());
            }
            if (now > peak) {
                peak = now;
                peakTree = std::move(tree);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::vector<double> dialogMs, saveMs;
    std::vector<std::string> keys;
    for (int i = 0; i < kScreenshots; ++i) {
        focusRoot();
        from = app.mark();
        auto start = Clock::now();
        pressKeys(x.get(), {XK_Alt_L, XK_Shift_L, XK_s});
        std::optional<WindowInfo> w;
        bool keyed = XDisplay::waitUntil([&] { return (w = x.mappedWindowOf(app.pid())) && x.focus() == w->id; }, 10);
        if (!keyed) {
            std::fprintf(stderr, "screenshot %d: no dialog with the keyboard within 10 s\n%s", i + 1,
                         app.transcript(from).c_str());
            sampling = false;
            sampler.join();
            return 1;
        }
        dialogMs.push_back(secondsSince(start) * 1000);
        // The dialog's first field takes the keyboard a moment after the panel does.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        from = app.mark();
        start = Clock::now();
        pressKeys(x.get(), {XK_Control_L, XK_Return});
        auto saved = app.findLine("Glimmerdock: saved ", 10, Match::Prefix, from);
        if (!saved) {
            std::fprintf(stderr, "screenshot %d: nothing saved within 10 s\n%s", i + 1, app.transcript(from).c_str());
            sampling = false;
            sampler.join();
            return 1;
        }
        saveMs.push_back(secondsSince(start) * 1000);
        if (timeline) std::fprintf(stderr, "timeline %6.1f s screenshot %d saved\n", secondsSince(sampleStart), i + 1);
        keys.push_back(saved->substr(std::strlen("Glimmerdock: saved ")));
        if (!app.waitForLine(kHiddenLine, 5, Match::Exact, from)) break;
    }
    auto burstStart = Clock::now();
    bool recognised = XDisplay::waitUntil([&] { return allRecognised(library + "/.glimmerdock.json", keys); }, 600);
    const double recognitionSeconds = secondsSince(burstStart);
    if (timeline) std::fprintf(stderr, "timeline %6.1f s all recognised\n", secondsSince(sampleStart));
    std::this_thread::sleep_for(std::chrono::seconds(30));
    sampling = false;
    sampler.join();
    std::vector<ProcessMemory> afterTree;
    const double after = idleMB(app.pid(), &afterTree);
    const double peakMB = double(peak) / kMB;

    std::printf("%d screenshots in a row (%s): Alt-Shift-S -> dialog with the keyboard, median %.1f ms, max %.1f ms "
                "(target < %.0f ms at 3840x2160) %s\n",
                kScreenshots, is4K ? "4K" : "not 4K: the targets are for 4K", median(dialogMs),
                *std::max_element(dialogMs.begin(), dialogMs.end()), kDialogTargetMs,
                verdict(median(dialogMs) < kDialogTargetMs));
    std::printf("    Ctrl-Enter -> file and index entry written, median %.1f ms, max %.1f ms (target < %.0f ms) %s\n",
                median(saveMs), *std::max_element(saveMs.begin(), saveMs.end()), kSaveTargetMs,
                verdict(median(saveMs) < kSaveTargetMs));
    std::printf("    recognition of all %d done %.1f s after the last save%s\n", kScreenshots, recognitionSeconds,
                recognised ? "" : " (NOT DONE: the index lacks their text)");
    std::printf("    peak while they ran  %7.1f MB PSS   (target < %.0f MB) %s\n", peakMB, kPeakTargetMB,
                verdict(peakMB < kPeakTargetMB));
    for (const auto& m : peakTree)
        std::printf("        at the peak %-18s %7.1f MB  (anonymous %.1f, files %.1f, shared memory %.1f)\n",
                    m.name.c_str(), double(m.pss) / kMB, double(m.anon) / kMB, double(m.file) / kMB,
                    double(m.shmem) / kMB);
    // The screenshots' notes used the page, so 30 s on it is awake, as after any use: what the
    // burst must have given back is measured against the idle level with the page awake.
    std::printf("    30 s after the last recognition %7.1f MB PSS, %+.0f %% of idle with the page awake (target within "
                "%.0f %% of %.1f MB) %s\n",
                after, 100 * (after - fresh) / fresh, 100 * kSettleMargin, fresh,
                verdict(recognised && after <= fresh * (1 + kSettleMargin)));
    printTree(afterTree, screenBytes);
    keepSmaps(afterTree, "after");
    if (const int others = othersMappingWebKit(afterTree))
        std::printf("    NOT ALONE: %d other processes map WebKit's library by now; the figures above are low\n", others);
    return 0;
}
