#pragma once
// gd::HotKeys on Wayland, where no client may grab a key: the desktop's GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts) binds them, after asking the user where the desktop
// does. The registrations of one main-loop turn go into one session and one BindShortcuts
// request, answered together: a key the user kept is registered; a refusal, a portal without
// the interface (sway, wlroots' portal) or one that never answers fails each key with a
// hotkeystatus. Where there is no portal, one line tells the user how to bind the keys to
// our URLs in the compositor instead.

#include "platform/HotKeys.h"

#include <memory>
#include <optional>
#include <string>

namespace gd {

class HotKeysPortal final : public HotKeys {
public:
    // `answerTimeout`: how long the portal may take, the user's consent included.
    explicit HotKeysPortal(unsigned answerTimeoutMs = 60000);
    ~HotKeysPortal() override;
    HotKeysPortal(const HotKeysPortal&) = delete;
    HotKeysPortal& operator=(const HotKeysPortal&) = delete;

    void installHandler(Handler handler) override;
    void registerHotKey(uint32_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id,
                        const std::string& displayName, Completion completion) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

namespace portalkeys {

// The portal's shortcut id for one of our hot-key ids ("draw" for 1, "capture" for 2), and the
// preferred trigger in the XDG shortcut notation ("ALT+g") for a key code and Carbon modifiers;
// absent where the key has no such name.
std::string shortcutID(uint32_t id);
std::optional<std::string> preferredTrigger(uint32_t keyCode, uint32_t carbonModifiers);
// How the user binds the two keys to our URLs themselves, on the desktop `xdgCurrentDesktop`
// names: in the desktop's keyboard settings (GNOME, KDE Plasma), else in the compositor.
std::string bindingHint(const std::string& xdgCurrentDesktop);

}  // namespace portalkeys
}  // namespace gd
