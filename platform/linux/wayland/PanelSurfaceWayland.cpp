#include "platform/linux/wayland/PanelSurfaceWayland.h"

#include "platform/linux/wayland/ScreensWayland.h"

#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>

#include <algorithm>

namespace gd {

void PanelSurfaceWayland::prepare(GtkWindow* window)
{
    window_ = window;
    gtk_layer_init_for_window(window);
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_namespace(window, "glimmerdock");
    for (GtkLayerShellEdge edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT, GTK_LAYER_SHELL_EDGE_TOP,
                                   GTK_LAYER_SHELL_EDGE_BOTTOM})
        gtk_layer_set_anchor(window, edge, TRUE);
    gtk_layer_set_exclusive_zone(window, -1);
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
}

void PanelSurfaceWayland::place(GtkWindow* window, const Screen& screen)
{
    // The anchors make the surface the output's size; only the output is ours to choose. A
    // screen the compositor has not named leaves the choice to the compositor.
    output_ = screen.displayID;
    gtk_layer_set_monitor(window, screens_.monitorNamed(screen.displayID));
    gtk_window_resize(window, std::max(1, int(screen.frame.size.width)), std::max(1, int(screen.frame.size.height)));
}

void PanelSurfaceWayland::takeFocus(GtkWindow* window)
{
    wantsKeyboard_ = true;
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
}

void PanelSurfaceWayland::returnFocus(GtkWindow* window)
{
    // The compositor gives the keyboard back to whoever had it when we stop asking.
    wantsKeyboard_ = false;
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
}

bool PanelSurfaceWayland::hasFocus(GtkWindow* window) const
{
    // The compositor hands an exclusive overlay surface the keyboard as it maps it; GTK hears
    // of it a round trip later. So the surface is the key window from the moment it asked,
    // where the seat has a keyboard at all.
    if (gtk_window_has_toplevel_focus(window)) return true;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    return wantsKeyboard_ && seat && gdk_seat_get_keyboard(seat);
}

void PanelSurfaceWayland::setIgnoresInput(GtkWindow* window, bool ignores)
{
    if (!shapeInput(window, ignores) || !ignores) return;
    wantsKeyboard_ = false;
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
}

ScreenCaptureWayland::Surface PanelSurfaceWayland::forCapture()
{
    return ScreenCaptureWayland::Surface{
        .isOver = [this](const std::string& output) {
            return window_ && gtk_widget_get_mapped(GTK_WIDGET(window_)) && output == output_;
        },
        .hide = [this] {
            hiddenForCapture_ = true;
            gtk_widget_hide(GTK_WIDGET(window_));
            // Returns once the compositor has unmapped it, so the next frame is drawn without it.
            gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window_)));
        },
        .show = [this] {
            gtk_widget_show(GTK_WIDGET(window_));
            if (wantsKeyboard_) gtk_layer_set_keyboard_mode(window_, GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
            hiddenForCapture_ = false;
        },
    };
}

}  // namespace gd
