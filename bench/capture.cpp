// Capture of the whole X screen, in memory and to a PNG file, beside scrot saving the same
// screen in the same run. Needs an X display of the size to measure:
//   GD_SCREEN=3840x2160x24 tests/desktop/session build-cap/bench/capture

#include "desktop/MainLoop.h"
#include "figures.h"
#include "platform/Image.h"
#include "platform/linux/x11/ScreenCaptureX11.h"
#include "platform/linux/x11/ScreensX11.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using gd::bench::median;
using gd::bench::ms;

using Clock = std::chrono::steady_clock;

// A capture or a window that never comes ends the wait after ten seconds; what follows then
// reports the empty result.
using gd::testing::runUntil;

// Both figures are milliseconds from the same start, so they overlap and must not be added up.
// After a timeout the image is empty and completed holds no real time, so test the image before
// using the figures.
struct Timed {
    double returned = 0;   // capture() returning: the pixels have been read
    double completed = 0;  // the completion holding the image
    gd::Image image;
};

// Starts one capture, then waits in runUntil for the completion to store its result. The mutex and
// the atomic flag allow that completion to run on another thread.
Timed captureOnce(gd::ScreenCaptureX11& capture, const gd::Screen& screen) {
    struct Shared {
        std::mutex mutex;
        gd::Image image;
        Clock::time_point at;
        std::atomic<bool> done{false};
    };
    // The completion holds its own reference, so one that arrives after the wait has timed out
    // still writes to live memory and not to a dead stack frame.
    auto shared = std::make_shared<Shared>();
    // The frame is in logical units while the capture is asked for device pixels: a width of 1920
    // at a scale of 2 gives 3840. The conversion to int cuts off any fraction.
    const int width = int(screen.frame.size.width * screen.backingScaleFactor);
    const int height = int(screen.frame.size.height * screen.backingScaleFactor);
    const Clock::time_point start = Clock::now();
    capture.capture(screen.displayID, width, height, [shared](gd::Image image, std::optional<std::string> error) {
        if (error) std::fprintf(stderr, "capture: %s\n", error->c_str());
        std::lock_guard lock(shared->mutex);
        shared->image = std::move(image);
        shared->at = Clock::now();
        // Set last and with the lock still held: once the polling loop sees it, the image and the
        // time are already stored.
        shared->done = true;
    });
    const Clock::time_point returned = Clock::now();
    runUntil([&] { return shared->done.load(); });
    // Still needed after the wait, because after a timeout a late completion may be storing its
    // image at this very moment.
    std::lock_guard lock(shared->mutex);
    return Timed{ms(returned - start), ms(shared->at - start), shared->image};
}

// Times the whole life of a scrot process, its start and exit included. Returns -1 if it was ended
// by a signal or exited with anything but 0, so a caller must check the sign before using the
// figure.
double runScrot(const std::string& path) {
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("scrot", "scrot", "--overwrite", path.c_str(), static_cast<char*>(nullptr));
        // Reached only when scrot could not be started. _exit skips the exit handlers and the
        // stdio buffers inherited from the parent, which would otherwise be written twice; the
        // parent turns the 127 into -1.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ms(Clock::now() - start);
}

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "capture bench: no X display (run it inside tests/desktop/session)\n");
        return 1;
    }
    gd::ScreensX11 screens;
    gd::ScreenCaptureX11 capture;
    const std::optional<gd::Screen> screen = screens.mainScreen();
    if (!screen) {
        std::fprintf(stderr, "capture bench: no monitor\n");
        return 1;
    }
    // The process id in the name keeps two benchmarks running at once out of each other's files.
    const std::string folder = std::filesystem::temp_directory_path() / ("gd-bench-capture-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);

    constexpr int kRuns = 20;
    captureOnce(capture, *screen);  // the shared segment is made once, then reused
    std::vector<double> returned, completed;
    int width = 0, height = 0;
    for (int i = 0; i < kRuns; ++i) {
        Timed t = captureOnce(capture, *screen);
        if (!t.image) {
            std::fprintf(stderr, "capture bench: capture failed\n");
            return 1;
        }
        // The size comes from the image itself, not from the screen's frame; the conversion test
        // below allocates by it.
        width = t.image.width();
        height = t.image.height();
        returned.push_back(t.returned);
        completed.push_back(t.completed);
    }

    // The first capture of a showing usually comes long after the last one: the shared
    // memory and the spare pixel memory have gone back to the system by then.
    constexpr int kColdRuns = 5;
    std::vector<double> cold, coldReturned;
    for (int i = 0; i < kColdRuns; ++i) {
        bool waited = false;
        // The timer only sets the flag, and runUntil ends on it, well inside its ten seconds.
        // G_SOURCE_REMOVE makes it fire once, so no second tick writes to the flag of a finished
        // round.
        g_timeout_add(2600, [](gpointer flag) -> gboolean { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; },
                      &waited);
        runUntil([&] { return waited; });
        Timed t = captureOnce(capture, *screen);
        if (!t.image) {
            std::fprintf(stderr, "capture bench: capture failed\n");
            return 1;
        }
        cold.push_back(t.completed);
        coldReturned.push_back(t.returned);
    }

    // Where the rest goes: the conversion into a fresh image, and merely touching that much
    // fresh memory, which bounds any conversion from below.
    std::vector<double> conversion, freshMemory;
    {
        // Widening to size_t first keeps the product out of int arithmetic. Filling the buffer
        // here also touches its pages, so that cost stays out of the timed conversions.
        std::vector<uint8_t> bgrx(size_t(width) * height * 4, 0x80);
        for (int i = 0; i < kRuns; ++i) {
            Clock::time_point start = Clock::now();
            gd::Image image = gd::images::fromPixels(width, height, gd::PixelFormat::BGRX8, bgrx.data());
            conversion.push_back(ms(Clock::now() - start));
            start = Clock::now();
            // A plain new[] leaves the bytes uninitialised, so fill_n is the first to write them;
            // make_unique would zero them first and the loop would time two passes.
            std::unique_ptr<uint8_t[]> fresh(new uint8_t[size_t(width) * height * 3]);
            std::fill_n(fresh.get(), size_t(width) * height * 3, uint8_t(1));
            freshMemory.push_back(ms(Clock::now() - start));
            if (!image || fresh[0] != 1) return 1;
        }
    }

    constexpr int kFileRuns = 5;
    std::vector<double> toPNG, scrot;
    for (int i = 0; i < kFileRuns; ++i) {
        // The clock starts before the capture, so this figure covers capture and file together, as
        // scrot's does.
        const Clock::time_point start = Clock::now();
        Timed t = captureOnce(capture, *screen);
        if (gd::Outcome written = gd::images::writePNG(t.image, folder + "/capture.png"); !written) {
            std::fprintf(stderr, "capture bench: writePNG failed: %s\n", written.error().c_str());
            return 1;
        }
        toPNG.push_back(ms(Clock::now() - start));
        const double s = runScrot(folder + "/scrot.png");
        if (s < 0) {
            std::fprintf(stderr, "capture bench: scrot failed\n");
            return 1;
        }
        scrot.push_back(s);
    }
    // Both sizes are those of the last round, since each round overwrites the files. They must be
    // read before the folder is removed.
    const auto pngBytes = std::filesystem::file_size(folder + "/capture.png");
    const auto scrotBytes = std::filesystem::file_size(folder + "/scrot.png");
    std::filesystem::remove_all(folder);

    const double capturedMs = median(completed);
    const double pngMs = median(toPNG);
    const double scrotMs = median(scrot);
    std::printf("screen %dx%d, medians of %d (files: %d)\n", width, height, kRuns, kFileRuns);
    std::printf("capture to image in memory  %8.2f ms   target < 10 ms       %s\n", capturedMs,
                capturedMs < 10 ? "met" : "MISSED");
    std::printf("  of which on the main thread %6.2f ms   (the read; the pool converts alongside)\n", median(returned));
    std::printf("first capture after 2.6 s idle %5.2f ms   (median of %d; main thread %.2f ms)\n", median(cold), kColdRuns,
                median(coldReturned));
    // The multiplication comes before the shift: 3840x2160 at 3 bytes is 24883200 bytes, printed
    // as 23 MB.
    std::printf("  images::fromPixels alone    %6.2f ms   (writing %d MB of fresh memory: %.2f ms)\n", median(conversion),
                int(size_t(width) * height * 3 >> 20), median(freshMemory));
    std::printf("capture + PNG file          %8.2f ms   target < scrot %.2f ms   %s   (%ju bytes; scrot %ju)\n", pngMs,
                scrotMs, pngMs < scrotMs ? "met" : "MISSED", uintmax_t(pngBytes), uintmax_t(scrotBytes));
    return 0;
}
