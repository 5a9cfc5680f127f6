// The X11 capture and monitors against the real X server of tests/desktop/session: known
// pixels are put on the screen by a second X client (so they are not "our" windows), and
// every capture is compared with them pixel for pixel.

// gtest before Xlib: Xlib's None and Bool are macros.
#include <gtest/gtest.h>

#include "desktop/MainLoop.h"
#include "platform/Image.h"
#include "platform/Log.h"
#include "platform/linux/x11/ScreenCaptureX11.h"
#include "platform/linux/x11/ScreensX11.h"
#include "platform/linux/x11/x11Monitors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gd {
namespace {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

using Pattern = std::function<Rgb(int x, int y)>;

// Every pixel differs from its neighbours and no two columns repeat within a monitor, so a
// shifted, scaled or partly covered picture cannot pass.
Rgb gradient(int x, int y) { return {uint8_t(x % 251), uint8_t(y % 241), uint8_t((x / 7 + y / 5) % 256)}; }

// Flat 8 × 8 blocks: any box-filtered halving or nearest doubling keeps the block colours.
Rgb blocks(int x, int y) {
    const int bx = x / 8, by = y / 8;
    return {uint8_t(bx * 37 % 256), uint8_t(by * 53 % 256), uint8_t((bx + by) * 11 % 256)};
}

// Pure primaries in 8 × 8 blocks: every channel is 0 or 255, which a 16-bit screen holds
// exactly, so its capture has to give them back unchanged.
Rgb primaries(int x, int y) {
    const int k = (x / 8 + y / 8) % 8;
    return {uint8_t(k & 1 ? 255 : 0), uint8_t(k & 2 ? 255 : 0), uint8_t(k & 4 ? 255 : 0)};
}

// The pixel value of `c` in a TrueColor visual.
unsigned long pixelFor(const Visual* visual, Rgb c) {
    auto place = [](unsigned long mask, uint8_t value) -> unsigned long {
        if (!mask) return 0;
        int shift = 0;
        while (!((mask >> shift) & 1)) ++shift;
        const unsigned long max = mask >> shift;
        return ((value * max + 127) / 255) << shift;
    };
    return place(visual->red_mask, c.r) | place(visual->green_mask, c.g) | place(visual->blue_mask, c.b);
}

using testing::pumpFor;
using testing::runUntil;
using Result = testing::CaptureResult;

// One capture through the real main loop; the watchdog ends a capture that never completes.
Result captureAndWait(ScreenCaptureX11& capture, const std::string& id, int width, int height) {
    Result result = testing::captureAndWait(
        [&](testing::CaptureCompletion done) { capture.capture(id, width, height, std::move(done)); });
    EXPECT_TRUE(result.completed) << "the capture never completed";
    return result;
}

std::vector<Rgb> rgbOf(const Image& image) {
    const std::vector<uint8_t> rgba = images::rgbaPixels(image);
    std::vector<Rgb> out;
    out.reserve(rgba.size() / 4);
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) out.push_back({rgba[i], rgba[i + 1], rgba[i + 2]});
    return out;
}

// Counts the pixels of `image` that differ from `pattern` shifted by (dx, dy), and reports
// the first one.
int mismatches(const Image& image, const Pattern& pattern, int dx = 0, int dy = 0, std::string* first = nullptr) {
    const std::vector<Rgb> pixels = rgbOf(image);
    if (pixels.size() != size_t(image.width()) * image.height()) return -1;
    int bad = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const Rgb got = pixels[size_t(y) * image.width() + x];
            const Rgb want = pattern(x + dx, y + dy);
            if (got == want) continue;
            if (!bad++ && first)
                *first = "at " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got.r) + "," +
                         std::to_string(got.g) + "," + std::to_string(got.b) + " instead of " +
                         std::to_string(want.r) + "," + std::to_string(want.g) + "," + std::to_string(want.b);
        }
    return bad;
}

// A window of another X client showing `pattern` as its background, which the server paints
// by itself: it is on the screen without this process drawing anything.
class PatternWindow {
public:
    // `onTop`: above every window; otherwise below all (managed windows of ours can then
    // cover it: a window manager never stacks them over an override-redirect window).
    PatternWindow(Display* display, int x, int y, int width, int height, Pattern pattern, bool onTop = false)
        : display_(display), x_(x), y_(y), pattern_(std::move(pattern)) {
        const int screen = DefaultScreen(display);
        Visual* visual = DefaultVisual(display, screen);
        const int depth = DefaultDepth(display, screen);
        XImage* image = XCreateImage(display, visual, unsigned(depth), ZPixmap, 0, nullptr, unsigned(width),
                                     unsigned(height), 32, 0);
        image->data = static_cast<char*>(std::malloc(size_t(image->bytes_per_line) * height));
        for (int py = 0; py < height; ++py)
            for (int px = 0; px < width; ++px) {
                XPutPixel(image, px, py, pixelFor(visual, pattern_(x + px, y + py)));
            }
        const Window root = RootWindow(display, screen);
        pixmap_ = XCreatePixmap(display, root, unsigned(width), unsigned(height), unsigned(depth));
        GC gc = XCreateGC(display, pixmap_, 0, nullptr);
        XPutImage(display, pixmap_, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
        XFreeGC(display, gc);
        XDestroyImage(image);

        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixmap = pixmap_;
        window_ = XCreateWindow(display, root, x, y, unsigned(width), unsigned(height), 0, depth, InputOutput, visual,
                                CWOverrideRedirect | CWBackPixmap, &attributes);
        XMapRaised(display, window_);
        if (!onTop) XLowerWindow(display, window_);
        XSync(display, False);
    }
    ~PatternWindow() {
        XDestroyWindow(display_, window_);
        XFreePixmap(display_, pixmap_);
        XSync(display_, False);
    }

    // True once the root shows the pattern at (x, y) (the compositor paints a little later).
    bool shownAt(int x, int y) const {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return false;
        const unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return pixel == pixelFor(DefaultVisual(display_, DefaultScreen(display_)), pattern_(x, y));
    }

private:
    Display* display_;
    int x_, y_;
    Pattern pattern_;
    Pixmap pixmap_ = None;
    Window window_ = None;
};

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Lower case, so that the tests of this file are the ones `ctest -R capture` picks.
class capture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display"; }

    void SetUp() override {
        other_ = XOpenDisplay(nullptr);
        ASSERT_NE(other_, nullptr);
        setLogSink([this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            logLines_.push_back(line);
        });
        Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        width_ = DisplayWidth(x, DefaultScreen(x));
        height_ = DisplayHeight(x, DefaultScreen(x));
    }
    void TearDown() override {
        setLogSink({});
        if (other_) XCloseDisplay(other_);
    }

    // The monitor of the whole session screen (the harness starts with one).
    Screen primary() {
        std::optional<Screen> screen = screens_.mainScreen();
        EXPECT_TRUE(screen.has_value());
        return screen.value_or(Screen{});
    }

    std::unique_ptr<PatternWindow> showPattern(int x, int y, int width, int height, Pattern pattern) {
        auto window = std::make_unique<PatternWindow>(other_, x, y, width, height, pattern);
        EXPECT_TRUE(runUntil([&] { return window->shownAt(x + width / 2, y + height / 2) && window->shownAt(x, y); }, 5))
            << "the pattern never reached the screen";
        return window;
    }

    bool logged(const std::string& start) {
        std::lock_guard lock(logMutex_);
        for (const std::string& line : logLines_)
            if (line.rfind(start, 0) == 0) return true;
        return false;
    }

    Display* other_ = nullptr;
    int width_ = 0, height_ = 0;
    ScreensX11 screens_;
    ScreenCaptureX11 capture_;
    std::mutex logMutex_;
    std::vector<std::string> logLines_;
};

TEST_F(capture, Capture_MatchesScreenWithoutPointer) {
    auto pattern = showPattern(0, 0, width_, height_, gradient);
    // The pointer sits in the middle of the pattern while the root is read.
    run("xdotool mousemove " + std::to_string(width_ / 2) + " " + std::to_string(height_ / 2));
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(other_, DefaultRootWindow(other_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    ASSERT_EQ(rx, width_ / 2);
    ASSERT_EQ(ry, height_ / 2);

    const Screen screen = primary();
    Result result = captureAndWait(capture_, screen.displayID, width_, height_);
    ASSERT_TRUE(result.image) << result.error.value_or("");
    EXPECT_EQ(result.calls, 1);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.image.width(), width_);
    EXPECT_EQ(result.image.height(), height_);
    EXPECT_TRUE(result.image.iccProfile().empty());
    std::string first;
    EXPECT_EQ(mismatches(result.image, gradient, 0, 0, &first), 0) << first;
}

TEST_F(capture, Capture_ReadsPixelsWhenCalled) {
    auto before = showPattern(0, 0, width_, height_, gradient);
    struct Shared {
        std::mutex mutex;
        Image image;
        std::atomic<bool> done{false};
    };
    auto shared = std::make_shared<Shared>();
    capture_.capture(primary().displayID, width_, height_, [shared](Image image, std::optional<std::string>) {
        std::lock_guard lock(shared->mutex);
        shared->image = std::move(image);
        shared->done = true;
    });
    // Another picture covers the screen before the main loop runs again: a capture that read
    // later (after the panel of a showing had been mapped, say) would contain it.
    PatternWindow after(other_, 0, 0, width_, height_, blocks, true);
    ASSERT_TRUE(runUntil([&] { return shared->done.load(); }));
    std::lock_guard lock(shared->mutex);
    ASSERT_TRUE(shared->image);
    EXPECT_EQ(mismatches(shared->image, gradient), 0);
}

struct OwnWindowCase {
    const char* name;
    GtkWindowType type;
};

// Where an X window is, relative to its parent (the root, for an override-redirect one).
struct Placement {
    int mapState = -1;
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Placement&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Placement& p) {
    return os << "map state " << p.mapState << " at " << p.x << "," << p.y << " " << p.width << "x" << p.height;
}

Placement placementOf(Display* x, Window xid) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, xid, &a)) return {};
    return {a.map_state, a.x, a.y, a.width, a.height};
}

// Whether any of an override-redirect window shows on a root of this size.
bool onTheScreen(const Placement& p, int rootWidth, int rootHeight) {
    return p.mapState == IsViewable && p.x < rootWidth && p.y < rootHeight && p.x + p.width > 0 && p.y + p.height > 0;
}

// A window of this process at (100, 100), 400 × 300, in a colour the patterns never have.
GtkWidget* magentaWindow(GtkWindowType type) {
    GtkWidget* window = gtk_window_new(type);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_window_move(GTK_WINDOW(window), 100, 100);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background: #ff00ff; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    return window;
}

TEST_F(capture, Capture_OwnWindowLeftOutAndRestored) {
    const OwnWindowCase cases[] = {{"popup", GTK_WINDOW_POPUP}, {"toplevel", GTK_WINDOW_TOPLEVEL}};
    auto pattern = showPattern(0, 0, width_, height_, gradient);
    GdkDisplay* gdk = gdk_display_get_default();
    Display* x = GDK_DISPLAY_XDISPLAY(gdk);

    for (const OwnWindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        GtkWidget* window = magentaWindow(c.type);
        int focusOuts = 0;
        g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
                             ++*static_cast<int*>(count);
                             return FALSE;
                         }),
                         &focusOuts);
        gtk_widget_show_all(window);
        ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(window) && !pattern->shownAt(300, 250); }, 5))
            << "our window never covered the pattern";
        const Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
        if (c.type == GTK_WINDOW_POPUP) {
            XSetInputFocus(x, xid, RevertToParent, CurrentTime);
        } else {
            gtk_window_present_with_time(GTK_WINDOW(window), gdk_x11_get_server_time(gtk_widget_get_window(window)));
        }
        ASSERT_TRUE(runUntil([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)); }, 5));
        focusOuts = 0;
        const Placement before = placementOf(x, xid);

        Result result = captureAndWait(capture_, primary().displayID, width_, height_);
        ASSERT_TRUE(result.image) << result.error.value_or("");
        EXPECT_EQ(result.calls, 1);
        std::string first;
        EXPECT_EQ(mismatches(result.image, gradient, 0, 0, &first), 0) << first;

        // Back on the screen, with the keyboard, and GTK never told it had lost the focus.
        XWindowAttributes attributes;
        ASSERT_TRUE(XGetWindowAttributes(x, xid, &attributes));
        EXPECT_EQ(attributes.map_state, IsViewable);
        EXPECT_EQ(placementOf(x, xid), before) << "not back where it was";
        EXPECT_TRUE(gtk_widget_get_mapped(window));
        EXPECT_TRUE(runUntil([&] { return !pattern->shownAt(300, 250); }, 5)) << "our window is not painted again";
        EXPECT_TRUE(runUntil(
            [&] {
                Window focus = None;
                int revert = 0;
                XGetInputFocus(x, &focus, &revert);
                return focus == xid || gtk_window_has_toplevel_focus(GTK_WINDOW(window));
            },
            5));
        EXPECT_EQ(focusOuts, 0);
        gtk_widget_destroy(window);
        pumpFor(0.1);
    }
}

// What gives a window the keyboard waits until the capture has put it back: X refuses the
// focus to a window that is not on the screen.
TEST_F(capture, WhenWindowsBack_RunsOnceOurWindowIsOnTheScreenAgain) {
    auto pattern = showPattern(0, 0, width_, height_, blocks);
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    GtkWidget* window = magentaWindow(GTK_WINDOW_POPUP);
    gtk_widget_show_all(window);
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(window) && !pattern->shownAt(300, 250); }, 5));
    const Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
    const Placement before = placementOf(x, xid);

    bool ranAtOnce = false;
    capture_.whenWindowsBack([&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce) << "nothing of ours was off the screen";

    std::atomic<bool> captured{false};
    capture_.capture(primary().displayID, width_, height_, [&](Image, std::optional<std::string>) { captured = true; });
    ASSERT_FALSE(onTheScreen(placementOf(x, xid), width_, height_)) << "the capture should take our window off the screen";
    int runs = 0;
    Placement whenRun;
    capture_.whenWindowsBack([&] {
        ++runs;
        whenRun = placementOf(x, xid);
    });
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(runUntil([&] { return runs > 0 && captured.load(); }));
    pumpFor(0.05);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(whenRun, before);
    gtk_widget_destroy(window);
    pumpFor(0.1);
}

// A web view gives GTK back each key its page left unhandled, as the same event a second time,
// and hands the key after it to GTK too when GTK drops that event: GTK drops key events for a
// window it holds not viewable. So key events that come to our window while a capture has it
// off the screen still reach it, and the keyboard stays with it.
TEST_F(capture, Capture_KeysReachOurWindowWhileItIsOffTheScreen) {
    auto pattern = showPattern(0, 0, width_, height_, blocks);
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    GtkWidget* window = magentaWindow(GTK_WINDOW_POPUP);
    std::vector<guint> keys;
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer seen) -> gboolean {
                         static_cast<std::vector<guint>*>(seen)->push_back(event->keyval);
                         return FALSE;
                     }),
                     &keys);
    gtk_widget_show_all(window);
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(window) && !pattern->shownAt(300, 250); }, 5));
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    const Window xid = gdk_x11_window_get_xid(gdkWindow);
    XSetInputFocus(x, xid, RevertToParent, CurrentTime);
    ASSERT_TRUE(runUntil([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)); }, 5));
    const Placement before = placementOf(x, xid);

    struct Shared {
        std::mutex mutex;
        Image image;
        std::atomic<bool> done{false};
    };
    auto shared = std::make_shared<Shared>();
    capture_.capture(primary().displayID, width_, height_, [shared](Image image, std::optional<std::string>) {
        std::lock_guard lock(shared->mutex);
        shared->image = std::move(image);
        shared->done = true;
    });
    ASSERT_FALSE(onTheScreen(placementOf(x, xid), width_, height_)) << "the capture should take our window off the screen";

    GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
    key->key.window = GDK_WINDOW(g_object_ref(gdkWindow));
    key->key.time = GDK_CURRENT_TIME;
    key->key.keyval = GDK_KEY_Alt_L;
    key->key.hardware_keycode = guint16(XKeysymToKeycode(x, XK_Alt_L));
    gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(key);
    gdk_event_free(key);
    EXPECT_EQ(keys, std::vector<guint>{GDK_KEY_Alt_L}) << "GTK dropped a key event sent to our window";
    Window focus = None;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    EXPECT_EQ(focus, xid) << "what is typed while the screen is read should reach our window";

    ASSERT_TRUE(runUntil([&] { return shared->done.load(); }));
    {
        std::lock_guard lock(shared->mutex);
        ASSERT_TRUE(shared->image);
        std::string first;
        EXPECT_EQ(mismatches(shared->image, blocks, 0, 0, &first), 0) << first;
    }
    EXPECT_EQ(placementOf(x, xid), before);
    gtk_widget_destroy(window);
    pumpFor(0.1);
}

TEST_F(capture, Capture_WhileOwnWindowIsHiddenForAnother) {
    auto pattern = showPattern(0, 0, width_, height_, blocks);
    const struct {
        const char* what;
        bool ownerHidesIt;  // the owner hides the window while the capture waits
    } cases[] = {{"two captures", false}, {"owner hides the window meanwhile", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GtkWidget* window = magentaWindow(GTK_WINDOW_POPUP);
        gtk_widget_show_all(window);
        ASSERT_TRUE(runUntil([&] { return !pattern->shownAt(300, 250); }, 5));
        const Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
        Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        const Placement before = placementOf(x, xid);

        struct Shared {
            std::mutex mutex;
            std::vector<Image> images;
        };
        auto shared = std::make_shared<Shared>();
        auto keep = [shared](Image image, std::optional<std::string>) {
            std::lock_guard lock(shared->mutex);
            shared->images.push_back(std::move(image));
        };
        // The first capture takes the window off the screen and waits for the repaint; the
        // second arrives during that wait.
        capture_.capture(primary().displayID, width_, height_, keep);
        capture_.capture(primary().displayID, width_ / 2, height_ / 2, keep);
        if (c.ownerHidesIt) gtk_widget_hide(window);
        ASSERT_TRUE(runUntil([&] {
            std::lock_guard lock(shared->mutex);
            return shared->images.size() >= 2;
        }));
        pumpFor(0.1);
        std::lock_guard lock(shared->mutex);
        ASSERT_EQ(shared->images.size(), 2u);
        for (const Image& image : shared->images) {
            ASSERT_TRUE(image);
            const int factor = image.width() == width_ ? 1 : 2;
            const Pattern expected = [&](int x, int y) { return blocks(x * factor, y * factor); };
            std::string first;
            EXPECT_EQ(mismatches(image, expected, 0, 0, &first), 0) << first;
        }
        XWindowAttributes attributes;
        ASSERT_TRUE(XGetWindowAttributes(x, xid, &attributes));
        EXPECT_EQ(attributes.map_state, c.ownerHidesIt ? IsUnmapped : IsViewable);
        if (c.ownerHidesIt) {
            // Shown again by its owner, it comes back where it was, not where the capture kept it.
            gtk_widget_show(window);
            EXPECT_TRUE(runUntil([&] { return !pattern->shownAt(300, 250); }, 5)) << placementOf(x, xid);
        }
        EXPECT_EQ(placementOf(x, xid), before);
        gtk_widget_destroy(window);
        pumpFor(0.1);
    }
}

TEST_F(capture, Capture_OwnWindowOnAnotherMonitorStaysMapped) {
    run("xrandr --setmonitor gd-left " + std::to_string(width_ / 2) + "/254x" + std::to_string(height_) +
        "/286+0+0 screen");
    run("xrandr --setmonitor gd-right " + std::to_string(width_ / 2) + "/254x" + std::to_string(height_) + "/286+" +
        std::to_string(width_ / 2) + "+0 none");
    auto pattern = showPattern(0, 0, width_, height_, gradient);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    gtk_window_move(GTK_WINDOW(window), width_ / 2 + 100, 100);
    gtk_widget_show_all(window);
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(window) && !pattern->shownAt(width_ / 2 + 200, 200); }, 5));
    int unmaps = 0;
    g_signal_connect(window, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
                         ++*static_cast<int*>(count);
                         return FALSE;
                     }),
                     &unmaps);

    std::vector<Screen> all = screens_.screens();
    ASSERT_EQ(all.size(), 2u);
    Result left = captureAndWait(capture_, all[0].displayID, width_ / 2, height_);
    ASSERT_TRUE(left.image);
    EXPECT_EQ(mismatches(left.image, gradient), 0);
    EXPECT_EQ(unmaps, 0) << "a window on the other monitor was taken off the screen";
    gtk_widget_destroy(window);
    run("xrandr --delmonitor gd-left && xrandr --delmonitor gd-right");
}

TEST_F(capture, Capture_EachHalfOfTwoMonitors) {
    const int half = width_ / 2;
    run("xrandr --setmonitor gd-left " + std::to_string(half) + "/254x" + std::to_string(height_) + "/286+0+0 screen");
    // The leading star makes the right half the primary monitor.
    run("xrandr --setmonitor '*gd-right' " + std::to_string(half) + "/254x" + std::to_string(height_) + "/286+" +
        std::to_string(half) + "+0 none");
    auto pattern = showPattern(0, 0, width_, height_, gradient);

    const std::vector<Screen> all = screens_.screens();
    ASSERT_EQ(all.size(), 2u);
    auto named = [&](const std::string& name) {
        for (const Screen& screen : all)
            if (screen.displayID == name) return screen;
        ADD_FAILURE() << "no screen " << name;
        return Screen{};
    };
    const Screen left = named("screen");    // the output's name
    const Screen right = named("gd-right");  // no output: the monitor's own
    EXPECT_FALSE(left.displayID.empty());
    EXPECT_FALSE(right.displayID.empty());
    EXPECT_NE(left.displayID, right.displayID);
    EXPECT_EQ(left.frame, (Rect{{0, 0}, {double(half), double(height_)}}));
    EXPECT_EQ(right.frame, (Rect{{double(half), 0}, {double(half), double(height_)}}));
    EXPECT_EQ(screens_.mainScreen(), right);

    const struct {
        Screen screen;
        int dx;
    } halves[] = {{left, 0}, {right, half}};
    for (const auto& h : halves) {
        SCOPED_TRACE(h.screen.displayID);
        Result result = captureAndWait(capture_, h.screen.displayID, half, height_);
        ASSERT_TRUE(result.image) << result.error.value_or("");
        EXPECT_EQ(result.image.width(), half);
        EXPECT_EQ(result.image.height(), height_);
        std::string first;
        EXPECT_EQ(mismatches(result.image, gradient, h.dx, 0, &first), 0) << first;
    }

    // A monitor that has gone gives nothing, and no error: it is no failure of the capture.
    run("xrandr --delmonitor gd-right");
    Result result = captureAndWait(capture_, right.displayID, half, height_);
    EXPECT_FALSE(result.image);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.error, std::nullopt);
    run("xrandr --delmonitor gd-left");
}

// A second X server of the test's own, started with what the session's lacks.
class OtherServer {
public:
    explicit OtherServer(const std::string& options) {
        for (int n = 141; n < 190 && name_.empty(); ++n)
            if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
                !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                name_ = ":" + std::to_string(n);
        if (name_.empty()) return;
        pid_ = fork();
        if (pid_ == 0) {
            const std::string command = "exec Xvfb " + name_ + " -nolisten tcp " + options + " >/dev/null 2>&1";
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        runUntil([&] { return (display_ = gdk_display_open(name_.c_str())) != nullptr; }, 10);
    }
    ~OtherServer() {
        if (display_) gdk_display_close(display_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    GdkDisplay* display() const { return display_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    pid_t pid_ = -1;
    GdkDisplay* display_ = nullptr;
};

TEST_F(capture, Capture_ServersWithoutTheFastPath) {
    const struct {
        const char* what;
        std::string options;
        const char* logLine;  // the start of a line that says which path was taken
    } servers[] = {
        {"no MIT-SHM: XGetImage", "-screen 0 640x480x24 -extension MIT-SHM",
         "Glimmerdock: the X server has no MIT-SHM; capturing with XGetImage"},
        {"16-bit visual", "-screen 0 640x480x16", nullptr},
    };
    for (const auto& server : servers) {
        SCOPED_TRACE(server.what);
        {
            std::lock_guard lock(logMutex_);
            logLines_.clear();
        }
        OtherServer other(server.options);
        ASSERT_NE(other.display(), nullptr) << "Xvfb " << other.name() << " did not start";
        Display* client = XOpenDisplay(other.name().c_str());
        ASSERT_NE(client, nullptr);
        {
            PatternWindow pattern(client, 0, 0, 640, 480, primaries);
            ASSERT_TRUE(runUntil([&] { return pattern.shownAt(320, 240); }, 5));
            ScreensX11 screens(other.display());
            ScreenCaptureX11 capture(other.display());
            const std::optional<Screen> screen = screens.mainScreen();
            ASSERT_TRUE(screen);
            Result result = captureAndWait(capture, screen->displayID, 640, 480);
            ASSERT_TRUE(result.image) << result.error.value_or("");
            std::string first;
            EXPECT_EQ(mismatches(result.image, primaries, 0, 0, &first), 0) << first;
            if (server.logLine) {
                EXPECT_TRUE(logged(server.logLine));
            }
        }
        XCloseDisplay(client);
    }
}

TEST_F(capture, Capture_RefusedRequests) {
    const Screen screen = primary();
    const struct {
        const char* why;
        std::string id;
        int width, height;
        bool error;
    } cases[] = {
        // A monitor that is not there (any more) is no failure of the capture: the
        // controller logs an error, and for a monitor unplugged under the pointer it must not.
        {"no display", "", width_, height_, false},
        {"unknown display", "NOSUCH-1", width_, height_, false},
        {"zero width", screen.displayID, 0, height_, true},
        {"negative height", screen.displayID, width_, -1, true},
        {"beyond the pixel limit", screen.displayID, 100000, 100000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Result result = captureAndWait(capture_, c.id, c.width, c.height);
        EXPECT_FALSE(result.image);
        EXPECT_EQ(result.calls, 1);
        if (c.error)
            EXPECT_TRUE(result.error && !result.error->empty());
        else
            EXPECT_EQ(result.error, std::nullopt);
    }
}

// The monitor goes while our window is off the screen and the capture waits for the repaint.
TEST_F(capture, Capture_MonitorGoneWhileWaiting_GivesNothingAndNoError) {
    const int half = width_ / 2;
    run("xrandr --setmonitor gd-left " + std::to_string(half) + "/254x" + std::to_string(height_) + "/286+0+0 screen");
    run("xrandr --setmonitor gd-right " + std::to_string(half) + "/254x" + std::to_string(height_) + "/286+" +
        std::to_string(half) + "+0 none");
    auto pattern = showPattern(0, 0, width_, height_, blocks);
    GtkWidget* window = magentaWindow(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(window), half + 100, 100);
    gtk_widget_show_all(window);
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(window) && !pattern->shownAt(half + 300, 250); }, 5));
    std::optional<Screen> right;
    for (const Screen& s : screens_.screens())
        if (s.displayID == "gd-right") right = s;
    ASSERT_TRUE(right) << "no monitor gd-right";

    struct Shared {
        std::mutex mutex;
        std::vector<std::pair<Image, std::optional<std::string>>> results;
    };
    auto shared = std::make_shared<Shared>();
    capture_.capture(right->displayID, half, height_, [shared](Image image, std::optional<std::string> error) {
        std::lock_guard lock(shared->mutex);
        shared->results.emplace_back(std::move(image), std::move(error));
    });
    // The main loop has not run since: the pixels are not read yet.
    run("xrandr --delmonitor gd-right");
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard lock(shared->mutex);
        return !shared->results.empty();
    }));
    pumpFor(0.1);
    {
        std::lock_guard lock(shared->mutex);
        ASSERT_EQ(shared->results.size(), 1u);
        EXPECT_FALSE(shared->results[0].first);
        EXPECT_EQ(shared->results[0].second, std::nullopt);
    }
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()),
                                     gdk_x11_window_get_xid(gtk_widget_get_window(window)), &attributes));
    EXPECT_EQ(attributes.map_state, IsViewable) << "our window did not come back";
    gtk_widget_destroy(window);
    run("xrandr --delmonitor gd-left");
}

TEST_F(capture, Capture_OtherSizeIsScaled) {
    auto pattern = showPattern(0, 0, width_, height_, blocks);
    const struct {
        int width, height;
        int factorNum, factorDen;  // source pixel = destination pixel * num / den
    } sizes[] = {{width_ / 2, height_ / 2, 2, 1}, {width_ * 2, height_ * 2, 1, 2}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        Result result = captureAndWait(capture_, primary().displayID, s.width, s.height);
        ASSERT_TRUE(result.image) << result.error.value_or("");
        EXPECT_EQ(result.image.width(), s.width);
        EXPECT_EQ(result.image.height(), s.height);
        const Pattern scaled = [&](int x, int y) { return blocks(x * s.factorNum / s.factorDen, y * s.factorNum / s.factorDen); };
        std::string first;
        EXPECT_EQ(mismatches(result.image, scaled, 0, 0, &first), 0) << first;
    }
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST_F(capture, Capture_RootProfileBecomesImageProfile) {
    std::vector<uint8_t> profile = images::displayP3Profile();
    if (profile.empty()) profile = readFile("/usr/share/color/icc/ghostscript/a98.icc");
    ASSERT_GT(profile.size(), 132u);
    std::vector<uint8_t> garbage(600, 0x5a);  // the size of a profile, nothing of its header
    const Atom atom = XInternAtom(other_, "_ICC_PROFILE", False);
    const Window root = DefaultRootWindow(other_);

    const struct {
        const char* what;
        const std::vector<uint8_t>* bytes;
        std::vector<uint8_t> expected;
        bool logs;
    } cases[] = {
        {"display profile", &profile, profile, false},
        {"not a profile", &garbage, {}, true},
        {"no property", nullptr, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(logMutex_);
            logLines_.clear();
        }
        if (c.bytes)
            XChangeProperty(other_, root, atom, XA_CARDINAL, 8, PropModeReplace, c.bytes->data(), int(c.bytes->size()));
        else
            XDeleteProperty(other_, root, atom);
        XSync(other_, False);
        Result result = captureAndWait(capture_, primary().displayID, width_, height_);
        ASSERT_TRUE(result.image) << result.error.value_or("");
        EXPECT_EQ(result.image.iccProfile(), c.expected);
        EXPECT_EQ(logged("Glimmerdock: ignoring the root window's _ICC_PROFILE"), c.logs);
    }
    XDeleteProperty(other_, root, atom);
    XSync(other_, False);
}

TEST_F(capture, Screens_MainScreenAndPointer) {
    // Xvfb names no primary output: the first monitor stands in.
    const std::vector<Screen> all = screens_.screens();
    ASSERT_EQ(all.size(), 1u);
    const Screen main = primary();
    EXPECT_EQ(main, all[0]);
    EXPECT_EQ(main.frame, (Rect{{0, 0}, {double(width_), double(height_)}}));
    EXPECT_EQ(main.backingScaleFactor, 1.0);

    // X's top-left pixels become points from the bottom left.
    const struct {
        int x, y;
        Point expected;
    } pointers[] = {{100, 200, {100, double(height_ - 200)}}, {0, 0, {0, double(height_)}}};
    for (const auto& p : pointers) {
        run("xdotool mousemove " + std::to_string(p.x) + " " + std::to_string(p.y));
        EXPECT_EQ(screens_.mouseLocation(), p.expected);
        EXPECT_TRUE(main.frame.containsMouse(screens_.mouseLocation()));
    }
}

// GDK reads GDK_SCALE once, when it opens the display: the scale-2 checks run in a child
// process of this test binary, and this test passes only when they do.
TEST_F(capture, Screens_ScaleTwo) {
    if (!std::getenv("GD_CAPTURE_SCALE_CHILD")) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe");
        const int status = std::system(("GDK_SCALE=2 GD_CAPTURE_SCALE_CHILD=1 '" + self +
                                        "' --gtest_filter=capture.Screens_ScaleTwo >&2").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the scale-2 checks failed (output above)";
        return;
    }
    auto pattern = showPattern(0, 0, width_, height_, gradient);
    const std::vector<Screen> all = screens_.screens();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].backingScaleFactor, 2.0);
    EXPECT_EQ(all[0].frame, (Rect{{0, 0}, {width_ / 2.0, height_ / 2.0}}));
    run("xdotool mousemove 200 400");  // device pixels
    EXPECT_EQ(screens_.mouseLocation(), (Point{100, height_ / 2.0 - 200}));

    // The pixel size is the frame in points times the scale, as the controller asks for it.
    Result result = captureAndWait(capture_, all[0].displayID, int(all[0].frame.size.width * 2),
                                   int(all[0].frame.size.height * 2));
    ASSERT_TRUE(result.image) << result.error.value_or("");
    EXPECT_EQ(result.image.width(), width_);
    std::string first;
    EXPECT_EQ(mismatches(result.image, gradient, 0, 0, &first), 0) << first;
}

TEST_F(capture, Screens_ConversionRoundTrip) {
    const struct {
        X11Rect pixels;
        int rootHeight, scale;
        Rect points;
    } cases[] = {
        {{0, 0, 1920, 1080}, 1080, 1, {{0, 0}, {1920, 1080}}},
        {{960, 0, 960, 540}, 1080, 1, {{960, 540}, {960, 540}}},  // top right quarter
        {{0, 540, 960, 540}, 1080, 1, {{0, 0}, {960, 540}}},      // bottom left quarter
        {{0, 0, 3024, 1964}, 1964, 2, {{0, 0}, {1512, 982}}},
        {{3024, 0, 1920, 1080}, 1964, 2, {{1512, 442}, {960, 540}}},  // a shorter monitor to the right
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScreensX11::fromX11(c.pixels, c.rootHeight, c.scale), c.points);
        EXPECT_EQ(ScreensX11::toX11(c.points, c.rootHeight, c.scale), c.pixels);
    }
}

}  // namespace
}  // namespace gd
