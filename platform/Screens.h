#pragma once
// Monitors, and which one the user is working on. Frames are in points, in the bottom-left-
// origin coordinates of Geometry.h: on X11 RandR's monitors (device pixels divided by GDK's
// scale), on Wayland the outputs' logical geometry.

#include "platform/Geometry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gd {

struct Screen {
    // The output's name ("DP-1", "HEADLESS-1"), which is also what a capture asks for: RandR
    // ids and Wayland's output objects mean nothing outside one session. Empty: no output;
    // such a screen cannot be captured.
    std::string displayID;
    Rect frame;                 // points, global
    double backingScaleFactor = 1.0;
    bool operator==(const Screen&) const = default;
};

class Screens {
public:
    virtual ~Screens() = default;
    // In the platform's order. Called on the main thread.
    virtual std::vector<Screen> screens() const = 0;
    // The primary monitor, or absent when there is none.
    virtual std::optional<Screen> mainScreen() const = 0;
    // The screen the user is on, or absent when the platform cannot tell. On X11 the one
    // under the pointer; a Wayland client cannot read the pointer, so there the compositor
    // says which output it would give a new surface (its focused output).
    virtual std::optional<Screen> screenUserIsOn() const = 0;
};

// The first of `screens` that holds `p` by Rect::containsMouse, or absent.
inline std::optional<Screen> screenContaining(const std::vector<Screen>& screens, Point p)
{
    for (const Screen& screen : screens)
        if (screen.frame.containsMouse(p)) return screen;
    return std::nullopt;
}

}  // namespace gd
