#pragma once
// The overlay panel's window on a Wayland compositor without layer-shell (GNOME's mutter): an
// ordinary toplevel, undecorated and transparent, fullscreen on the chosen monitor. Nothing
// keeps it above other windows but being fullscreen and focused, and focus-stealing
// prevention gives it the keyboard only when it is presented with an xdg-activation token:
// the one a desktop shortcut's launch carried (handed to us with its URL, which GTK keeps as
// the display's startup id and spends on the next present), else one GTK asks for with the
// last input serial. The window is made once; hiding and showing map the same one.

#include "platform/linux/gtk/PanelSurface.h"

#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkEventFocus GdkEventFocus;
typedef int gboolean;
typedef void* gpointer;

namespace gd {

class ScreensWayland;

class PanelSurfaceToplevel final : public PanelSurface {
public:
    // `screens` finds the monitor of a screen. Not owned.
    explicit PanelSurfaceToplevel(const ScreensWayland& screens) : screens_(screens) {}

    bool wantsPopupWindow() const override { return false; }
    void prepare(GtkWindow* window) override;
    void watchFocus(GtkWindow* window, std::function<void()> focusLost) override;
    void unwatchFocus(GtkWindow* window) override;
    void place(GtkWindow* window, const Screen& screen) override;
    void takeFocus(GtkWindow* window) override;
    void returnFocus(GtkWindow* window) override;
    bool hasFocus(GtkWindow* window) const override;
    void setIgnoresInput(GtkWindow* window, bool ignores) override;
    // Each buffer goes with the surface that used it.
    void releaseDrawingBuffers(GtkWindow*) override {}

private:
    static gboolean onFocusOut(GtkWidget*, GdkEventFocus*, gpointer self);

    const ScreensWayland& screens_;
    std::function<void()> focusLost_;
};

}  // namespace gd
