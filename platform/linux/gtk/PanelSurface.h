#pragma once
// What the overlay panel needs from the display server itself: where its window goes, and how
// it takes and gives back the keyboard. Everything else about the panel (the web view over the
// frozen view, keys, click-through) is GTK's and the same on every backend. One panel exists
// per process, so one surface object serves it. Every method runs on the main thread.
//
//   gd::PanelSurfaceX11 surface;
//   gd::WindowSystemGtk windows(surface);

#include "platform/Screens.h"

#include <functional>

typedef struct _GtkWindow GtkWindow;

namespace gd {

class PanelSurface {
public:
    virtual ~PanelSurface() = default;
    // Once, before the window is realized: a popup for X11, a layer surface for Wayland.
    virtual bool wantsPopupWindow() const = 0;
    virtual void prepare(GtkWindow* window) = 0;
    // Once, after realize. `focusLost` runs when the keyboard leaves the panel for something
    // else (not for the length of one of our own key grabs).
    virtual void watchFocus(GtkWindow* window, std::function<void()> focusLost) = 0;
    virtual void unwatchFocus(GtkWindow* window) = 0;

    // The window covers `screen` whole.
    virtual void place(GtkWindow* window, const Screen& screen) = 0;
    // After the window is shown: it takes the keyboard.
    virtual void takeFocus(GtkWindow* window) = 0;
    // Before the window is hidden: the keyboard goes back where it was, where that is ours to say.
    virtual void returnFocus(GtkWindow* window) = 0;
    virtual bool hasFocus(GtkWindow* window) const = 0;
    // Click-through: pointer and keyboard go to what lies beneath.
    virtual void setIgnoresInput(GtkWindow* window, bool ignores) = 0;
    // A while after the window was hidden: drawing buffers kept for the next frame go back.
    virtual void releaseDrawingBuffers(GtkWindow* window) = 0;
};

}  // namespace gd
