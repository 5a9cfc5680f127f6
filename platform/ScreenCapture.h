#pragma once
// Whole-monitor capture at full pixel size, without this program's windows and without the
// pointer.

#include "platform/Image.h"
#include "platform/Screens.h"

#include <functional>
#include <optional>
#include <string>

namespace gd {

class ScreenCapture {
public:
    using Completion = std::function<void(Image image, std::optional<std::string> error)>;
    virtual ~ScreenCapture() = default;

    // Whether this backend can capture at all (the first platform's "macOS 14 or later").
    virtual bool isSupported() const = 0;
    // Whether capture is allowed now; never prompts. Always true on X11.
    virtual bool preflightAccess() const = 0;
    // Shows the system's permission prompt, where there is one.
    virtual void requestAccess() = 0;
    // Opens the system's screen-recording settings, where there are any.
    virtual void openAccessSettings() = 0;

    // Called on the main thread. Reads the output named `displayID` (Screen::displayID) at
    // pixelWidth × pixelHeight.
    // The pixels are read before this returns whenever no window of ours covers the
    // monitor; `completion` runs exactly once on any thread: an image, or null, and an
    // error text when the platform gave one (an image may come together with an error).
    virtual void capture(const std::string& displayID, int pixelWidth, int pixelHeight, Completion completion) = 0;

    // Called on the main thread. Runs `then` on the main thread once every window of ours
    // that a capture has taken off the screen is back on it, and at once (before returning)
    // when none is off. A window off the screen cannot take the keyboard focus, so what
    // gives the panel the focus waits for this. Backends that leave our windows alone keep
    // this default.
    virtual void whenWindowsBack(std::function<void()> then) { then(); }
};

}  // namespace gd
