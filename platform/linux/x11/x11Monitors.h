#pragma once
// RandR's monitors, read straight from the X server: GDK does not see the monitors that
// `xrandr --setmonitor` declares, and the capture needs device pixels and the output XID.

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gd::x11 {

struct Monitor {
    uint32_t displayID = 0;  // the first output's XID, or the monitor's name Atom when it has none
    std::string name;        // the output's name ("DP-1"), else the monitor's: what a capture asks for
    int x = 0, y = 0;        // device pixels, top-left origin of the root window
    int width = 0, height = 0;
    bool primary = false;
};

// In RandR's order. Empty when RandR is missing or the call fails (never throws).
std::vector<Monitor> monitors(Display* display);
// The monitor with this name (Monitor::name), absent when it has gone.
std::optional<Monitor> monitorNamed(Display* display, const std::string& name);

}  // namespace gd::x11
