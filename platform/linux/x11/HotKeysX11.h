#pragma once
// gd::HotKeys as passive key grabs on the X root window. The first platform's key codes are
// positions on the keyboard, so they are looked up by XKB key name (code 5 is AC05, where G
// sits on a US layout; code 1 is AC02, S) and fall back to the keysym where XKB has no names.
// Each key is grabbed four times, with and without Caps Lock and Num Lock, because X matches
// the modifier state exactly and a lit lock would otherwise turn the key off.

#include "platform/HotKeys.h"

#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct _GdkDisplay GdkDisplay;

namespace gd {

namespace x11keys {

// One physical press of a key is one action, however long the key is held. X repeats a held
// key as more presses with one release at the end (detectable auto-repeat), or, where the
// server cannot do that (`repeatsAsPairs`), as release and press pairs that carry the same
// server time. Times are the server's milliseconds. A key that has seen no event for longer
// than `longestRepeatGap` is taken as released, so a lost release cannot turn a hot key off.
class PressFilter {
public:
    PressFilter(unsigned long longestRepeatGap, bool repeatsAsPairs)
        : longestRepeatGap_(longestRepeatGap), repeatsAsPairs_(repeatsAsPairs) {}
    // True for a new press; false for a repeat of a key held down.
    bool press(unsigned keycode, unsigned long time);
    void release(unsigned keycode, unsigned long time);

private:
    struct Key {
        bool down = false;
        unsigned long last = 0;  // the time of its latest press, repeat or release
    };
    unsigned long longestRepeatGap_;
    bool repeatsAsPairs_;
    std::map<unsigned, Key> keys_;
};

}  // namespace x11keys

class HotKeysX11 final : public HotKeys {
public:
    // The default display when `display` is null. Not owned.
    explicit HotKeysX11(GdkDisplay* display = nullptr);
    ~HotKeysX11() override;
    HotKeysX11(const HotKeysX11&) = delete;
    HotKeysX11& operator=(const HotKeysX11&) = delete;

    void installHandler(Handler handler) override;
    // X answers a grab at once, so the completion runs before this returns.
    void registerHotKey(uint32_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id,
                        const std::string& displayName, Completion completion) override;
    // 0 on success; the X error of the grab otherwise (BadAccess, 10, when another client
    // holds the key); BadValue (2) for a key code or modifier this backend cannot express.
    int registerHotKey(uint32_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id, HotKeyRef* ref);

    // Called by the root window's event filter with its key presses; true when the press is
    // one of our keys (a repeat of a held key included, which does nothing).
    bool dispatch(const XKeyEvent& event);
    // And with its key releases.
    void released(const XKeyEvent& event);

private:
    struct Grab {
        KeyCode keycode;
        unsigned modifiers;
        uint32_t signature, id;
    };
    GdkDisplay* display() const;

    GdkDisplay* display_;
    Handler handler_;
    std::vector<Grab> grabs_;
    x11keys::PressFilter presses_;
    bool filterInstalled_ = false;
};

namespace x11keys {

// The XKB key name of a first-platform key code ("AC05" for 5), with the keysym that sits
// there on a US layout; absent for codes without a row.
struct KeyPosition {
    const char* xkbName;
    const char* keysym;
};
std::optional<KeyPosition> positionOf(uint32_t keyCode);

// Carbon modifier masks → X modifier masks: Option (2048) → Mod1, Shift (512) → Shift,
// Control (4096) and Command (256, which is Control on Linux) → Control. Absent when a bit
// has no meaning here (Caps Lock as a hot-key modifier, unknown bits).
std::optional<unsigned> modifiersOf(uint32_t carbonMask);

// The modifier states to grab so that Caps Lock and Num Lock never get in the way.
std::vector<unsigned> lockVariants(unsigned modifiers, unsigned numLockMask);

// The modifier bits that are locks, to mask out of a key event before matching it.
unsigned lockMask(unsigned numLockMask);

}  // namespace x11keys
}  // namespace gd
