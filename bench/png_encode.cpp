// Saving a 3840x2160 screenshot as PNG, beside scrot capturing and saving the same screen:
// both sides capture, encode and write a file (ours through the library's writer, which also
// flushes it to disk; scrot does not). Target: at most 0.7 x scrot's time, with a file no
// larger than scrot's. The encoder alone is printed too.
// scrot needs an X screen of that size (the busy test screen is put on its root window):
//   GD_SCREEN=3840x2160x24 tests/desktop/session build-img/bench/png_encode
// Without a display only the encoder's own figures are printed.

#include "busy_screen.h"
#include "library/LibraryInternal.h"
#include "platform/DurableFile.h"
#include "platform/linux/x11/ScreenCaptureX11.h"
#include "platform/linux/x11/ScreensX11.h"

#include <gtk/gtk.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

using Clock = std::chrono::steady_clock;

template <typename F> double medianMs(int runs, F&& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

size_t vipsPNGSize(const gd::Image& image, int compression, int filter, double* ms)
{
    size_t size = 0;
    *ms = medianMs(3, [&] {
        void* buffer = nullptr;
        vips_pngsave_buffer(image.impl()->image, &buffer, &size, "compression", compression, "filter", filter, nullptr);
        g_free(buffer);
    });
    return size;
}

// Shows the busy screen over the whole display, so that scrot captures it.
bool showOnRoot(Display* display, const std::vector<uint8_t>& rgb, int width, int height)
{
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    if (DisplayWidth(display, screen) != width || DisplayHeight(display, screen) != height) return false;
    std::vector<char> bgrx(size_t(width) * height * 4);
    for (size_t i = 0, n = size_t(width) * height; i < n; ++i) {
        bgrx[i * 4] = char(rgb[i * 3 + 2]), bgrx[i * 4 + 1] = char(rgb[i * 3 + 1]), bgrx[i * 4 + 2] = char(rgb[i * 3]);
    }
    Visual* visual = DefaultVisual(display, screen);
    XImage* image = XCreateImage(display, visual, 24, ZPixmap, 0, bgrx.data(), width, height, 32, 0);
    Pixmap pixmap = XCreatePixmap(display, root, width, height, 24);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
    // A full-screen window whose background is the picture: the X server paints it on every
    // expose, and a compositing manager shows it as any other window.
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = pixmap;
    attributes.override_redirect = True;
    Window window = XCreateWindow(display, root, 0, 0, width, height, 0, 24, InputOutput, visual,
                                  CWBackPixmap | CWOverrideRedirect, &attributes);
    XMapRaised(display, window);
    XSync(display, False);
    image->data = nullptr;  // owned by the vector
    XDestroyImage(image);
    XFreeGC(display, gc);
    return true;
}

double runScrot(const std::string& path)
{
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("scrot", "scrot", "--overwrite", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Our side of scrot's run: the capture into memory, the PNG encode and the durable write.
double captureEncodeWrite(gd::ScreenCaptureX11& capture, const gd::Screen& screen, const std::string& path,
                          size_t* size)
{
    std::filesystem::remove(path);
    auto start = Clock::now();
    std::atomic<bool> done{false};
    gd::Image image;
    capture.capture(screen.displayID, int(screen.frame.size.width * screen.backingScaleFactor),
                    int(screen.frame.size.height * screen.backingScaleFactor),
                    [&](gd::Image captured, std::optional<std::string> error) {
                        if (error) std::fprintf(stderr, "capture: %s\n", error->c_str());
                        image = std::move(captured);
                        done = true;
                    });
    while (!done) g_main_context_iteration(nullptr, FALSE);
    auto png = image ? gd::images::encodePNG(image) : std::nullopt;
    if (!png) return -1;
    if (gd::Outcome written = gd::durable::createFile(path, *png); !written) {
        std::fprintf(stderr, "write: %s\n", written.error().c_str());
        return -1;
    }
    *size = png->size();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main()
{
    const int width = 3840, height = 2160;
    std::vector<uint8_t> rgb = bench::busyScreenPixels(width, height);
    gd::Image screen = gd::images::fromPixels(width, height, gd::PixelFormat::RGB8, rgb.data());

    std::printf("libvips PNG settings on the busy 3840x2160 screen (printed, for the choice):\n");
    const struct {
        int filter;
        const char* name;
    } filters[] = {{VIPS_FOREIGN_PNG_FILTER_NONE, "no"},   {VIPS_FOREIGN_PNG_FILTER_SUB, "sub"},
                   {VIPS_FOREIGN_PNG_FILTER_UP, "up"},     {VIPS_FOREIGN_PNG_FILTER_PAETH, "Paeth"},
                   {VIPS_FOREIGN_PNG_FILTER_ALL, "adaptive"}};
    for (int compression : {1, 2, 3, 4, 6})
        for (const auto& f : filters) {
            double ms = 0;
            size_t size = vipsPNGSize(screen, compression, f.filter, &ms);
            std::printf("  compression %d, %s filtering: %.0f ms, %.2f MB\n", compression, f.name, ms, size / 1e6);
        }

    Display* display = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
    gd::Image subject = screen;
    double scrotMs = -1;
    size_t scrotSize = 0;
    if (!display || !showOnRoot(display, rgb, width, height)) {
        std::printf("scrot: skipped (needs an X screen of %dx%d: GD_SCREEN=%dx%dx24 tests/desktop/session ...)\n", width,
                    height, width, height);
    } else {
        // The compositing manager repaints the root a moment later.
        usleep(1500 * 1000);
        std::string path = (std::filesystem::temp_directory_path() / "gd-bench-scrot.png").string();
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) times.push_back(runScrot(path));
        std::sort(times.begin(), times.end());
        scrotMs = times[2];
        scrotSize = std::filesystem::file_size(path);
        // Encode exactly what scrot saw.
        gd::Image seen = gd::images::decodeFile(path);
        if (seen) subject = seen;
        auto a = gd::images::rgbaPixels(seen), b = gd::images::rgbaPixels(screen);
        size_t same = 0;
        for (size_t i = 0; i < a.size() && i < b.size(); i += 4) same += a[i] == b[i] && a[i + 1] == b[i + 1] && a[i + 2] == b[i + 2];
        double match = 100.0 * same / (b.size() / 4);
        std::printf("scrot's picture matches the busy screen in %.1f %% of pixels (printed)\n", match);
        if (match < 99) std::printf("warning: scrot did not see the busy screen; the comparison is not meaningful\n");
        std::filesystem::remove(path);
    }

    size_t size = 0;
    double encodeOnly = medianMs(5, [&] { size = gd::images::encodePNG(subject)->size(); });
    std::printf("encodePNG alone of the 3840x2160 screen: median %.0f ms, %.2f MB (printed)\n", encodeOnly, size / 1e6);
    if (scrotMs > 0 && gtk_init_check(nullptr, nullptr)) {
        gd::ScreensX11 screens;
        gd::ScreenCaptureX11 capture;
        auto main = screens.mainScreen();
        std::string path = (std::filesystem::temp_directory_path() / "gd-bench-ours.png").string();
        std::vector<double> times;
        size_t ourSize = 0;
        for (int i = 0; i < 5 && main; ++i) times.push_back(captureEncodeWrite(capture, *main, path, &ourSize));
        std::filesystem::remove(path);
        std::sort(times.begin(), times.end());
        if (times.size() == 5 && times[0] > 0) {
            std::printf("ours capturing, encoding and saving it: median %.0f ms, %.2f MB\n", times[2], ourSize / 1e6);
            std::printf("scrot capturing and saving it:          median %.0f ms, %.2f MB\n", scrotMs, scrotSize / 1e6);
            std::printf("time ratio %.2f (target <= 0.70) %s, size ratio %.3f (target <= 1.000) %s\n", times[2] / scrotMs,
                        times[2] / scrotMs <= 0.7 ? "ok" : "MISSED", double(ourSize) / double(scrotSize),
                        ourSize <= scrotSize ? "ok" : "MISSED");
        } else {
            std::printf("ours: the capture failed\n");
        }
    }
    if (display) XCloseDisplay(display);
    return 0;
}
