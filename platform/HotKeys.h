#pragma once
// System-wide hot keys. Key codes are the first platform's positions (5 = the key of G,
// 1 = the key of S); modifiers are its masks (Option 2048, Shift 512). On X11: XGrabKey on
// the root window, also with Caps Lock and Num Lock, so the locks never disable a key.

#include <cstdint>
#include <functional>

namespace gd {

using HotKeyRef = uint64_t;

class HotKeys {
public:
    using Handler = std::function<void(uint32_t signature, uint32_t id)>;
    virtual ~HotKeys() = default;
    // The handler runs on the main thread's event dispatch for every press of a registered key.
    virtual void installHandler(Handler handler) = 0;
    // 0 (noErr) and a non-zero *ref on success; otherwise the platform's status
    // (on X11 the X error code, BadAccess = 10, when another client holds the key).
    virtual int registerHotKey(uint32_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id,
                               HotKeyRef* ref) = 0;
};

}  // namespace gd
