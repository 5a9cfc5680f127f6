// Keys and pointer for tests on KWin, which has no virtual-keyboard or virtual-pointer
// protocol: KWin's own fake input (org_kde_kwin_fake_input), which it offers only to a client
// whose desktop file lists it in X-KDE-Wayland-Interfaces (the tests write one naming this
// binary). Takes one command a line on stdin and answers each with "ok" (or "error: …") once
// KWin has taken it; prints "ready" first.
//
//   key …, type …    as in wayland/KeyCommands.h ("key Control_L+Return", "type hello")
//   move X Y         the pointer to X, Y in the workspace's logical coordinates
//   press / release  the left button

#include "fake-input-client-protocol.h"
#include "wayland/KeyCommands.h"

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

// KWin takes evdev codes: XKB's minus 8. It keeps the modifier state itself.
void sendKey(xkb_keycode_t code, bool down)
{
    org_kde_kwin_fake_input_keyboard_key(fake, code - 8, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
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
    keymap = gd::testkeys::usKeymap(context);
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
        if (auto sent = gd::testkeys::runKeyCommand(keymap, line, sendKey, &error)) {
            ok = *sent;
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
