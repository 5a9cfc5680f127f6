/*
 * Converts between the root window's pixels, measured down from the top, and points measured up
 * from the bottom, and describes the monitors and the pointer in those points. The static
 * conversions hold the arithmetic; the member overloads and the monitor queries feed them the root
 * height and scale. Both values are read anew for each query instead of being cached, so a
 * rectangle converted earlier does not follow a later change of either.
 */
#include "platform/linux/x11/ScreensX11.h"

#include "platform/linux/x11/x11Monitors.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

namespace gd {

ScreensX11::ScreensX11(GdkDisplay* display) : display_(display) {}

GdkDisplay* ScreensX11::display() const { return display_ ? display_ : gdk_display_get_default(); }

int ScreensX11::scale() const {
    GdkDisplay* gdk = display();
    if (!gdk) return 1;
    // On X11 the scale is one per screen (GDK_SCALE or the XSettings value), so the root
    // window's is every monitor's.
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(gdk));
    return root ? std::max(1, gdk_window_get_scale_factor(root)) : 1;
}

int ScreensX11::rootHeight() const {
    GdkDisplay* gdk = display();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return 0;
    Display* x = GDK_DISPLAY_XDISPLAY(gdk);
    XWindowAttributes attributes;
    gdk_x11_display_error_trap_push(gdk);
    int ok = XGetWindowAttributes(x, DefaultRootWindow(x), &attributes);
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return ok ? attributes.height : 0;
}

// The origin comes from the rectangle's bottom edge, p.y + p.height. With a root height of 2160
// and scale 2, {0, 0, 3840, 1080} gets y = (2160 - 1080) / 2 = 540 and size 1920 by 540.
Rect ScreensX11::fromX11(X11Rect p, int rootHeight, int scale) {
    const double s = std::max(1, scale);
    return Rect{{p.x / s, (rootHeight - (p.y + p.height)) / s}, {p.width / s, p.height / s}};
}

// The top edge is rounded, not the bottom, because X11 places a rectangle by its top. Rounding
// also absorbs division error, so whole-pixel rectangles survive a round trip through fromX11().
X11Rect ScreensX11::toX11(Rect r, int rootHeight, int scale) {
    const double s = std::max(1, scale);
    const int x = int(std::lround(r.minX() * s));
    const int width = int(std::lround(r.size.width * s));
    const int height = int(std::lround(r.size.height * s));
    const int y = rootHeight - int(std::lround(r.maxY() * s));
    return X11Rect{x, y, width, height};
}

Rect ScreensX11::fromX11(X11Rect pixels) const { return fromX11(pixels, rootHeight(), scale()); }
X11Rect ScreensX11::toX11(Rect points) const { return toX11(points, rootHeight(), scale()); }

namespace {

Screen screenOf(const x11::Monitor& m, int rootHeight, int scale) {
    Screen screen;
    // The name, not the numeric Monitor::displayID, identifies the screen; x11::monitorNamed()
    // matches on the same string.
    screen.displayID = m.name;
    screen.frame = ScreensX11::fromX11({m.x, m.y, m.width, m.height}, rootHeight, scale);
    screen.backingScaleFactor = scale;
    return screen;
}

}  // namespace

std::vector<Screen> ScreensX11::screens() const {
    std::vector<Screen> result;
    GdkDisplay* gdk = display();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return result;
    // Read once before the loop, so the frames in one result share the same scale and root height.
    const int s = scale();
    const int height = rootHeight();
    for (const x11::Monitor& m : x11::monitors(GDK_DISPLAY_XDISPLAY(gdk))) result.push_back(screenOf(m, height, s));
    return result;
}

std::optional<Screen> ScreensX11::mainScreen() const {
    GdkDisplay* gdk = display();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return std::nullopt;
    const std::vector<x11::Monitor> monitors = x11::monitors(GDK_DISPLAY_XDISPLAY(gdk));
    if (monitors.empty()) return std::nullopt;
    const auto primary = std::find_if(monitors.begin(), monitors.end(), [](const x11::Monitor& m) { return m.primary; });
    // Without a primary monitor, the first in RandR's order stands in.
    return screenOf(primary != monitors.end() ? *primary : monitors.front(), rootHeight(), scale());
}

std::optional<Screen> ScreensX11::screenUserIsOn() const { return screenContaining(screens(), mouseLocation()); }

Point ScreensX11::mouseLocation() const {
    GdkDisplay* gdk = display();
    if (!gdk) return {};
    GdkSeat* seat = gdk_display_get_default_seat(gdk);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return {};
    // GDK gives the pointer in points (X's pixels divided by the scale).
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    // A double, so an odd root height keeps its half point: 1081 / 2 gives 540.5.
    const double s = scale();
    return Point{x, rootHeight() / s - y};
}

}  // namespace gd
