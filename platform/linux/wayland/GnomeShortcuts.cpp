/*
 * Writes two custom keyboard shortcuts into GNOME's settings when the portal reports that it
 * offers none. A registration goes to the wrapped portal first, with its completion intercepted:
 * the first kNotOffered makes addCustomShortcuts write what is not listed yet, then the caller
 * gets the portal's status unchanged. The settings have two layers, a list of paths in the
 * media-keys schema and one relocatable entry at each path.
 */
#include "platform/linux/wayland/GnomeShortcuts.h"

#include "platform/Log.h"

#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace gd {

namespace gnomekeys {

namespace {

constexpr const char* kListSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kBase = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

struct Entry {
    const char* path;  // under kBase
    const char* name;
    const char* command;
    const char* binding;
};
constexpr Entry kEntries[] = {
    {"glimmerdock-draw/", "Glimmerdock: draw on the screen", "glimmerdock glimmerdock://draw", "<Alt>g"},
    {"glimmerdock-capture/", "Glimmerdock: capture the screen", "glimmerdock glimmerdock://capture", "<Alt><Shift>s"},
};

}  // namespace

Added addCustomShortcuts(GSettingsSchemaSource* source)
{
    if (!source) source = g_settings_schema_source_get_default();
    GSettingsSchema* list = source ? g_settings_schema_source_lookup(source, kListSchema, TRUE) : nullptr;
    GSettingsSchema* entry = source ? g_settings_schema_source_lookup(source, kEntrySchema, TRUE) : nullptr;
    // GLib aborts the program when a settings object is made without a schema or a key is read
    // that the schema lacks, so all of this is checked before any GSettings exists.
    if (!list || !entry || !g_settings_schema_has_key(list, "custom-keybindings")) {
        if (list) g_settings_schema_unref(list);
        if (entry) g_settings_schema_unref(entry);
        return Added::NotOffered;
    }
    GSettings* keys = g_settings_new_full(list, nullptr, nullptr);
    gchar** current = g_settings_get_strv(keys, "custom-keybindings");
    std::vector<std::string> paths;
    for (gchar** p = current; p && *p; ++p) paths.emplace_back(*p);
    g_strfreev(current);

    bool added = false;
    for (const Entry& e : kEntries) {
        const std::string path = std::string(kBase) + e.path;
        // A listed path counts as present whatever its entry holds, so a binding the user changed
        // is not written over.
        if (std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
        GSettings* s = g_settings_new_full(entry, nullptr, path.c_str());
        g_settings_set_string(s, "name", e.name);
        g_settings_set_string(s, "command", e.command);
        g_settings_set_string(s, "binding", e.binding);
        g_object_unref(s);
        paths.push_back(path);
        added = true;
    }
    // The list is replaced whole, so it must carry the paths read above as well as ours. It is
    // written after the entries, so that a path is listed once its values are set; the sync then
    // waits for the writes to go out.
    if (added) {
        std::vector<const gchar*> strv;
        for (const std::string& p : paths) strv.push_back(p.c_str());
        strv.push_back(nullptr);
        g_settings_set_strv(keys, "custom-keybindings", strv.data());
        g_settings_sync();
    }
    g_object_unref(keys);
    g_settings_schema_unref(list);
    g_settings_schema_unref(entry);
    return added ? Added::Added : Added::AlreadyThere;
}

}  // namespace gnomekeys

void HotKeysGnome::registerHotKey(uint32_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id,
                                  const std::string& displayName, Completion completion)
{
    portal_.registerHotKey(keyCode, modifiers, signature, id, displayName,
                           [this, completion = std::move(completion)](int status, HotKeyRef ref) {
                               // Both keys can fail in one batch; tried_ is set before the write
                               // so that the second failure does not repeat it.
                               if (status == hotkeystatus::kNotOffered && !tried_) {
                                   tried_ = true;
                                   if (gnomekeys::addCustomShortcuts() == gnomekeys::Added::Added)
                                       log("Glimmerdock: added the shortcuts Alt+G and Alt+Shift+S to the desktop's "
                                           "custom keyboard shortcuts (Settings, Keyboard, Custom Shortcuts)");
                               }
                               completion(status, ref);
                           });
}

}  // namespace gd
