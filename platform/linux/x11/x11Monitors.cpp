#include "platform/linux/x11/x11Monitors.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

#include <memory>

namespace gd::x11 {
namespace {

// GDK's error trap when the display is GDK's, so a monitor that goes away between two
// requests gives an X error here instead of ending the process.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : gdk_(gdk_x11_lookup_xdisplay(display)) {
        if (gdk_) gdk_x11_display_error_trap_push(gdk_);
    }
    ~ErrorTrap() {
        if (gdk_) gdk_x11_display_error_trap_pop_ignored(gdk_);
    }

private:
    GdkDisplay* gdk_;
};

bool hasMonitors(Display* display) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(display, &event, &error)) return false;
    if (!XRRQueryVersion(display, &major, &minor)) return false;
    return major > 1 || (major == 1 && minor >= 5);
}

std::string atomName(Display* display, Atom atom) {
    if (atom == None) return {};
    char* text = XGetAtomName(display, atom);
    if (!text) return {};
    std::string name = text;
    XFree(text);
    return name;
}

}  // namespace

std::vector<Monitor> monitors(Display* display) {
    std::vector<Monitor> result;
    if (!display) return result;
    ErrorTrap trap(display);
    Window root = DefaultRootWindow(display);

    if (!hasMonitors(display)) {
        // A server without RandR 1.5 still has one screen: the whole root, named by its window.
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, root, &attributes))
            result.push_back({uint32_t(root), "screen", 0, 0, attributes.width, attributes.height, true});
        return result;
    }

    int count = 0;
    std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> infos(
        XRRGetMonitors(display, root, True, &count), &XRRFreeMonitors);
    if (!infos || count <= 0) return result;
    std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
        XRRGetScreenResourcesCurrent(display, root), &XRRFreeScreenResources);

    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& info = infos.get()[i];
        Monitor monitor;
        monitor.x = info.x;
        monitor.y = info.y;
        monitor.width = info.width;
        monitor.height = info.height;
        monitor.primary = info.primary;
        if (info.noutput > 0 && info.outputs[0] != None) {
            monitor.displayID = uint32_t(info.outputs[0]);
            if (resources) {
                if (XRROutputInfo* output = XRRGetOutputInfo(display, resources.get(), info.outputs[0])) {
                    monitor.name.assign(output->name, size_t(output->nameLen));
                    XRRFreeOutputInfo(output);
                }
            }
        } else {
            // `xrandr --setmonitor NAME GEOMETRY none` gives a monitor without an output; its
            // name atom is unique among monitors and stable while it exists.
            monitor.displayID = uint32_t(info.name);
        }
        if (monitor.name.empty()) monitor.name = atomName(display, info.name);
        if (monitor.width <= 0 || monitor.height <= 0 || monitor.displayID == 0) continue;
        result.push_back(std::move(monitor));
    }
    return result;
}

std::optional<Monitor> monitorNamed(Display* display, const std::string& name) {
    if (name.empty()) return std::nullopt;
    for (Monitor& monitor : monitors(display))
        if (monitor.name == name) return monitor;
    return std::nullopt;
}

}  // namespace gd::x11
