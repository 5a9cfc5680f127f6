// Keys and pointer for tests on KWin, which has no virtual-keyboard or virtual-pointer
// protocol: KWin's own fake input (org_kde_kwin_fake_input), which it offers only to a client
// whose desktop file lists it in X-KDE-Wayland-Interfaces (the tests write one naming this
// binary). Takes one command a line on stdin and answers each with "ok" (or "error: …") once
// KWin has taken it; prints "ready" first.
//
//   key a            press and release a key, by its XKB keysym name (US layout)
//   key Control_L+Return   a chord: pressed in order, released in reverse
//   type hello       one key per character (ASCII letters, digits, space)
//   move X Y         the pointer to X, Y in the workspace's logical coordinates
//   press / release  the left button

#include "fake-input-client-protocol.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

org_kde_kwin_fake_input* fake = nullptr;

const wl_registry_listener registryListener = {
    .global =
        [](void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
            if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
                fake = static_cast<org_kde_kwin_fake_input*>(
                    wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
        },
    .global_remove = [](void*, wl_registry*, uint32_t) {},
};

xkb_keymap* keymap = nullptr;

// The first keycode whose level-one symbol is `sym`.
xkb_keycode_t codeFor(xkb_keysym_t sym)
{
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
        for (int i = 0; i < n; ++i)
            if (syms[i] == sym) return code;
    }
    return XKB_KEYCODE_INVALID;
}

bool chord(const std::string& keys, std::string* error)
{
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
    // KWin takes evdev codes: XKB's minus 8. It keeps the modifier state itself.
    for (xkb_keycode_t code : codes) org_kde_kwin_fake_input_keyboard_key(fake, code - 8, WL_KEYBOARD_KEY_STATE_PRESSED);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        org_kde_kwin_fake_input_keyboard_key(fake, *it - 8, WL_KEYBOARD_KEY_STATE_RELEASED);
    return true;
}

}  // namespace

int main()
{
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "fake_input: no Wayland display\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, nullptr);
    wl_display_roundtrip(display);
    if (!fake) {
        std::fprintf(stderr, "fake_input: KWin offers this client no org_kde_kwin_fake_input (version 4); "
                             "is its desktop file in place?\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fake, "Glimmerdock tests", "drive the program under test");

    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names = {nullptr, "pc105", "us", nullptr, nullptr};
    keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        std::fprintf(stderr, "fake_input: no US keymap (xkb-data)\n");
        return 1;
    }
    if (wl_display_roundtrip(display) < 0) {
        std::fprintf(stderr, "fake_input: KWin closed the connection\n");
        return 1;
    }
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::string error;
        bool ok = true;
        double x = 0, y = 0;
        if (line.rfind("key ", 0) == 0) {
            ok = chord(line.substr(4), &error);
        } else if (line.rfind("type ", 0) == 0) {
            for (char c : line.substr(5)) {
                const std::string name = c == ' ' ? "space" : std::string(1, c);
                if (!(ok = chord(name, &error))) break;
            }
        } else if (std::sscanf(line.c_str(), "move %lf %lf", &x, &y) == 2) {
            org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_double(x), wl_fixed_from_double(y));
        } else if (line == "press" || line == "release") {
            org_kde_kwin_fake_input_button(fake, BTN_LEFT,
                                           line == "press" ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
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
    wl_display_disconnect(display);
    return 0;
}
