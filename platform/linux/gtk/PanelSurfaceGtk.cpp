/*
 * Turns GTK's focus-out-event into the focusLost callback from watchFocus until unwatchFocus, and
 * switches click-through by reshaping the window's input region.
 */
#include "platform/linux/gtk/PanelSurfaceGtk.h"

#include <gtk/gtk.h>

namespace gd {

bool shapeInput(GtkWindow* window, bool ignores)
{
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gw) return false;
    if (ignores) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gw, empty, 0, 0);
        cairo_region_destroy(empty);
    } else {
        // Null removes the shape; an empty region here would keep blocking input.
        gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
    }
    return true;
}

gboolean PanelSurfaceGtk::onFocusOut(GtkWidget*, GdkEventFocus*, gpointer data)
{
    auto* self = static_cast<PanelSurfaceGtk*>(data);
    if (self->focusOutEndsShowing() && self->focusLost_) self->focusLost_();
    // FALSE lets GTK's own focus handling run too.
    return FALSE;
}

void PanelSurfaceGtk::watchFocus(GtkWindow* window, std::function<void()> focusLost)
{
    focusLost_ = std::move(focusLost);
    // A second call without unwatchFocus between would report each loss twice.
    g_signal_connect(window, "focus-out-event", G_CALLBACK(onFocusOut), this);
}

void PanelSurfaceGtk::unwatchFocus(GtkWindow* window)
{
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(onFocusOut), this);
    focusLost_ = nullptr;
}

}  // namespace gd
