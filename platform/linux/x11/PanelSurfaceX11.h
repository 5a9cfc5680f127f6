#pragma once
// The overlay panel's window on X11: an override-redirect popup, placed at the monitor's
// rectangle of the root window. The window manager never gives such a window the focus, so
// it takes it with XSetInputFocus and hands it back to the window that had it.

#include "platform/linux/gtk/PanelSurfaceGtk.h"

#include <X11/Xlib.h>

#include <functional>

namespace gd {

class PanelSurfaceX11 final : public PanelSurface {
public:
    bool wantsPopupWindow() const override { return true; }
    void prepare(GtkWindow*) override {}
    void watchFocus(GtkWindow* window, std::function<void()> focusLost) override;
    void unwatchFocus(GtkWindow* window) override;
    void place(GtkWindow* window, const Screen& screen) override;
    void takeFocus(GtkWindow* window) override;
    void returnFocus(GtkWindow* window) override;
    bool hasFocus(GtkWindow* window) const override;
    void setIgnoresInput(GtkWindow* window, bool ignores) override { shapeInput(window, ignores); }
    void releaseDrawingBuffers(GtkWindow* window) override;

private:
    Window previousFocus_ = 0;
    std::function<void()> focusLost_;
};

}  // namespace gd
