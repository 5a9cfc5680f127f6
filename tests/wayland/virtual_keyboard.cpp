// Keeps one virtual keyboard on the compositor's seat for as long as it runs and types what it
// is told on stdin, one command a line; answers each line with "ok" (or "error: …") once the
// compositor has taken the keys. Prints "ready" when the keyboard is on the seat.
//
// The commands are those of wayland/KeyCommands.h ("key Alt_L+g", "type hello").
//
// A keyboard that lives only as long as one key press (as wtype's does) gives the seat its
// keyboard capability too late for the focused client: the client binds wl_keyboard only
// after the capability arrives, and the keys are gone by then. Kept for the whole test, the
// client has its wl_keyboard and its keyboard focus before the first key.

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wayland/KeyCommands.h"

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
    xkb_keymap* keymap = gd::testkeys::usKeymap(context);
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
        const auto send = [&](xkb_keycode_t code, bool down) { keyboard.send(code, down); };
        if (auto sent = gd::testkeys::runKeyCommand(keymap, line, send, &error)) {
            ok = *sent;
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
