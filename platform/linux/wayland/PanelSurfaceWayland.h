#pragma once
// The overlay panel's window on Wayland: a layer surface (gtk-layer-shell) on the OVERLAY
// layer, anchored to all four edges of its output, with an exclusive zone of -1 so that
// panels and bars do not push it aside. It takes the keyboard exclusively while shown and
// none at all while hidden or click-through. The window is made once; showing maps it.

#include "platform/linux/gtk/PanelSurfaceGtk.h"
#include "platform/linux/wayland/ScreenCaptureWayland.h"

#include <string>

namespace gd {

class ScreensWayland;

class PanelSurfaceWayland final : public PanelSurfaceGtk {
public:
    // `screens` finds the output of a screen. Not owned.
    explicit PanelSurfaceWayland(const ScreensWayland& screens) : screens_(screens) {}

    void prepare(GtkWindow* window) override;
    void place(GtkWindow* window, const Screen& screen) override;
    void takeFocus(GtkWindow* window) override;
    void returnFocus(GtkWindow* window) override;
    bool hasFocus(GtkWindow* window) const override;
    // Click-through gives up the keyboard too.
    void setIgnoresInput(GtkWindow* window, bool ignores) override;

    // A Wayland client cannot leave itself out of a screen copy: the capture takes the panel
    // off its output for the copy and puts it back, keyboard and all.
    ScreenCaptureWayland::Surface forCapture();

private:
    // Off the output for a capture only: the showing goes on.
    bool focusOutEndsShowing() const override { return !hiddenForCapture_; }

    const ScreensWayland& screens_;
    GtkWindow* window_ = nullptr;  // the panel's; GTK holds it
    std::string output_;           // the output it was last placed on
    bool hiddenForCapture_ = false;
    bool wantsKeyboard_ = false;  // asked for the keyboard since it was last shown
};

}  // namespace gd
