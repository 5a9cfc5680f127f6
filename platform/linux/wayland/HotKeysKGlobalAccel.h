#pragma once
// gd::HotKeys through KDE Plasma's own shortcut service (org.kde.kglobalaccel, which KWin runs
// on Wayland), the way KDE programs bind theirs: each key is an action of the component
// "glimmerdock" with its default trigger. KDE's Shortcuts settings list both actions and let
// the user rebind them; the service keeps the user's choice and answers each registration
// with the keys now in force. Plasma 5.27's GlobalShortcuts portal binds nothing for a program
// outside a sandbox, so this comes first where the service runs; where it does not (any
// other desktop), every registration goes to `fallback`.

#include "platform/HotKeys.h"

#include <memory>
#include <optional>
#include <string>

namespace gd {

class HotKeysKGlobalAccel final : public HotKeys {
public:
    // `fallback`: not owned. `answerTimeoutMs`: how long one call to the service may take.
    explicit HotKeysKGlobalAccel(HotKeys& fallback, unsigned answerTimeoutMs = 5000);
    ~HotKeysKGlobalAccel() override;
    HotKeysKGlobalAccel(const HotKeysKGlobalAccel&) = delete;
    HotKeysKGlobalAccel& operator=(const HotKeysKGlobalAccel&) = delete;

    void installHandler(Handler handler) override;
    void registerHotKey(uint32_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id,
                        const std::string& displayName, Completion completion) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

namespace kdekeys {

// The key as the service stores it (a Qt key code with Qt's modifier bits: Alt+G is
// 0x08000047), from the first platform's key code and modifiers; absent for a key it has no
// name for.
std::optional<int> qtKey(uint32_t keyCode, uint32_t carbonModifiers);
// The action's name and the text KDE's settings show for one of our hot-key ids.
std::string actionName(uint32_t id);
std::string actionText(uint32_t id);

}  // namespace kdekeys
}  // namespace gd
