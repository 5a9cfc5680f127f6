#pragma once
// System-wide hot keys. Key codes are the first platform's positions (5 = the key of G,
// 1 = the key of S); modifiers are its masks (Option 2048, Shift 512). On X11: XGrabKey on
// the root window, also with Caps Lock and Num Lock, so the locks never disable a key. On
// Wayland there is no global grab: the desktop's shortcut service asks the user, so an
// answer may take a while, or never come.
//
//   hotKeys.registerHotKey(5, 2048, signature, 1, "⌥G", [](int status, HotKeyRef ref) { ... });

#include <cstdint>
#include <functional>
#include <string>

namespace gd {

using HotKeyRef = uint64_t;

// Statuses of a registration that no X server gave: the negative errno that says it best.
namespace hotkeystatus {
constexpr int kNotOffered = -2;   // ENOENT: the session has no service that binds keys for us
constexpr int kRefused = -13;     // EACCES: the user or the service refused
constexpr int kTimedOut = -110;   // ETIMEDOUT: the service never answered
constexpr int kFailed = -5;       // EIO: the service failed the request
}  // namespace hotkeystatus

class HotKeys {
public:
    using Handler = std::function<void(uint32_t signature, uint32_t id)>;
    // 0 (noErr) and a non-zero ref on success; otherwise the platform's status and 0 (on X11
    // the X error code, BadAccess = 10, when another client holds the key; on Wayland one of
    // hotkeystatus).
    using Completion = std::function<void(int status, HotKeyRef ref)>;
    virtual ~HotKeys() = default;
    // The handler runs on the main thread's event dispatch for every press of a registered key.
    virtual void installHandler(Handler handler) = 0;
    // Called on the main thread; `completion` runs on the main thread exactly once, possibly
    // before this returns. `displayName` ("⌥G") is what a service shows the user.
    virtual void registerHotKey(uint32_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id,
                                const std::string& displayName, Completion completion) = 0;
};

}  // namespace gd
