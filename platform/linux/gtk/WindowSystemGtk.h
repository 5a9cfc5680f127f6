#pragma once
// The overlay panel on GTK 3: an RGBA window holding a GtkOverlay, with the frozen view (a
// drawing area) at the bottom and the WebKit web view on top. Where the window goes and how
// it takes the keyboard is the backend's PanelSurface: on X11 an override-redirect popup,
// which is what the first platform's screen-saver-level panel is (unmanaged, above every
// managed window on every workspace, never in a taskbar or pager); on Wayland a layer surface.
//
//   gd::WindowSystemGtk windows(screens, surface);
//   auto panel = windows.createPanel(screens.mainScreen()->frame);

#include "platform/PanelWindow.h"
#include "platform/linux/gtk/PanelSurface.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace gd {

class WindowSystemGtk final : public WindowSystem {
public:
    // `screens` answers PanelWindow::screen(). Neither is owned.
    WindowSystemGtk(Screens& screens, PanelSurface& surface) : screens_(screens), surface_(surface) {}
    std::unique_ptr<PanelWindow> createPanel(Rect contentRect) override;

private:
    Screens& screens_;
    PanelSurface& surface_;
};

// Key presses as the controller reads them, from GDK's key events. Pure, for tests.
namespace gtkkeys {

// GDK modifier state → device-independent flags: Control→Command, Shift→Shift,
// Lock→Caps Lock, Mod1 (Alt)→Option, Super (Mod4)→Control; Num Lock (Mod2) and the
// mouse buttons → nothing.
uint64_t modifierFlags(unsigned gdkState);

// The character of the key as typed without Control, Alt or Super (GDK leaves them out of
// the keyval already), as UTF-8; absent for keys without one (arrows, F1, Shift alone).
std::optional<std::string> charactersIgnoringModifiers(unsigned keyval);

// Both X11 and Wayland's GDK send auto-repeat as press, press, press… with one release at the
// end (GDK drops X's synthetic releases), so a press of a key already down is a repeat.
class RepeatTracker {
public:
    // True when `hardwareKeycode` was already down.
    bool press(unsigned hardwareKeycode) { return !down_.insert(hardwareKeycode).second; }
    void release(unsigned hardwareKeycode) { down_.erase(hardwareKeycode); }
    // Focus went elsewhere: releases will not reach us.
    void reset() { down_.clear(); }

private:
    std::set<unsigned> down_;
};

}  // namespace gtkkeys
}  // namespace gd
