#pragma once
// Where GNOME offers no GlobalShortcuts portal (before GNOME 48), the desktop's own custom
// keyboard shortcuts (Settings › Keyboard › Custom Shortcuts, kept by the media-keys plugin of
// gnome-settings-daemon) run `glimmerdock glimmerdock://draw` and `… capture`, which hand the
// command to the running copy. They are added once: the entries, under our own paths, stay
// the user's to rebind or delete, and are never added again while they are listed.
// scripts/uninstall removes them.

#include "platform/HotKeys.h"

#include <memory>

typedef struct _GSettingsSchemaSource GSettingsSchemaSource;

namespace gd {

namespace gnomekeys {

enum class Added {
    Added,        // written now
    AlreadyThere, // both entries were listed already
    NotOffered,   // no media-keys schema: not GNOME
};

// `source`: where to find the schemas (null: the system's).
Added addCustomShortcuts(GSettingsSchemaSource* source = nullptr);

}  // namespace gnomekeys

// The portal's hot keys, and where the desktop offers no portal, GNOME's custom shortcuts
// instead. A key then still fails with the portal's status: the program does not hold it,
// the desktop runs our URL.
class HotKeysGnome final : public HotKeys {
public:
    explicit HotKeysGnome(HotKeys& portal) : portal_(portal) {}

    void installHandler(Handler handler) override { portal_.installHandler(std::move(handler)); }
    void registerHotKey(uint32_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id,
                        const std::string& displayName, Completion completion) override;

private:
    HotKeys& portal_;
    bool tried_ = false;
};

}  // namespace gd
