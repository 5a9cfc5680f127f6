#pragma once
// gd::Screens on a Wayland session: GDK's monitors, named by xdg-output (GDK 3 reports only
// the model, "headless" for every output of a headless compositor, so names come from the
// compositor itself) with their logical geometry and wl_output's integer scale. No client can
// read the pointer here; the screen the user is on is the output the compositor gives a new
// layer surface, which is its focused output: a one-pixel transparent probe surface, mapped
// and destroyed at once, tells which.
//
// The protocol objects live on a queue of their own on GDK's connection, so that these
// synchronous round trips never dispatch GDK's events (or GDK ours).

#include "platform/Screens.h"

#include <map>
#include <memory>
#include <string>

typedef struct _GdkDisplay GdkDisplay;
typedef struct _GdkMonitor GdkMonitor;
struct wl_output;

namespace gd {

class ScreensWayland final : public Screens {
public:
    // The default display when `display` is null. Not owned.
    explicit ScreensWayland(GdkDisplay* display = nullptr);
    ~ScreensWayland() override;
    ScreensWayland(const ScreensWayland&) = delete;
    ScreensWayland& operator=(const ScreensWayland&) = delete;

    // Called on the main thread.
    std::vector<Screen> screens() const override;
    std::optional<Screen> mainScreen() const override;
    std::optional<Screen> screenUserIsOn() const override;

    // The GDK monitor and the output with this name (Screen::displayID), or null.
    GdkMonitor* monitorNamed(const std::string& name) const;
    wl_output* outputNamed(const std::string& name) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

namespace wayland {

// Between an output's logical rectangle (top-left origin, y down) and the controller's points
// (bottom-left origin, y up), given the bottom edge of the whole layout.
Rect fromLogical(int x, int y, int width, int height, int layoutBottom);

}  // namespace wayland
}  // namespace gd
