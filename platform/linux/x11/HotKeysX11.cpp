/*
 * Provides global hot keys by grabbing keys on the X root window and watching that window through
 * a GDK event filter. registerHotKey() turns a key code and modifier mask into an X keycode and
 * modifiers, grabs them once per lock-key state and records the grab. onRootEvent() passes presses
 * to dispatch(), which finds the matching grab and calls the handler, and releases to released().
 * Both feed one PressFilter, so a held key fires once. Nothing is delivered until installHandler()
 * has run.
 */
#include "platform/linux/x11/HotKeysX11.h"

#include "platform/Log.h"

#include <gdk/gdkx.h>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <cstring>

namespace gd {

namespace x11keys {

// Gives the key by its XKB position name, with a keysym to fall back on. Codes not listed here
// cannot be registered.
std::optional<KeyPosition> positionOf(uint32_t keyCode)
{
    switch (keyCode) {
    case 1: return KeyPosition{"AC02", "s"};
    case 5: return KeyPosition{"AC05", "g"};
    default: return std::nullopt;
    }
}

// Unknown bits reject the whole mask, so a shortcut is not registered with fewer modifiers than
// asked for. Control and Command both become Control: 256 + 2048 gives ControlMask | Mod1Mask, and
// so does 4096 + 2048.
std::optional<unsigned> modifiersOf(uint32_t carbonMask)
{
    constexpr uint32_t kCommand = 256, kShift = 512, kOption = 2048, kControl = 4096;
    if (carbonMask & ~(kCommand | kShift | kOption | kControl)) return std::nullopt;
    unsigned x = 0;
    if (carbonMask & kOption) x |= Mod1Mask;
    if (carbonMask & kShift) x |= ShiftMask;
    if (carbonMask & (kControl | kCommand)) x |= ControlMask;
    return x;
}

// X matches a grab's modifiers exactly, so without these variants a hot key would fail while Caps
// Lock or Num Lock is on. For Control (4) with Num Lock on Mod2 (16) the result is 4, 6, 20 and
// 22. With no Num Lock modifier, or one already among the others, the first two suffice.
std::vector<unsigned> lockVariants(unsigned modifiers, unsigned numLockMask)
{
    std::vector<unsigned> out{modifiers, modifiers | LockMask};
    if (numLockMask && !(numLockMask & (modifiers | LockMask))) {
        out.push_back(modifiers | numLockMask);
        out.push_back(modifiers | LockMask | numLockMask);
    }
    return out;
}

unsigned lockMask(unsigned numLockMask)
{
    return LockMask | numLockMask;
}

// True for a new press, false for a repeat. A keycode not seen before is always new.
bool PressFilter::press(unsigned keycode, unsigned long time)
{
    auto [it, fresh] = keys_.try_emplace(keycode);
    Key& key = it->second;
    // Masking keeps the difference right across the wrap: from 0xFFFFFFF0 to 0x10 the gap is 32
    // ms.
    const unsigned long gap = (time - key.last) & 0xFFFFFFFFul;  // the server's clock is 32 bits and wraps
    // A release and a press at the same moment are the server's repeat, not a hand.
    const bool repeat = !fresh && gap <= longestRepeatGap_ && (key.down || (repeatsAsPairs_ && gap == 0));
    key.down = true;
    // Repeats update the time too, so the limit applies to the gap between events and not to how
    // long the key is held.
    key.last = time;
    return !repeat;
}

// Keeps the time as well as the state, because press() compares it: with paired repeats, a release
// and press both at 1000 are a repeat, while a press at 1040 is new.
void PressFilter::release(unsigned keycode, unsigned long time)
{
    Key& key = keys_[keycode];
    key.down = false;
    key.last = time;
}

}  // namespace x11keys

namespace {

// The modifier that Num Lock sets (usually Mod2), from the server's modifier map.
unsigned numLockMask(Display* dpy)
{
    KeyCode numLock = XKeysymToKeycode(dpy, XK_Num_Lock);
    if (!numLock) return 0;
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (!map) return 0;
    unsigned mask = 0;
    for (int mod = 0; mod < 8 && !mask; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[mod * map->max_keypermod + k] == numLock) {
                // Rows follow the order of the modifier bits, so a key found in row 4 gives 1 << 4
                // = 16, which is Mod2Mask.
                mask = 1u << mod;
                break;
            }
    XFreeModifiermap(map);
    return mask;
}

// Searches by physical position first, so the hot key stays in place when the layout changes; the
// keysym lookup serves servers without key names. Returns 0 if neither finds a key.
KeyCode keycodeOf(Display* dpy, const x11keys::KeyPosition& position)
{
    KeyCode found = 0;
    if (XkbDescPtr xkb = XkbGetMap(dpy, 0, XkbUseCoreKbd)) {
        if (XkbGetNames(dpy, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
            // XKB key names fill four bytes and need not end in a null, hence the bounded
            // comparison.
            for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !found; ++kc)
                if (std::strncmp(xkb->names->keys[kc].name, position.xkbName, XkbKeyNameLength) == 0) found = KeyCode(kc);
        }
        XkbFreeKeyboard(xkb, 0, True);
    }
    if (!found) found = XKeysymToKeycode(dpy, XStringToKeysym(position.keysym));
    return found;
}

// Longer than any keyboard's repeat delay, so that only a release that never came makes a
// held key count as pressed anew.
constexpr unsigned long kLongestRepeatGapMs = 5000;

// Releases are noted but passed on; only a press that belongs to one of our grabs is taken from
// GDK.
GdkFilterReturn onRootEvent(GdkXEvent* xevent, GdkEvent*, gpointer data)
{
    auto* ev = static_cast<XEvent*>(xevent);
    auto* self = static_cast<HotKeysX11*>(data);
    if (ev->type == KeyRelease) self->released(ev->xkey);
    if (ev->type != KeyPress) return GDK_FILTER_CONTINUE;
    return self->dispatch(ev->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

}  // namespace

HotKeysX11::HotKeysX11(GdkDisplay* display) : display_(display), presses_(kLongestRepeatGapMs, true) {}

HotKeysX11::~HotKeysX11()
{
    // GDK finds the filter by function and data together, so both must equal those given when it
    // was added.
    if (filterInstalled_)
        gdk_window_remove_filter(gdk_screen_get_root_window(gdk_display_get_default_screen(display())), onRootEvent, this);
}

GdkDisplay* HotKeysX11::display() const
{
    return display_ ? display_ : gdk_display_get_default();
}

void HotKeysX11::installHandler(Handler handler)
{
    handler_ = std::move(handler);
    // A held key then repeats as presses alone, with its one release at the end; servers
    // without it send release and press pairs, which the press filter pairs up.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(gdk_x11_display_get_xdisplay(display()), True, &detectable);
    // Starts afresh with no keys held. Where detectable repeat is refused, the filter also treats
    // a release and press with equal times as a repeat.
    presses_ = x11keys::PressFilter(kLongestRepeatGapMs, !detectable);
    // Calling this again replaces the handler but must not add a second filter, which would see
    // each event twice.
    if (!filterInstalled_) {
        gdk_window_add_filter(gdk_screen_get_root_window(gdk_display_get_default_screen(display())), onRootEvent, this);
        filterInstalled_ = true;
    }
}

// Completes before returning, on the caller's thread; ref is 0 when the status is not 0.
void HotKeysX11::registerHotKey(uint32_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id,
                                const std::string&, Completion completion)
{
    HotKeyRef ref = 0;
    const int status = registerHotKey(keyCode, modifiers, signature, id, &ref);
    completion(status, ref);
}

int HotKeysX11::registerHotKey(uint32_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id, HotKeyRef* ref)
{
    constexpr int kBadValue = 2;
    auto position = x11keys::positionOf(keyCode);
    auto mods = x11keys::modifiersOf(modifiers);
    if (!position || !mods) return kBadValue;
    GdkDisplay* gdisplay = display();
    Display* dpy = gdk_x11_display_get_xdisplay(gdisplay);
    Window root = DefaultRootWindow(dpy);
    KeyCode keycode = keycodeOf(dpy, *position);
    if (!keycode) return kBadValue;

    auto variants = x11keys::lockVariants(*mods, numLockMask(dpy));
    gdk_x11_display_error_trap_push(gdisplay);
    for (unsigned m : variants) XGrabKey(dpy, keycode, m, root, False, GrabModeAsync, GrabModeAsync);
    // Grab errors, such as another client holding the same keys, arrive asynchronously; the sync
    // brings them in while the trap is still set.
    XSync(dpy, False);
    int status = gdk_x11_display_error_trap_pop(gdisplay);
    if (status != 0) {
        // Keep nothing of a half-made registration: the key is either ours or not.
        gdk_x11_display_error_trap_push(gdisplay);
        for (unsigned m : variants) XUngrabKey(dpy, keycode, m, root);
        gdk_x11_display_error_trap_pop_ignored(gdisplay);
        return status;
    }
    grabs_.push_back({keycode, *mods, signature, id});
    // The reference is the position counted from one, so the first grab gets 1 and 0 is left to
    // mean none.
    if (ref) *ref = grabs_.size();
    return 0;
}

bool HotKeysX11::dispatch(const XKeyEvent& event)
{
    Display* dpy = gdk_x11_display_get_xdisplay(display());
    constexpr unsigned kKeyboardModifiers = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
    // Drops mouse buttons and lock keys before comparing: Control with Num Lock on Mod2 is 20,
    // which becomes 4 and equals the recorded modifiers.
    unsigned state = event.state & kKeyboardModifiers & ~x11keys::lockMask(numLockMask(dpy));
    for (const Grab& g : grabs_) {
        if (g.keycode != event.keycode || g.modifiers != state) continue;
        if (presses_.press(event.keycode, event.time) && handler_) handler_(g.signature, g.id);
        // A repeat is consumed too, though the handler is not called for it.
        return true;
    }
    return false;
}

void HotKeysX11::released(const XKeyEvent& event)
{
    // Modifiers are not compared: Alt may be let go before G.
    for (const Grab& g : grabs_)
        if (g.keycode == event.keycode) {
            presses_.release(event.keycode, event.time);
            // One record per keycode is enough, even when several grabs share the key with
            // different modifiers.
            return;
        }
}

}  // namespace gd
