#include "platform/linux/x11/PanelSurfaceX11.h"

#include "platform/Log.h"
#include "platform/linux/x11/ScreensX11.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>

namespace gd {

namespace {

Display* xdisplayOf(GtkWindow* window) { return gdk_x11_display_get_xdisplay(gtk_widget_get_display(GTK_WIDGET(window))); }

Window xidOf(GtkWindow* window)
{
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
    return gw ? gdk_x11_window_get_xid(gw) : 0;
}

// The root window's height in device pixels and GDK's scale: the flip between the
// controller's bottom-left points and X's top-left origin, done as the monitors are read.
struct RootGeometry {
    int height = 0;
    int scale = 1;
};
RootGeometry rootGeometry(GtkWidget* widget)
{
    GdkScreen* screen = gtk_widget_get_screen(widget);
    ::Screen* xscreen = gdk_x11_screen_get_xscreen(screen);
    int scale = gdk_window_get_scale_factor(gdk_screen_get_root_window(screen));
    return {HeightOfScreen(xscreen), std::max(scale, 1)};
}

// The raw FocusOut, not GTK's focus-out-event: activating a passive key grab (our own
// Alt-G, pressed while the overlay is up) also takes the focus away for the length of the
// press (mode NotifyGrab), and that must not end the showing.
GdkFilterReturn onXEvent(GdkXEvent* xevent, GdkEvent*, gpointer data)
{
    auto* focusLost = static_cast<std::function<void()>*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type != FocusOut) return GDK_FILTER_CONTINUE;
    const XFocusChangeEvent& f = ev->xfocus;
    bool realChange = f.mode == NotifyNormal || f.mode == NotifyWhileGrabbed;
    bool leavesUs = f.detail != NotifyInferior && f.detail != NotifyPointer;
    if (realChange && leavesUs && *focusLost) (*focusLost)();
    return GDK_FILTER_CONTINUE;
}

}  // namespace

void PanelSurfaceX11::watchFocus(GtkWindow* window, std::function<void()> focusLost)
{
    focusLost_ = std::move(focusLost);
    // A filter on the window's own GdkWindow sees only that window's events.
    gdk_window_add_filter(gtk_widget_get_window(GTK_WIDGET(window)), onXEvent, &focusLost_);
    // GDK does not ask for focus changes on an override-redirect window.
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(xdisplayOf(window), xidOf(window), &attributes))
        XSelectInput(xdisplayOf(window), xidOf(window), attributes.your_event_mask | FocusChangeMask);
}

void PanelSurfaceX11::unwatchFocus(GtkWindow* window)
{
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_remove_filter(w, onXEvent, &focusLost_);
    focusLost_ = nullptr;
}

void PanelSurfaceX11::place(GtkWindow* window, const Screen& screen)
{
    // GTK places windows in points (device pixels / scale), top-left origin.
    RootGeometry root = rootGeometry(GTK_WIDGET(window));
    X11Rect px = ScreensX11::toX11(screen.frame, root.height, root.scale);
    int x = px.x / root.scale, y = px.y / root.scale;
    int w = std::max(1, px.width / root.scale), h = std::max(1, px.height / root.scale);
    gtk_window_move(window, x, y);
    gtk_window_resize(window, w, h);
    // GTK applies a resize at its next layout; the X window follows at once, so the panel
    // is never mapped at its old place.
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_move_resize(gw, x, y, w, h);
}

void PanelSurfaceX11::takeFocus(GtkWindow* window)
{
    Display* dpy = xdisplayOf(window);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    // Only the focus from before the overlay came up counts: while a capture holds the
    // panel off the screen the focus falls to whatever the window manager picks.
    if (focus != xidOf(window) && !previousFocus_) previousFocus_ = focus;
    // An override-redirect window is never focused by the window manager: take the focus.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(dpy, xidOf(window), RevertToParent, CurrentTime);
    XSync(dpy, False);
    if (int error = gdk_x11_display_error_trap_pop(display))
        log("Glimmerdock: could not focus the overlay (X error " + std::to_string(error) + ")");
}

void PanelSurfaceX11::returnFocus(GtkWindow* window)
{
    // Back to the window that had the keyboard before the overlay, unless the user has moved
    // on meanwhile. Before the unmap: otherwise the focus reverts to the root first and the
    // window manager answers that with a focus of its own choosing.
    if (hasFocus(window) && previousFocus_ > PointerRoot) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        gdk_x11_display_error_trap_push(display);
        XSetInputFocus(xdisplayOf(window), previousFocus_, RevertToPointerRoot, CurrentTime);
        gdk_x11_display_error_trap_pop_ignored(display);  // the window may be gone
    }
    previousFocus_ = 0;
}

bool PanelSurfaceX11::hasFocus(GtkWindow* window) const
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(xdisplayOf(window), &focus, &revert);
    return focus == xidOf(window);
}

// cairo uploads every large image it paints to a window (the frozen picture, each frame of the
// page) through a pool of shared memory it attaches to the X server: about 100 MB resident
// at 3840x2160. It destroys a pool only once every piece of it is free, and checks that only
// when one of its shared images is created or destroyed; the last upload of a showing is
// still queued as in use when the panel goes, so the pool stays for the life of the program.
// Once the server has done everything asked of it, creating and destroying one small shared
// image lets cairo see the pool free and give it back; the next showing makes a new one.
void PanelSurfaceX11::releaseDrawingBuffers(GtkWindow* window)
{
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
    XSync(GDK_WINDOW_XDISPLAY(gw), False);
    cairo_surface_t* probe = gdk_window_create_similar_image_surface(gw, CAIRO_FORMAT_ARGB32, 128, 128, 1);
    if (probe) cairo_surface_destroy(probe);
}

}  // namespace gd
