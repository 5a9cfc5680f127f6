// The Wayland capture: against a compositor of our own for the faults (formats, refusals,
// an output that goes away, a missing protocol, no memory), and against the real headless
// sway of tests/desktop/session-sway for the pixels, which must equal a grim shot of the
// same output. Run with: tests/desktop/session-sway ctest --test-dir build -L wayland

#include "desktop/MainLoop.h"
#include "platform/Dispatch.h"
#include "platform/Image.h"
#include "platform/Log.h"
#include "platform/linux/MainQueueGLib.h"
#include "platform/linux/wayland/ScreenCaptureWayland.h"
#include "wayland/FakeCompositor.h"

#include <gtest/gtest.h>
#include <gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client-protocol.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace gd {
namespace {

using testing::FakeCompositor;

using testing::pumpFor;
using testing::runUntil;
using Result = testing::CaptureResult;

// A non-void function cannot use gtest's fatal ASSERT macros, so a completion that never came is
// recorded as a plain failure and the result is still returned. Callers must therefore test the
// image themselves before reading its pixels.
Result captureAndWait(ScreenCaptureWayland& capture, const std::string& output, int width, int height) {
    Result result = testing::captureAndWait(
        [&](testing::CaptureCompletion done) { capture.captureOutput(output, width, height, std::move(done)); });
    EXPECT_TRUE(result.completed) << "the capture never completed";
    return result;
}

// Reads the log lines written while it lives.
class LogLines {
public:
    // The sink holds `this`, so the object has to stay where it is while the sink is installed;
    // the mutex member already rules out copying and moving. The destructor installs an empty sink
    // before the members it uses are gone.
    LogLines() {
        setLogSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogLines() { setLogSink({}); }
    // Returns a copy made under the lock, so the caller can compare it while further lines may
    // still be arriving.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class WaylandCapture : public ::testing::Test {
protected:
    // The queue is static because setMainQueue is given its address and the suites share it:
    // SwayCapture calls this function again and gets the same object rather than a second one.
    static void SetUpTestSuite() {
        static MainQueueGLib queue;
        setMainQueue(&queue);
        // The fake compositor's socket needs a runtime folder; session-sway gives one.
        if (!std::getenv("XDG_RUNTIME_DIR")) {
            // mkdtemp replaces the six X characters in place, so it needs a writable buffer and
            // works only once on this string. A second call of this function does not get here,
            // because XDG_RUNTIME_DIR is set by then.
            static std::string dir = std::filesystem::temp_directory_path() / "gd-wayland-test-XXXXXX";
            ASSERT_TRUE(mkdtemp(dir.data()));
            setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        }
    }
};

// ---- against the fake compositor

TEST_F(WaylandCapture, Capture_EveryReadableFormat) {
    // The cases vary the channel order, the width of a channel (8 or 10 bits) and the row order,
    // and must all come out as the same RGBA picture.
    struct Case {
        const char* name;
        uint32_t format;
        bool yInvert;
    } cases[] = {
        {"XRGB8888", WL_SHM_FORMAT_XRGB8888, false},  {"ARGB8888", WL_SHM_FORMAT_ARGB8888, false},
        {"XBGR8888", WL_SHM_FORMAT_XBGR8888, false},  {"ABGR8888", WL_SHM_FORMAT_ABGR8888, false},
        {"XRGB2101010", WL_SHM_FORMAT_XRGB2101010, false}, {"XBGR2101010", WL_SHM_FORMAT_XBGR2101010, false},
        {"XRGB8888 upside down", WL_SHM_FORMAT_XRGB8888, true}, {"XBGR8888 upside down", WL_SHM_FORMAT_XBGR8888, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCompositor::Options options;
        options.format = c.format;
        options.yInvert = c.yInvert;
        // A new compositor and a new capture for each case, so no buffer or connection from one
        // format can help the next.
        FakeCompositor compositor(options);
        ScreenCaptureWayland capture(compositor.socket().c_str());
        ASSERT_TRUE(capture.isSupported());
        // The requested size is the output's own, so no scaling takes place and the pixels below
        // can be compared exactly.
        const Result result = captureAndWait(capture, "FAKE-1", options.width, options.height);
        EXPECT_EQ(result.calls, 1);
        EXPECT_FALSE(result.error) << *result.error;
        ASSERT_TRUE(result.image);
        ASSERT_EQ(result.image.width(), options.width);
        ASSERT_EQ(result.image.height(), options.height);
        EXPECT_TRUE(result.image.iccProfile().empty()) << "an output without a profile is sRGB";
        EXPECT_EQ(compositor.lastOverlayCursor(), 0) << "the pointer must not be drawn";
        const std::vector<uint8_t> rgba = images::rgbaPixels(result.image);
        // Wrong pixels are counted and checked once at the end; a swapped channel then gives one
        // failure with a number instead of one for each pixel.
        int bad = 0;
        for (int y = 0; y < options.height; ++y)
            for (int x = 0; x < options.width; ++x) {
                uint8_t want[3];
                FakeCompositor::pixel(x, y, want);
                // Rows are packed, four bytes to a pixel: with a width of 64, pixel (3, 2) starts
                // at (2 * 64 + 3) * 4 = 524. Alpha must read 255 even for formats whose fourth
                // byte carries no meaning.
                const uint8_t* got = &rgba[(size_t(y) * options.width + x) * 4];
                if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2] || got[3] != 255) ++bad;
            }
        EXPECT_EQ(bad, 0);
    }
}

// Halving both sides makes each result pixel stand for one 2 × 2 block of the output, which gives
// a value that can be computed by hand.
TEST_F(WaylandCapture, Capture_OtherSizeIsScaledWholeOutput) {
    FakeCompositor::Options options;
    FakeCompositor compositor(options);
    ScreenCaptureWayland capture(compositor.socket().c_str());
    const Result result = captureAndWait(capture, "FAKE-1", options.width / 2, options.height / 2);
    ASSERT_TRUE(result.image);
    EXPECT_EQ(result.image.width(), options.width / 2);
    EXPECT_EQ(result.image.height(), options.height / 2);
    // The last pixel is the mean of the output's last 2 × 2 block: the whole output, not a crop.
    const std::vector<uint8_t> rgba = images::rgbaPixels(result.image);
    const uint8_t* last = &rgba[rgba.size() - 4];
    int sum = 0;
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            uint8_t c[3];
            // The offsets 0 and 1 reach the last two columns and rows, for example 62 and 63 of
            // 64. Only green is summed, as one channel is enough to tell the corner from another
            // place.
            FakeCompositor::pixel(options.width - 2 + dx, options.height - 2 + dy, c);
            sum += c[1];
        }
    // Adding 2 before the division rounds to the nearest value: a sum of 9 gives 11 / 4 = 2, and a
    // sum of 10 gives 12 / 4 = 3.
    EXPECT_EQ(last[1], (sum + 2) / 4);
}

TEST_F(WaylandCapture, Capture_FaultsEndInOneCompletionWithTheirError) {
    // Each row sets up one fault and the exact text it must produce. `output` is the name the
    // capture asks for, while the compositor's own output stays FAKE-1, which is how the last row
    // gets an unknown one. The stride in the absurd case is 20000 * 4 = 80000.
    struct Case {
        const char* name;
        FakeCompositor::Behaviour behaviour;
        uint32_t format;
        int width, height;
        std::string output;
        std::string error;
    } cases[] = {
        {"refused", FakeCompositor::Behaviour::Refuse, WL_SHM_FORMAT_XRGB8888, 64, 48, "FAKE-1",
         "the compositor refused to copy output FAKE-1"},
        {"output unplugged during the copy", FakeCompositor::Behaviour::RemoveOutput, WL_SHM_FORMAT_XRGB8888, 64, 48,
         "FAKE-1", "output FAKE-1 disappeared during the capture"},
        {"no frame ever", FakeCompositor::Behaviour::Silent, WL_SHM_FORMAT_XRGB8888, 64, 48, "FAKE-1",
         "output FAKE-1 sent no frame within 1000 ms"},
        {"16-bit pixels", FakeCompositor::Behaviour::Copy, WL_SHM_FORMAT_RGB565, 64, 48, "FAKE-1",
         "output FAKE-1 has the pixel format 0x36314752, which cannot be read"},
        // Offered, never allocated: 400 million pixels would be 1.6 GB of shared memory.
        {"absurd buffer", FakeCompositor::Behaviour::Copy, WL_SHM_FORMAT_XRGB8888, 20000, 20000, "FAKE-1",
         "output FAKE-1 offers a 20000x20000 buffer (stride 80000), which cannot be captured"},
        {"unknown output", FakeCompositor::Behaviour::Copy, WL_SHM_FORMAT_XRGB8888, 64, 48, "HDMI-9",
         "output HDMI-9 is not connected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCompositor::Options options;
        options.behaviour = c.behaviour;
        options.format = c.format;
        options.width = c.width, options.height = c.height;
        FakeCompositor compositor(options);
        ScreenCaptureWayland capture(compositor.socket().c_str());
        // The request stays at 64 × 48 whatever size the compositor offers, so the absurd case has
        // to be turned down for the offered buffer and not for the requested size.
        const Result result = captureAndWait(capture, c.output, 64, 48);
        EXPECT_EQ(result.calls, 1);
        EXPECT_FALSE(result.image);
        EXPECT_EQ(result.error.value_or("(none)"), c.error);
    }
}

TEST_F(WaylandCapture, Capture_OutputGoneAfterwardsIsNotConnected) {
    FakeCompositor::Options options;
    options.behaviour = FakeCompositor::Behaviour::RemoveOutput;
    FakeCompositor compositor(options);
    ScreenCaptureWayland capture(compositor.socket().c_str());
    // The output is known as soon as the constructor returns, before any capture; this also proves
    // that the empty list further down comes from the removal.
    ASSERT_EQ(capture.outputs().size(), 1u);
    EXPECT_FALSE(captureAndWait(capture, "FAKE-1", 64, 48).image);
    EXPECT_TRUE(capture.outputs().empty());
    // The second request fails at the name lookup, so its text differs from the "disappeared
    // during the capture" that a removal in mid-copy gives.
    EXPECT_EQ(captureAndWait(capture, "FAKE-1", 64, 48).error.value_or(""), "output FAKE-1 is not connected");
}

TEST_F(WaylandCapture, Construct_MissingProtocolIsNamedOnce) {
    struct Case {
        bool screencopy, xdgOutput;
        std::string missing;
    } cases[] = {
        {false, true, "zwlr_screencopy_manager_v1 (wlr-screencopy-unstable-v1)"},
        {true, false, "zxdg_output_manager_v1 (xdg-output-unstable-v1)"},
    };
    // Each case withholds one of the two protocols and offers the other, so the message has to
    // name the one that is really absent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        FakeCompositor::Options options;
        options.screencopy = c.screencopy;
        options.xdgOutput = c.xdgOutput;
        FakeCompositor compositor(options);
        // Installed before the capture is constructed, because the constructor may already write
        // to the log.
        LogLines log;
        ScreenCaptureWayland capture(compositor.socket().c_str());
        EXPECT_FALSE(capture.isSupported());
        const Result first = captureAndWait(capture, "FAKE-1", 64, 48);
        const Result second = captureAndWait(capture, "FAKE-1", 64, 48);
        EXPECT_FALSE(first.image);
        EXPECT_EQ(first.error.value_or(""), "the compositor offers no " + c.missing);
        EXPECT_EQ(second.error, first.error);
        // Read after both captures: construction and two failed requests together may leave one
        // line, while each request still gets the error for itself.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Glimmerdock: the compositor offers no " + c.missing +
                                                        ": screen capture cannot work"});
        // Most telling when only xdg-output is absent: screencopy is on offer there, and still no
        // copy may be requested.
        EXPECT_EQ(compositor.captureRequests(), 0);
    }
}

TEST_F(WaylandCapture, Construct_NoCompositorFailsCleanly) {
    LogLines log;
    ScreenCaptureWayland capture("gd-no-such-compositor");
    EXPECT_FALSE(capture.isSupported());
    const Result result = captureAndWait(capture, "HEADLESS-1", 64, 48);
    EXPECT_EQ(result.calls, 1);
    EXPECT_FALSE(result.image);
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // line is the reason for the failure and is left open.
    EXPECT_EQ(log.lines()[0].rfind("Glimmerdock: cannot connect to the Wayland display: ", 0), 0u) << log.lines()[0];
}

// The shared memory of a whole output is not kept between showings.
TEST_F(WaylandCapture, Capture_ReleasesItsMemoryWhenIdle) {
    // Distinct buffers mapped in this process: ours, and the same memory mapped again by the
    // compositor, which runs here too.
    auto mapped = [] {
        // Each line of this file describes one mapping as range, mode, offset, device, inode and
        // path. Two mappings of one memfd are two lines with the same inode, so the set counts
        // buffers and not mappings.
        std::ifstream maps("/proc/self/maps");
        std::string line;
        std::set<std::string> inodes;
        while (std::getline(maps, line)) {
            if (line.find("memfd:glimmerdock-capture") == std::string::npos) continue;
            std::istringstream fields(line);
            std::string range, mode, offset, device, inode;
            fields >> range >> mode >> offset >> device >> inode;
            inodes.insert(inode);
        }
        return int(inodes.size());
    };
    FakeCompositor::Options options;
    FakeCompositor compositor(options);
    ScreenCaptureWayland capture(compositor.socket().c_str());
    // The baseline: constructing a capture maps nothing, so the counts below come from the
    // captures alone.
    ASSERT_EQ(mapped(), 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(captureAndWait(capture, "FAKE-1", 64, 48).image);
    EXPECT_EQ(mapped(), 1) << "one buffer, reused";
    // Together the two waits put the release somewhere between 1.0 and 2.5 seconds after the last
    // capture. A change to the idle time in the capture has to stay inside that window or move
    // these numbers.
    pumpFor(1.0);
    EXPECT_EQ(mapped(), 1) << "kept while captures follow each other";
    pumpFor(1.5);
    // Zero needs the compositor's mapping to be gone as well, since its line would carry the same
    // inode.
    EXPECT_EQ(mapped(), 0);
}

// A compositor that goes away (a restart) fails the capture in flight, and the next capture
// reaches the new one.
TEST_F(WaylandCapture, Capture_ReconnectsAfterTheCompositorRestarts) {
    FakeCompositor::Options options;
    auto compositor = std::make_unique<FakeCompositor>(options);
    const std::string socket = compositor->socket();
    // This one object lives through both compositors, so the recovery has to happen inside it and
    // not through a new construction.
    ScreenCaptureWayland capture(socket.c_str());
    ASSERT_TRUE(captureAndWait(capture, "FAKE-1", 64, 48).image);
    compositor.reset();
    // Nothing tells the capture beforehand that its peer has gone; it must find out during this
    // request and still complete exactly once.
    const Result during = captureAndWait(capture, "FAKE-1", 64, 48);
    EXPECT_EQ(during.calls, 1);
    EXPECT_FALSE(during.image);
    EXPECT_EQ(during.error.value_or("").rfind("the Wayland connection broke: ", 0), 0u) << during.error.value_or("");
    compositor = std::make_unique<FakeCompositor>(options);
    // The capture knows only the socket name it was built with, so the restarted compositor must
    // have taken the same one for the rest to mean anything.
    ASSERT_EQ(compositor->socket(), socket);
    const Result after = captureAndWait(capture, "FAKE-1", 64, 48);
    EXPECT_TRUE(after.image) << after.error.value_or("");
}

// A socket that takes the connection and never says a word: the constructor and each capture
// give up after their time-out instead of holding the main thread.
TEST_F(WaylandCapture, Construct_MuteCompositorDoesNotHang) {
    // The process id keeps runs that share a runtime folder from binding the same path.
    const std::string name = "gd-mute-" + std::to_string(getpid());
    const std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name;
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // accept is never called. The kernel completes connections from the backlog by itself, so the
    // client connects and can send its requests, and only the answer is missing. The backlog of 4
    // leaves room for further attempts.
    ASSERT_EQ(listen(listener, 4), 0);
    LogLines log;
    const gint64 start = g_get_monotonic_time();
    ScreenCaptureWayland capture(name.c_str());
    // g_get_monotonic_time counts microseconds, so the bound is 3 seconds against a time-out of
    // 1000 ms. The slack is there for a slow machine; the check is against hanging, not for
    // precision.
    EXPECT_LT(g_get_monotonic_time() - start, 3000000) << "the constructor waited far beyond its time-out";
    EXPECT_FALSE(capture.isSupported());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Glimmerdock: the compositor did not answer within 1000 ms: "
                                                    "screen capture cannot work"});
    const Result result = captureAndWait(capture, "FAKE-1", 64, 48);
    EXPECT_EQ(result.calls, 1);
    EXPECT_FALSE(result.image);
    close(listener);
    // Closing a listening Unix socket leaves its file in the folder, so it is removed separately.
    unlink(path.c_str());
}

TEST_F(WaylandCapture, Capture_CompositorThatStartsLaterIsReached) {
    LogLines log;
    std::string socket;
    {
        FakeCompositor::Options options;
        // The probe is destroyed at the end of this block, before the capture is built, so the
        // capture gets a name that nobody listens on.
        FakeCompositor probe(options);  // learns the name the next fake will take
        socket = probe.socket();
    }
    ScreenCaptureWayland capture(socket.c_str());
    EXPECT_FALSE(capture.isSupported());
    FakeCompositor::Options options;
    FakeCompositor compositor(options);
    // Guards the assumption behind the probe: with another name the capture would go on looking at
    // the old socket.
    ASSERT_EQ(compositor.socket(), socket);
    const Result result = captureAndWait(capture, "FAKE-1", 64, 48);
    EXPECT_TRUE(result.image) << result.error.value_or("");
    // The answer was false after construction and turns true here, so support is not settled once
    // and for all by the constructor.
    EXPECT_TRUE(capture.isSupported());
    EXPECT_EQ(log.lines().size(), 1u) << "one line for the failed start, none for the capture";
}

// The shared memory for a frame cannot be had: here a file-size limit below the frame's size,
// which fails the memfd's allocation as a full memory would.
TEST_F(WaylandCapture, Capture_NoMemoryForTheBuffer) {
    FakeCompositor::Options options;
    // 1024 * 1024 pixels of 4 bytes are 4194304 bytes, four times the limit of 1 << 20 = 1048576
    // set below.
    options.width = 1024, options.height = 1024;  // 4 MB
    FakeCompositor compositor(options);
    ScreenCaptureWayland capture(compositor.socket().c_str());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when the limit is passed. Ignored, it lets the call fail
    // with EFBIG, whose text is the "File too large" expected below.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit keeps its value, so an unprivileged process
    // can raise the soft one again afterwards.
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Result result = captureAndWait(capture, "FAKE-1", 1024, 1024);
    // The limit and the ignored signal apply to the whole process, so both are put back right
    // after the capture and before the results are checked.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(result.calls, 1);
    EXPECT_FALSE(result.image);
    EXPECT_EQ(result.error.value_or(""), "no memory for the capture of FAKE-1: File too large");
    // And the next one, with memory, works.
    EXPECT_TRUE(captureAndWait(capture, "FAKE-1", 1024, 1024).image);
}

// ---- against the session's sway

std::string run(const std::string& command) {
    // The command goes through a shell, so quoting is up to the caller. A command that cannot be
    // started gives an empty string; one that exits with an error is reported as a failure but its
    // output is still returned. The call blocks until the command ends.
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const gchar* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr,
                      &status, &error)) {
        ADD_FAILURE() << command << ": " << error->message;
        g_error_free(error);
        return "";
    }
    std::string text = out ? out : "";
    g_free(out);
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << command << " failed";
    return text;
}

// Position and size use different units: at scale 2, an output of 1920 × 1080 pixels covers only
// 960 × 540 logical units. The scale is a whole number here, so a fractional one such as 1.5 would
// be cut to 1; the suite sets 1 and 2.
struct SwayOutput {
    std::string name;
    int x = 0, y = 0;  // logical
    int pixelWidth = 0, pixelHeight = 0;
    int scale = 1;
};

std::vector<SwayOutput> swayOutputs() {
    std::vector<SwayOutput> list;
    // With exceptions turned off, text that is not JSON parses to a discarded value. That is not
    // an array, so the caller gets an empty list.
    const auto json = nlohmann::json::parse(run("swaymsg -r -t get_outputs"), nullptr, false);
    if (!json.is_array()) return list;
    for (const auto& o : json)
        list.push_back({o.value("name", ""), o["rect"].value("x", 0), o["rect"].value("y", 0),
                        o["current_mode"].value("width", 0), o["current_mode"].value("height", 0),
                        int(o.value("scale", 1.0))});
    return list;
}

// Every pixel differs from its neighbours and no two columns repeat within an output.
void gradient(int x, int y, uint8_t rgb[3]) {
    // The moduli differ so that the channels do not wrap together: at x = 251 in row 0 red is back
    // at 0, but blue has reached 251 / 7 = 35. A shifted or mirrored picture therefore does not
    // match.
    rgb[0] = uint8_t(x % 251), rgb[1] = uint8_t(y % 241), rgb[2] = uint8_t((x / 7 + y / 5) % 256);
}

// GDK and sway both give the position in logical units, so the top left corner identifies an
// output as long as no two share it. Null means that GDK has no monitor there, which the caller
// has to check.
GdkMonitor* monitorAt(int x, int y) {
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(monitor, &r);
        if (r.x == x && r.y == y) return monitor;
    }
    return nullptr;
}

// A layer surface covering one output, drawing `paint` at the output's device pixels. It is
// another client's picture in the capture's eyes: GDK's connection is not the capture's.
class OutputSurface {
public:
    using Paint = std::function<void(int x, int y, uint8_t rgb[3])>;
    // The window must become a layer surface before it is first shown, so
    // gtk_layer_init_for_window comes straight after creation and show_all last. The draw handler
    // keeps `this`, so the object must not move while the window exists; the destructor destroys
    // the window first.
    OutputSurface(const SwayOutput& output, GtkLayerShellLayer layer, Paint paint) : paint_(std::move(paint)) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_layer_init_for_window(GTK_WINDOW(window_));
        gtk_layer_set_layer(GTK_WINDOW(window_), layer);
        for (auto edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT, GTK_LAYER_SHELL_EDGE_TOP,
                          GTK_LAYER_SHELL_EDGE_BOTTOM})
            gtk_layer_set_anchor(GTK_WINDOW(window_), edge, TRUE);
        // A zone of -1 asks the compositor to ignore the space reserved by panels, so the surface
        // covers the whole output.
        gtk_layer_set_exclusive_zone(GTK_WINDOW(window_), -1);
        GdkMonitor* monitor = monitorAt(output.x, output.y);
        EXPECT_TRUE(monitor) << "GDK has no monitor at " << output.x << "," << output.y;
        gtk_layer_set_monitor(GTK_WINDOW(window_), monitor);
        GtkWidget* area = gtk_drawing_area_new();
        gtk_container_add(GTK_CONTAINER(window_), area);
        // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can
        // cast; this works only without captures, hence the object comes in through `data`.
        // Returning TRUE ends the handling of the signal here.
        g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer data) -> gboolean {
                             static_cast<OutputSurface*>(data)->draw(widget, cr);
                             return TRUE;
                         }),
                         this);
        gtk_widget_show_all(window_);
    }
    ~OutputSurface() { gtk_widget_destroy(window_); }
    GtkWidget* window() const { return window_; }
    int draws() const { return draws_; }
    // Drawn at the output's scale: GTK may draw once at 1 before it learns the output's.
    bool drawnAt(int scale) const { return draws_ > 0 && lastScale_ == scale; }

private:
    // Paints into an image of device pixels and lets cairo place it one to one. At scale 2 an
    // allocation of 960 × 540 becomes an image of 1920 × 1080, so `paint_` sees the same
    // coordinates that a capture of the output has.
    void draw(GtkWidget* widget, cairo_t* cr) {
        const int scale = gtk_widget_get_scale_factor(widget);
        const int w = gtk_widget_get_allocated_width(widget) * scale, h = gtk_widget_get_allocated_height(widget) * scale;
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        auto* data = cairo_image_surface_get_data(image);
        const int stride = cairo_image_surface_get_stride(image);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t c[3];
                paint_(x, y, c);
                uint8_t* p = data + size_t(y) * stride + size_t(x) * 4;
                // CAIRO_FORMAT_RGB24 is a 32-bit word with blue in its lowest byte, so on a
                // little-endian machine the bytes lie as blue, green, red, unused.
                p[0] = c[2], p[1] = c[1], p[2] = c[0], p[3] = 255;
            }
        // Cairo has to be told that the pixels were written behind its back before the surface is
        // used as a source.
        cairo_surface_mark_dirty(image);
        // Without the device scale the image would be taken as logical units, drawn twice as large
        // at scale 2 and resampled, and no pixel comparison would hold.
        cairo_surface_set_device_scale(image, scale, scale);
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_surface_destroy(image);
        ++draws_;
        lastScale_ = scale;
    }

    GtkWidget* window_ = nullptr;
    Paint paint_;
    int draws_ = 0;
    int lastScale_ = 0;
};

// The path depends only on the output's name, so two shots of one output must not overlap. The
// file is removed as soon as it is decoded.
Image grim(const std::string& output) {
    const std::string path = std::filesystem::temp_directory_path() / ("gd-grim-" + output + ".png");
    run("grim -o " + output + " '" + path + "'");
    Image image = images::decodeFile(path);
    std::filesystem::remove(path);
    return image;
}

// Counts pixels whose colour differs and leaves alpha out. Buffers of unequal length give -1,
// which fails both kinds of check used here: equal to 0 and greater than a million.
int differingPixels(const Image& a, const Image& b) {
    const std::vector<uint8_t> pa = images::rgbaPixels(a), pb = images::rgbaPixels(b);
    if (pa.size() != pb.size()) return -1;
    int bad = 0;
    for (size_t i = 0; i < pa.size(); i += 4)
        if (pa[i] != pb[i] || pa[i + 1] != pb[i + 1] || pa[i + 2] != pb[i + 2]) ++bad;
    return bad;
}

class SwayCapture : public WaylandCapture {
protected:
    // This hides the base class's function of the same name, and gtest calls only this one, so the
    // main queue has to be set up by the explicit call.
    static void SetUpTestSuite() {
        WaylandCapture::SetUpTestSuite();
        ASSERT_TRUE(std::getenv("SWAYSOCK")) << "run under tests/desktop/session-sway";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no Wayland display";
        ASSERT_TRUE(gtk_layer_is_supported()) << "the compositor has no layer-shell";
        // Two outputs side by side, at scales 1 and 2, whatever the session started with.
        if (swayOutputs().size() < 2) run("swaymsg create_output");
        run("swaymsg output HEADLESS-1 mode 1920x1080 scale 1 position 0 0");
        // At scale 1 the first output is 1920 logical units wide, so the second begins exactly at
        // its right edge. The distinct positions are also what monitorAt relies on.
        run("swaymsg output HEADLESS-2 mode 1920x1080 scale 2 position 1920 0");
        // Gives GDK time to hear of the new layout, since monitorAt reads GDK's list of monitors
        // and not sway's.
        pumpFor(0.3);
    }

    // Asks sway again on each call, so the values reflect the current layout. An unknown name is
    // reported as a failure and gives a default object with an empty name.
    SwayOutput output(const std::string& name) {
        for (const SwayOutput& o : swayOutputs())
            if (o.name == name) return o;
        ADD_FAILURE() << "sway has no output " << name;
        return {};
    }
};

TEST_F(SwayCapture, Capture_EqualsGrimAtEachScale) {
    ScreenCaptureWayland capture;
    ASSERT_TRUE(capture.isSupported());
    for (const char* name : {"HEADLESS-1", "HEADLESS-2"}) {
        SCOPED_TRACE(name);
        const SwayOutput o = output(name);
        OutputSurface pattern(o, GTK_LAYER_SHELL_LAYER_BACKGROUND, gradient);
        // A first drawing at scale 1 would be enlarged by the compositor on HEADLESS-2 and blur
        // the pattern, so the wait is for the right scale and not for just any drawing.
        ASSERT_TRUE(runUntil([&] { return pattern.drawnAt(o.scale); }));
        pumpFor(0.3);  // the frame reaches the output
        const Result result = captureAndWait(capture, name, o.pixelWidth, o.pixelHeight);
        ASSERT_TRUE(result.image) << result.error.value_or("");
        EXPECT_EQ(result.image.width(), 1920);   // the mode, not the logical 960 × 540 at scale 2
        EXPECT_EQ(result.image.height(), 1080);
        const Image shot = grim(name);
        ASSERT_TRUE(shot);
        EXPECT_EQ(differingPixels(result.image, shot), 0);
        // And the picture is the pattern itself, not two equally wrong frames.
        const std::vector<uint8_t> rgba = images::rgbaPixels(result.image);
        int bad = 0;
        // The comparison with grim has already covered every pixel, so a sample is enough here:
        // 155 rows of 640 pixels, or 99200 in all.
        for (int y = 0; y < 1080; y += 7)
            for (int x = 0; x < 1920; x += 3) {
                uint8_t want[3];
                gradient(x, y, want);
                const uint8_t* got = &rgba[(size_t(y) * 1920 + x) * 4];
                if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) ++bad;
            }
        EXPECT_EQ(bad, 0);
    }
}

TEST_F(SwayCapture, Capture_ByGlobalNameFindsTheSameOutput) {
    ScreenCaptureWayland capture;
    std::set<std::string> seen;
    for (const auto& o : capture.outputs()) {
        SCOPED_TRACE(o.name);
        seen.insert(o.name);
        EXPECT_EQ(o.pixelWidth, 1920);
        EXPECT_EQ(o.pixelHeight, 1080);
        EXPECT_EQ(o.scale, o.name == "HEADLESS-2" ? 2 : 1);
        std::atomic<bool> done{false};
        std::optional<std::string> error;
        // Asks by the output's global name instead of its text name. The completion writes `error`
        // before it sets `done`, so once the wait sees `done` the error is final.
        capture.capture(o.globalName, o.pixelWidth, o.pixelHeight, [&](Image image, std::optional<std::string> e) {
            error = image ? std::nullopt : e;
            done = true;
        });
        ASSERT_TRUE(runUntil([&] { return done.load(); }));
        EXPECT_FALSE(error) << *error;
    }
    // Equality demands both outputs and no other, so an empty list, which would skip the loop
    // altogether, fails here.
    EXPECT_EQ(seen, (std::set<std::string>{"HEADLESS-1", "HEADLESS-2"}));
}

// Our own surface over the output is taken off for the capture and comes back after it.
TEST_F(SwayCapture, Capture_WithoutOurSurfaceOverTheOutput) {
    ScreenCaptureWayland capture;
    const SwayOutput o = output("HEADLESS-1");
    OutputSurface pattern(o, GTK_LAYER_SHELL_LAYER_BACKGROUND, gradient);
    ASSERT_TRUE(runUntil([&] { return pattern.draws() > 0; }));
    pumpFor(0.2);
    // The reference with only the pattern on the output; the later comparisons are made against
    // it.
    const Image before = grim("HEADLESS-1");

    OutputSurface ours(o, GTK_LAYER_SHELL_LAYER_OVERLAY, [](int, int, uint8_t c[3]) { c[0] = 255, c[1] = 0, c[2] = 255; });
    ASSERT_TRUE(runUntil([&] { return ours.draws() > 0; }));
    pumpFor(0.2);
    // Without this check the test could pass with a surface that never appeared. An output has
    // 1920 * 1080 = 2073600 pixels, and plain magenta must change about half of them or more.
    ASSERT_GT(differingPixels(grim("HEADLESS-1"), before), 1000000) << "our surface is not on the screen";

    int hides = 0, shows = 0;
    std::vector<std::string> asked;
    GtkWidget* window = ours.window();
    // The capture travels on another connection than GDK's, and the compositor keeps no order
    // between two connections. The gdk_display_sync in `hide` waits for a round trip, so the
    // surface's removal has been handled before the capture is requested.
    const int id = capture.addSurface({
        .isOver = [&](const std::string& output) { asked.push_back(output); return output == "HEADLESS-1"; },
        .hide = [&] { ++hides; gtk_widget_hide(window); gdk_display_sync(gdk_display_get_default()); },
        .show = [&] { ++shows; gtk_widget_show(window); },
    });
    const Result result = captureAndWait(capture, "HEADLESS-1", o.pixelWidth, o.pixelHeight);
    ASSERT_TRUE(result.image) << result.error.value_or("");
    EXPECT_EQ(differingPixels(result.image, before), 0) << "the capture holds our own surface";
    // Exactly one hide and one show: the calls must pair up, or the surface would stay hidden or
    // flicker.
    EXPECT_EQ(hides, 1);
    EXPECT_EQ(shows, 1);
    EXPECT_TRUE(gtk_widget_get_visible(window));
    pumpFor(0.3);
    EXPECT_GT(differingPixels(grim("HEADLESS-1"), before), 1000000) << "our surface did not come back";

    // A capture of another output leaves it where it is.
    hides = shows = 0;
    EXPECT_TRUE(captureAndWait(capture, "HEADLESS-2", 1920, 1080).image);
    EXPECT_EQ(hides + shows, 0);
    // isOver was asked about the second output and said no, so the zero above comes from the
    // answer and not from the question being left out.
    EXPECT_EQ(asked.back(), "HEADLESS-2");
    // The callbacks refer to locals of this test, so they are taken out while those still exist;
    // `capture` was declared first and is destroyed last.
    capture.removeSurface(id);
}

// A real compositor without screencopy: weston's headless backend.
TEST(WestonCapture, Construct_NoScreencopyIsNamed) {
    // This test does not use the WaylandCapture fixture, so it sets up a main queue of its own,
    // static because its address is handed over.
    static MainQueueGLib queue;
    setMainQueue(&queue);
    ASSERT_TRUE(std::getenv("XDG_RUNTIME_DIR")) << "run under tests/desktop/session-sway";
    const std::string socket = "gd-weston-" + std::to_string(getpid());
    const std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + socket;
    const std::string arg = "--socket=" + socket;
    const gchar* argv[] = {"weston", "--no-config", "--shell=fullscreen-shell.so", "--backend=headless-backend.so",
                           arg.c_str(), "--width=640", "--height=480", "--log=/dev/null", nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD leaves the child for the waitpid at the end; otherwise GLib would arrange
    // for it to be reaped and the wait would have nothing to collect.
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                          G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, &pid, &error))
        << "weston: " << error->message << " (scripts/setup installs it)";
    // Polls for the socket file up to 100 times with 50 ms between, about 5 seconds, because the
    // spawn returns before weston is ready to take connections.
    for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) g_usleep(50000);
    ASSERT_TRUE(std::filesystem::exists(path)) << "weston did not start";
    {
        // The inner block ends the capture and the log sink before weston is stopped, so the
        // shutdown cannot add a line or break a live connection.
        LogLines log;
        ScreenCaptureWayland capture(socket.c_str());
        EXPECT_FALSE(capture.isSupported());
        const Result result = captureAndWait(capture, "HEADLESS-1", 640, 480);
        EXPECT_EQ(result.calls, 1);
        EXPECT_FALSE(result.image);
        EXPECT_EQ(result.error.value_or(""), "the compositor offers no zwlr_screencopy_manager_v1 (wlr-screencopy-unstable-v1)");
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Glimmerdock: the compositor offers no zwlr_screencopy_manager_v1 "
                                                        "(wlr-screencopy-unstable-v1): screen capture cannot work"});
    }
    kill(pid, SIGTERM);
    int status = 0;
    // Waits for the exit that SIGTERM asked for, so neither a running weston nor a zombie is left
    // behind.
    waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
}

}  // namespace
}  // namespace gd
