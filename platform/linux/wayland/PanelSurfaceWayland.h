#pragma once
// The overlay panel's window on Wayland: a layer surface (gtk-layer-shell) on the OVERLAY
// layer, anchored to all four edges of its output, with an exclusive zone of -1 so that
// panels and bars do not push it aside. It takes the keyboard exclusively while shown and
// none at all while hidden or click-through. The window is made once; showing maps it.

#include "platform/linux/gtk/PanelSurface.h"

namespace gd {

class ScreensWayland;

class PanelSurfaceWayland final : public PanelSurface {
public:
    // `screens` finds the output of a screen. Not owned.
    explicit PanelSurfaceWayland(const ScreensWayland& screens) : screens_(screens) {}

    bool wantsPopupWindow() const override { return false; }
    void prepare(GtkWindow* window) override;
    void watchFocus(GtkWindow* window, std::function<void()> focusLost) override;
    void unwatchFocus(GtkWindow* window) override;
    void place(GtkWindow* window, const Screen& screen) override;
    void takeFocus(GtkWindow* window) override;
    void returnFocus(GtkWindow* window) override;
    bool hasFocus(GtkWindow* window) const override;
    void setIgnoresInput(GtkWindow* window, bool ignores) override;

private:
    const ScreensWayland& screens_;
    std::function<void()> focusLost_;
    bool wantsKeyboard_ = false;  // asked for the keyboard since it was last shown
};

}  // namespace gd
