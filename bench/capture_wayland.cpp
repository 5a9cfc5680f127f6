// The Wayland capture of whole outputs into an image in memory, beside grim taking the same
// output in the same run (its default PNG file, and its uncompressed PPM to /dev/null). Each
// output shows the busy desktop picture, drawn by a layer surface of this process at the
// output's device pixels; the first capture is checked against it. Needs a headless sway:
//   GD_SWAY_OUTPUTS="1920x1080@1 3840x2160@1" tests/desktop/session-sway build/bench/capture_wayland

#include "busy_screen.h"
#include "desktop/MainLoop.h"
#include "figures.h"
#include "platform/Dispatch.h"
#include "platform/Image.h"
#include "platform/linux/MainQueueGLib.h"
#include "platform/linux/wayland/ScreenCaptureWayland.h"

#include <gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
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
using gd::testing::pumpFor;

// The position is in sway's layout coordinates, but the size is that of the current mode in device
// pixels, so the two must not be mixed on a scaled output.
struct Output {
    std::string name;
    int x = 0, y = 0, pixelWidth = 0, pixelHeight = 0;
};

// Asks swaymsg for the outputs as raw JSON. Gives an empty list if the command cannot be started
// or its answer is not a JSON array.
std::vector<Output> swayOutputs() {
    std::vector<Output> list;
    gchar* out = nullptr;
    if (!g_spawn_command_line_sync("swaymsg -r -t get_outputs", &out, nullptr, nullptr, nullptr)) return list;
    // With exceptions turned off, bad or empty text gives a discarded value instead of a throw,
    // and the is_array test below rejects it.
    const auto json = nlohmann::json::parse(out ? out : "", nullptr, false);
    g_free(out);
    if (!json.is_array()) return list;
    for (const auto& o : json)
        list.push_back({o.value("name", ""), o["rect"].value("x", 0), o["rect"].value("y", 0),
                        o["current_mode"].value("width", 0), o["current_mode"].value("height", 0)});
    return list;
}

// The busy desktop as the output's background, one picture pixel per device pixel.
struct Wallpaper {
    // Three bytes per pixel in the order red, green, blue, with no padding between rows. Both the
    // drawing and the later comparison read from it.
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    bool drawn = false;
    GtkWidget* window = nullptr;

    // The draw handler receives this object's address, so a Wallpaper must stay where it was built
    // for as long as its window exists.
    Wallpaper(const Output& output) : rgb(bench::busyScreenPixels(output.pixelWidth, output.pixelHeight)),
                                      width(output.pixelWidth), height(output.pixelHeight) {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_layer_init_for_window(GTK_WINDOW(window));
        gtk_layer_set_layer(GTK_WINDOW(window), GTK_LAYER_SHELL_LAYER_BACKGROUND);
        // Anchoring to all four edges stretches the surface over the output, so no size has to be
        // requested.
        for (auto edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT, GTK_LAYER_SHELL_EDGE_TOP,
                          GTK_LAYER_SHELL_EDGE_BOTTOM})
            gtk_layer_set_anchor(GTK_WINDOW(window), edge, TRUE);
        GdkDisplay* display = gdk_display_get_default();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkRectangle r;
            gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
            // Monitors are matched by their top-left corner in the layout, which sway and GDK both
            // report. Without a match the compositor picks the output.
            if (r.x == output.x && r.y == output.y) gtk_layer_set_monitor(GTK_WINDOW(window), gdk_display_get_monitor(display, i));
        }
        GtkWidget* area = gtk_drawing_area_new();
        gtk_container_add(GTK_CONTAINER(window), area);
        g_signal_connect(area, "draw", G_CALLBACK(onDraw), this);
        gtk_widget_show_all(window);
    }
    ~Wallpaper() { gtk_widget_destroy(window); }

    // Builds the picture at device pixels, then scales the surface so that one picture pixel lands
    // on one device pixel.
    static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
        auto* self = static_cast<Wallpaper*>(data);
        const int scale = gtk_widget_get_scale_factor(widget);
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, self->width, self->height);
        uint8_t* d = cairo_image_surface_get_data(image);
        const int stride = cairo_image_surface_get_stride(image);
        for (int y = 0; y < self->height; ++y)
            for (int x = 0; x < self->width; ++x) {
                // Rows follow each other directly here, so in a picture 1920 wide the pixel x=2,
                // y=1 starts at byte (1920 + 2) * 3 = 5766. The cairo surface must be stepped by
                // its own stride instead.
                const uint8_t* s = &self->rgb[(size_t(y) * self->width + x) * 3];
                uint8_t* p = d + size_t(y) * stride + size_t(x) * 4;
                // Cairo's RGB24 is a 32-bit word per pixel, which on a little-endian machine lies
                // in memory as blue, green, red and an unused byte.
                p[0] = s[2], p[1] = s[1], p[2] = s[0], p[3] = 255;
            }
        // Cairo has to be told that the pixels were changed behind its back, or it may go on using
        // older contents.
        cairo_surface_mark_dirty(image);
        // At a scale of 2 a picture 3840 wide covers 1920 drawing units. Without this it would be
        // drawn twice too large and resampled, and the exact comparison would fail.
        cairo_surface_set_device_scale(image, scale, scale);
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_surface_destroy(image);
        // This says only that GTK has painted, not that the compositor has shown the frame; main()
        // therefore waits a little longer.
        self->drawn = true;
        return TRUE;
    }

    // Pixels of `image` that differ from the picture.
    int differences(const gd::Image& image) const {
        // A wrong size gives -1, which main() treats as a failure like any other value but 0.
        if (image.width() != width || image.height() != height) return -1;
        const std::vector<uint8_t> rgba = gd::images::rgbaPixels(image);
        int bad = 0;
        // The two indexes advance by 4 and by 3 because only the capture has an alpha byte, which
        // is not compared. A pixel counts once, however many of its channels differ.
        for (size_t i = 0, j = 0; j < rgb.size(); i += 4, j += 3)
            if (rgba[i] != rgb[j] || rgba[i + 1] != rgb[j + 1] || rgba[i + 2] != rgb[j + 2]) ++bad;
        return bad;
    }
};

struct Timed {
    double returned = 0, completed = 0;
    gd::Image image;
};

// Waits for the completion as a caller on the main thread would, and returns an empty image if
// none arrives in time. The shared state is owned jointly, so a late completion remains harmless
// to the stack.
Timed captureOnce(gd::ScreenCaptureWayland& capture, const Output& output) {
    struct Shared {
        std::mutex mutex;
        gd::Image image;
        Clock::time_point at;
        std::atomic<bool> done{false};
    };
    auto shared = std::make_shared<Shared>();
    const Clock::time_point start = Clock::now();
    capture.captureOutput(output.name, output.pixelWidth, output.pixelHeight,
                          [shared](gd::Image image, std::optional<std::string> error) {
                              if (error) std::fprintf(stderr, "capture: %s\n", error->c_str());
                              std::lock_guard lock(shared->mutex);
                              shared->image = std::move(image);
                              shared->at = Clock::now();
                              // The flag goes up after the image and the time, so the waiting side
                              // cannot see it before they are stored.
                              shared->done = true;
                          });
    const Clock::time_point returned = Clock::now();
    runUntil([&] { return shared->done.load(); });
    std::lock_guard lock(shared->mutex);
    return Timed{ms(returned - start), ms(shared->at - start), shared->image};
}

// The arguments must begin with the program's own name, as argv[0]. The result is the time from
// fork to exit, or -1 if grim did not exit with 0.
double runGrim(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // execvp wants non-const pointers. They point into the strings of args, which outlive the
    // call, and the array is ready before the clock starts and the process forks.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp("grim", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ms(Clock::now() - start);
}

}  // namespace

int main() {
    // GTK must be initialised before the layer-shell question can be asked, so the order of these
    // tests matters.
    if (!gtk_init_check(nullptr, nullptr) || !std::getenv("SWAYSOCK") || !gtk_layer_is_supported()) {
        std::fprintf(stderr, "capture_wayland bench: needs a sway session (tests/desktop/session-sway)\n");
        return 1;
    }
    // Being static, the queue outlives the capture object and everything else local to main(), so
    // the registered pointer stays valid while they are destroyed.
    static gd::MainQueueGLib queue;
    gd::setMainQueue(&queue);
    gd::ScreenCaptureWayland capture;
    if (!capture.isSupported()) return 1;
    const std::string folder = std::filesystem::temp_directory_path() / ("gd-bench-capture-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);

    constexpr int kRuns = 30;
    for (const Output& output : swayOutputs()) {
        // Lives for one round: its window is destroyed before the next output gets its own.
        Wallpaper wallpaper(output);
        runUntil([&] { return wallpaper.drawn; });
        // Gives the compositor time to put the painted frame on the output before the first
        // capture is compared with it.
        pumpFor(0.5);
        const Timed first = captureOnce(capture, output);  // the buffer is made once, then reused
        // Checked before anything is timed, so that the figures belong to a capture with the right
        // contents.
        const int bad = wallpaper.differences(first.image);
        if (bad != 0) {
            std::fprintf(stderr, "capture_wayland bench: %s does not show the busy desktop (%d pixels differ)\n",
                         output.name.c_str(), bad);
            return 1;
        }
        std::vector<double> returned, completed, grimPNG, grimPPM;
        const std::string png = folder + "/grim.png";
        for (int i = 0; i < kRuns; ++i) {
            Timed t = captureOnce(capture, output);
            if (!t.image) return 1;
            returned.push_back(t.returned);
            completed.push_back(t.completed);
            // grim runs in turn with our capture, so a change in the machine's load falls on both.
            // Its time includes starting a process, which ours does not.
            const double p = runGrim({"grim", "-o", output.name, png});
            const double q = runGrim({"grim", "-t", "ppm", "-o", output.name, "/dev/null"});
            if (p < 0 || q < 0) {
                std::fprintf(stderr, "capture_wayland bench: grim failed\n");
                return 1;
            }
            grimPNG.push_back(p);
            grimPPM.push_back(q);
        }
        const double ours = median(completed), anchor = median(grimPNG);
        std::printf("%s %dx%d (busy desktop, checked pixel for pixel), medians of %d\n", output.name.c_str(),
                    output.pixelWidth, output.pixelHeight, kRuns);
        // The ratio is ours over grim's: 40 ms against 160 ms prints 0.25x, and exactly 1x still
        // meets the target.
        std::printf("  capture to image in memory %8.2f ms   target <= grim %.2f ms (1x)   %s   (%.2fx)\n", ours, anchor,
                    ours <= anchor ? "met" : "MISSED", ours / anchor);
        std::printf("    of which on the main thread %5.2f ms   (until the compositor's copy; conversion on the pool)\n",
                    median(returned));
        std::printf("  grim -t ppm to /dev/null   %8.2f ms   (grim without compression)\n", median(grimPPM));
    }
    std::filesystem::remove_all(folder);
    return 0;
}
