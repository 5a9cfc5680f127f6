#pragma once
// What a panel surface leaves to GTK where the display server lets it: the panel is a window
// GTK manages (no override-redirect popup), GTK's focus-out-event says the keyboard has left
// it, click-through is an empty input shape, and each drawing buffer goes with the surface
// that used it. The Wayland surfaces are built on it; X11 shares only the input shape.

#include "platform/linux/gtk/PanelSurface.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkEventFocus GdkEventFocus;
typedef int gboolean;
typedef void* gpointer;

namespace gd {

// Click-through for `ignores`: an empty input shape sends pointer events to what lies
// beneath; without it the whole window takes them again. False, and nothing done, for a
// window not realized yet.
bool shapeInput(GtkWindow* window, bool ignores);

class PanelSurfaceGtk : public PanelSurface {
public:
    bool wantsPopupWindow() const override { return false; }
    void watchFocus(GtkWindow* window, std::function<void()> focusLost) override;
    void unwatchFocus(GtkWindow* window) override;
    void setIgnoresInput(GtkWindow* window, bool ignores) override { shapeInput(window, ignores); }
    void releaseDrawingBuffers(GtkWindow*) override {}

protected:
    // Whether the keyboard's leaving now ends the showing; a surface that takes itself off the
    // screen for a moment says no meanwhile.
    virtual bool focusOutEndsShowing() const { return true; }

private:
    static gboolean onFocusOut(GtkWidget*, GdkEventFocus*, gpointer self);

    std::function<void()> focusLost_;
};

}  // namespace gd
