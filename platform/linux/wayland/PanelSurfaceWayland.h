#pragma once
// The overlay panel's window on Wayland: a layer surface (gtk-layer-shell) on the OVERLAY
// layer, anchored to all four edges of its output, with an exclusive zone of -1 so that
// panels and bars do not push it aside. It takes the keyboard exclusively while shown and
// none at all while hidden or click-through. The window is made once; showing maps it.

#include "platform/linux/gtk/PanelSurface.h"
#include "platform/linux/wayland/ScreenCaptureWayland.h"

#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkEventFocus GdkEventFocus;
typedef int gboolean;
typedef void* gpointer;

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
    // Each buffer goes with the surface that used it.
    void releaseDrawingBuffers(GtkWindow*) override {}

    // A Wayland client cannot leave itself out of a screen copy: the capture takes the panel
    // off its output for the copy and puts it back, keyboard and all.
    ScreenCaptureWayland::Surface forCapture();

private:
    static gboolean onFocusOut(GtkWidget*, GdkEventFocus*, gpointer self);

    const ScreensWayland& screens_;
    std::function<void()> focusLost_;
    GtkWindow* window_ = nullptr;  // the panel's; GTK holds it
    std::string output_;           // the output it was last placed on
    bool hiddenForCapture_ = false;
    bool wantsKeyboard_ = false;  // asked for the keyboard since it was last shown
};

}  // namespace gd
