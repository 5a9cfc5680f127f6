#include "app/AppDelegate.h"

#include "platform/Log.h"

#include <cassert>

namespace gd {

namespace {

constexpr uint32_t fourCharCode(const char (&code)[5])
{
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
           uint32_t(uint8_t(code[3]));
}

constexpr uint32_t kSignature = fourCharCode("MKWR");

struct HotKeyRow {
    uint32_t keyCode;
    uint32_t modifiers;
    const char* name;
};

// The id of a row is its position counted from 1.
constexpr HotKeyRow kHotKeys[] = {
    {5, 2048, "⌥G"},  // toggle the overlay
    {1, 2560, "⌥⇧S"},  // capture
};

}  // namespace

void AppDelegate::registerHotKeys()
{
    assert(mainQueue().isMainThread());
    std::weak_ptr<AppDelegate> weak = weakSelf();
    // State is read when the posted block runs, not at the press.
    platform.hotKeys.installHandler([weak](uint32_t /*signature*/, uint32_t id) {
        mainQueue().async([weak, id] {
            if (auto self = weak.lock()) self->dispatchHotKey(id);
        });
    });

    uint32_t id = 1;
    for (const HotKeyRow& row : kHotKeys) {
        // The answer may come late (a desktop that asks the user first); the failure line is
        // the same whenever it comes.
        platform.hotKeys.registerHotKey(row.keyCode, row.modifiers, kSignature, id, row.name,
                                        [weak, name = std::string(row.name)](int status, HotKeyRef ref) {
                                            auto self = weak.lock();
                                            if (!self) return;
                                            if (status == 0 && ref != 0) {
                                                self->hotKeyRefs.push_back(ref);
                                                return;
                                            }
                                            log("Glimmerdock: could not register " + name + " (status " +
                                                std::to_string(status) + ")");
                                            // A desktop that asked and said no, or never answered; one
                                            // with no way to give keys said so in its own line.
                                            if (status == hotkeystatus::kRefused || status == hotkeystatus::kTimedOut)
                                                self->tellKeysRefused();
                                        });
        ++id;
    }
}

void AppDelegate::tellKeysRefused()
{
    assert(mainQueue().isMainThread());
    // Both keys fail together on such a desktop: one notice says it for both.
    if (toldKeysRefused || !platform.notifications) return;
    toldKeysRefused = true;
    platform.notifications->notify(
        {"Glimmerdock has no keys", "The desktop did not give Glimmerdock Alt+G and Alt+Shift+S. Allow them in its "
                                    "keyboard shortcut settings, or bind any keys there to the commands "
                                    "“glimmerdock glimmerdock://draw” and “glimmerdock glimmerdock://capture”.",
         {}},
        nullptr);
}

void AppDelegate::dispatchHotKey(uint32_t id)
{
    assert(mainQueue().isMainThread());
    // Only the id counts; the signature is not compared.
    switch (id) {
    case 1:
        whenOverlayReady([](AppDelegate& app) { app.toggle(); });
        break;
    case 2:
        captureWhenAsked();
        break;
    default:
        break;
    }
}

}  // namespace gd
