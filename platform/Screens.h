#pragma once
// Monitors and the pointer. On X11 the monitors are RandR's, in points (device pixels divided
// by GDK's scale), in the bottom-left-origin coordinates of Geometry.h.

#include "platform/Geometry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gd {

struct Screen {
    uint32_t displayID = 0;     // the RandR output (0: none; such a screen cannot be captured)
    std::string name;           // the output's name, for log lines ("DP-1")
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
    // The pointer, global, points, bottom-left origin.
    virtual Point mouseLocation() const = 0;
};

}  // namespace gd
