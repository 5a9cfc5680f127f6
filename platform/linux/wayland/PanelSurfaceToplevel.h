#pragma once
// The overlay panel's window on a Wayland compositor without layer-shell (GNOME's mutter): an
// ordinary toplevel, undecorated and transparent, fullscreen on the chosen monitor. Nothing
// keeps it above other windows but being fullscreen and focused, and focus-stealing
// prevention gives it the keyboard only when it is presented with an xdg-activation token:
// the one a desktop shortcut's launch carried (handed to us with its URL, which GTK keeps as
// the display's startup id and spends on the next present), else one GTK asks for with the
// last input serial. The window is made once; hiding and showing map the same one.

#include "platform/linux/gtk/PanelSurfaceGtk.h"

namespace gd {

class ScreensWayland;

class PanelSurfaceToplevel final : public PanelSurfaceGtk {
public:
    // `screens` finds the monitor of a screen. Not owned.
    explicit PanelSurfaceToplevel(const ScreensWayland& screens) : screens_(screens) {}

    void prepare(GtkWindow* window) override;
    void place(GtkWindow* window, const Screen& screen) override;
    void takeFocus(GtkWindow* window) override;
    void returnFocus(GtkWindow* window) override;
    bool hasFocus(GtkWindow* window) const override;

private:
    const ScreensWayland& screens_;
};

}  // namespace gd
