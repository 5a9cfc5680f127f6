// Keeps one virtual keyboard on the compositor's seat for as long as it runs and types what it
// is told on stdin, one command a line; answers each line with "ok" (or "error: …") once the
// compositor has taken the keys. Prints "ready" when the keyboard is on the seat.
//
//   key a            press and release a key, by its XKB keysym name
//   key Alt_L+g      a chord: pressed in order, released in reverse
//   type hello       one key per character (ASCII letters, digits, space)
//
// A keyboard that lives only as long as one key press (as wtype's does) gives the seat its
// keyboard capability too late for the focused client: the client binds wl_keyboard only
// after the capability arrives, and the keys are gone by then. Kept for the whole test, the
// client has its wl_keyboard and its keyboard focus before the first key.

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

wl_seat* seat = nullptr;
zwp_virtual_keyboard_manager_v1* manager = nullptr;

const wl_registry_listener registryListener = {
    .global =
        [](void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
            if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat)
                seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
            else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
                manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                    wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        },
    .global_remove = [](void*, wl_registry*, uint32_t) {},
};

struct Keyboard {
    wl_display* display;
    zwp_virtual_keyboard_v1* keyboard;
    xkb_keymap* keymap;
    xkb_state* state;
    uint32_t time = 0;

    // The first keycode whose level-one symbol is `sym`.
    xkb_keycode_t codeFor(xkb_keysym_t sym) const {
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
            for (int i = 0; i < n; ++i)
                if (syms[i] == sym) return code;
        }
        return XKB_KEYCODE_INVALID;
    }

    // wlroots leaves a virtual keyboard's modifier state to its client: it is sent after
    // every key that changes it.
    void send(xkb_keycode_t code, bool down) {
        zwp_virtual_keyboard_v1_key(keyboard, time += 10, code - 8,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        if (xkb_state_update_key(state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP) & XKB_STATE_MODS_EFFECTIVE)
            zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                              xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                              xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                              xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
    }

    bool chord(const std::string& keys, std::string* error) {
        std::vector<xkb_keycode_t> codes;
        size_t start = 0;
        while (start <= keys.size()) {
            size_t plus = keys.find('+', start);
            if (plus == start && plus + 1 == keys.size()) plus = std::string::npos;  // "+" itself
            const std::string name = keys.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
            const xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
            const xkb_keycode_t code = sym == XKB_KEY_NoSymbol ? XKB_KEYCODE_INVALID : codeFor(sym);
            if (code == XKB_KEYCODE_INVALID) {
                *error = "no key for " + name;
                return false;
            }
            codes.push_back(code);
            if (plus == std::string::npos) break;
            start = plus + 1;
        }
        for (xkb_keycode_t code : codes) send(code, true);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) send(*it, false);
        return true;
    }
};

}  // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "virtual_keyboard: no Wayland display\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, nullptr);
    wl_display_roundtrip(display);
    if (!seat || !manager) {
        std::fprintf(stderr, "virtual_keyboard: the compositor offers no %s\n",
                     seat ? "zwp_virtual_keyboard_manager_v1" : "wl_seat");
        return 1;
    }

    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names = {nullptr, "pc105", "us", nullptr, nullptr};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        std::fprintf(stderr, "virtual_keyboard: no US keymap (xkb-data)\n");
        return 1;
    }
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    const size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("virtual-keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != ssize_t(size)) {
        std::fprintf(stderr, "virtual_keyboard: cannot hand over the keymap\n");
        return 1;
    }
    std::free(text);

    Keyboard keyboard{display, zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat), keymap,
                      xkb_state_new(keymap)};
    zwp_virtual_keyboard_v1_keymap(keyboard.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
    close(fd);
    if (wl_display_roundtrip(display) < 0) {
        std::fprintf(stderr, "virtual_keyboard: the compositor refused the keyboard\n");
        return 1;
    }
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::string error;
        bool ok = true;
        if (line.rfind("key ", 0) == 0) {
            ok = keyboard.chord(line.substr(4), &error);
        } else if (line.rfind("type ", 0) == 0) {
            for (char c : line.substr(5)) {
                const std::string name = c == ' ' ? "space" : std::string(1, c);
                if (!(ok = keyboard.chord(name, &error))) break;
            }
        } else {
            ok = false;
            error = "unknown command: " + line;
        }
        if (wl_display_roundtrip(display) < 0) {
            std::cout << "error: the connection broke" << std::endl;
            return 1;
        }
        std::cout << (ok ? "ok" : "error: " + error) << std::endl;
    }
    zwp_virtual_keyboard_v1_destroy(keyboard.keyboard);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
