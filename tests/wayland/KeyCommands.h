#pragma once

// The key commands of the helpers that type for the tests on a compositor (the virtual
// keyboard on sway, KWin's fake input), read the same way by both:
//   key a            press and release a key, by its XKB keysym name
//   key Alt_L+g      a chord: pressed in order, released in reverse ("+" alone is the plus key)
//   type hello       one key per character (ASCII letters, digits, space)
// Keys are found on a US keymap by their level-one symbol.

#include <xkbcommon/xkbcommon.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gd::testkeys {

inline xkb_keymap* usKeymap(xkb_context* context)
{
    const xkb_rule_names names = {nullptr, "pc105", "us", nullptr, nullptr};
    return xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

// The first keycode whose level-one symbol is `sym`.
inline xkb_keycode_t codeFor(xkb_keymap* keymap, xkb_keysym_t sym)
{
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
        for (int i = 0; i < n; ++i)
            if (syms[i] == sym) return code;
    }
    return XKB_KEYCODE_INVALID;
}

using SendKey = std::function<void(xkb_keycode_t code, bool down)>;

// Presses the chord `keys` and releases it; false, with nothing sent, when a name has no key.
inline bool chord(xkb_keymap* keymap, const std::string& keys, const SendKey& send, std::string* error)
{
    std::vector<xkb_keycode_t> codes;
    size_t start = 0;
    while (start <= keys.size()) {
        size_t plus = keys.find('+', start);
        if (plus == start && plus + 1 == keys.size()) plus = std::string::npos;  // "+" itself
        const std::string name = keys.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        const xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
        const xkb_keycode_t code = sym == XKB_KEY_NoSymbol ? XKB_KEYCODE_INVALID : codeFor(keymap, sym);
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

// Runs `line` if it is a "key" or a "type" command: whether its keys were sent (`error` says
// why not); nothing when the line is another command.
inline std::optional<bool> runKeyCommand(xkb_keymap* keymap, const std::string& line, const SendKey& send,
                                         std::string* error)
{
    if (line.rfind("key ", 0) == 0) return chord(keymap, line.substr(4), send, error);
    if (line.rfind("type ", 0) != 0) return std::nullopt;
    for (char c : line.substr(5))
        if (!chord(keymap, c == ' ' ? "space" : std::string(1, c), send, error)) return false;
    return true;
}

}  // namespace gd::testkeys
