#include "platform/linux/wayland/PanelSurfaceToplevel.h"

#include "platform/linux/wayland/ScreensWayland.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace gd {

void PanelSurfaceToplevel::prepare(GtkWindow* window)
{
    // Resizable: a window of fixed size is never made fullscreen. A normal window, since the
    // compositor fullscreens and activates no other kind.
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NORMAL);
}

void PanelSurfaceToplevel::place(GtkWindow* window, const Screen& screen)
{
    gtk_window_resize(window, std::max(1, int(screen.frame.size.width)), std::max(1, int(screen.frame.size.height)));
    GdkMonitor* monitor = screens_.monitorNamed(screen.displayID);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        if (gdk_display_get_monitor(display, i) == monitor) {
            gtk_window_fullscreen_on_monitor(window, gtk_widget_get_screen(GTK_WIDGET(window)), i);
            return;
        }
    }
    // A monitor the compositor has not named: the one it picks.
    gtk_window_fullscreen(window);
}

void PanelSurfaceToplevel::takeFocus(GtkWindow* window)
{
    // Presenting activates through xdg-activation: with the launch's token where one came,
    // else with a token for our last input.
    gtk_window_present(window);
}

void PanelSurfaceToplevel::returnFocus(GtkWindow*)
{
    // The compositor gives the keyboard to the window below when ours unmaps.
}

bool PanelSurfaceToplevel::hasFocus(GtkWindow* window) const
{
    // The keyboard's enter, or the compositor's activated state, which comes first (and alone
    // on a seat without a keyboard).
    if (gtk_window_has_toplevel_focus(window)) return true;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
    return gw && gtk_widget_get_mapped(GTK_WIDGET(window)) && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FOCUSED);
}

}  // namespace gd
