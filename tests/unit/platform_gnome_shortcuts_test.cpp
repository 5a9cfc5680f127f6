// GNOME's custom keyboard shortcuts, written through GSettings' memory backend (nothing reaches
// the user's dconf) with the media-keys schemas the system has installed.

#include "fakes/LogCapture.h"
#include "platform/linux/wayland/GnomeShortcuts.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gd {
namespace {

// Ends in a slash because entry names are appended directly to it. GSettings accepts a path only
// if it starts and ends with a slash, so each full entry path needs a closing slash too.
constexpr const char* kBase = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

// Keeps the shortcuts in two places: list_ holds an array of entry paths, and each path has its
// own name, command and binding. The memory backend is shared by the whole process, so values from
// one test would still be there in the next if SetUp did not reset them.
class GnomeShortcuts : public ::testing::Test {
protected:
    // Must run before any GSettings object is created: GLib chooses its default backend once per
    // process and keeps it.
    static void SetUpTestSuite() { g_setenv("GSETTINGS_BACKEND", "memory", TRUE); }
    void SetUp() override
    {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        // Looked up before g_settings_new, which aborts the whole process when a schema is
        // missing, whereas the assertion fails just this test. TRUE also searches the parent
        // sources. The lookup returns a reference that has to be released; the default source
        // belongs to GLib.
        GSettingsSchema* schema =
            source ? g_settings_schema_source_lookup(source, "org.gnome.settings-daemon.plugins.media-keys", TRUE) : nullptr;
        ASSERT_NE(schema, nullptr) << "gnome-settings-daemon-common (scripts/setup) installs the schema";
        g_settings_schema_unref(schema);
        list_ = g_settings_new("org.gnome.settings-daemon.plugins.media-keys");
        g_settings_reset(list_, "custom-keybindings");
        // Emptying the list does not clear what is stored at the entries' own paths, so both
        // entries are reset as well.
        for (const char* name : {"glimmerdock-draw/", "glimmerdock-capture/"}) {
            GSettings* s = g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding",
                                                    (std::string(kBase) + name).c_str());
            for (const char* key : {"name", "command", "binding"}) g_settings_reset(s, key);
            g_object_unref(s);
        }
    }
    void TearDown() override { g_object_unref(list_); }

    // Copies the null-terminated array into strings, so the GLib allocation can be freed before
    // returning.
    std::vector<std::string> listed()
    {
        gchar** v = g_settings_get_strv(list_, "custom-keybindings");
        std::vector<std::string> out;
        for (gchar** p = v; *p; ++p) out.emplace_back(*p);
        g_strfreev(v);
        return out;
    }
    // Takes the name without its closing slash. The entry schema has no fixed path, so the path
    // has to be given when the object is made.
    std::string entryKey(const std::string& name, const char* key)
    {
        GSettings* s = g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding",
                                                (std::string(kBase) + name + "/").c_str());
        gchar* value = g_settings_get_string(s, key);
        std::string out(value);
        g_free(value);
        g_object_unref(s);
        return out;
    }

    GSettings* list_ = nullptr;
};

TEST_F(GnomeShortcuts, FirstTime_AddsBothBesideTheUsersOwn)
{
    const gchar* mine[] = {"/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/", nullptr};
    g_settings_set_strv(list_, "custom-keybindings", mine);
    EXPECT_EQ(gnomekeys::addCustomShortcuts(), gnomekeys::Added::Added);
    // Order matters in this comparison: the user's entry stays first, then draw, then capture.
    EXPECT_EQ(listed(), (std::vector<std::string>{mine[0], std::string(kBase) + "glimmerdock-draw/",
                                                  std::string(kBase) + "glimmerdock-capture/"}));
    EXPECT_EQ(entryKey("glimmerdock-draw", "command"), "glimmerdock glimmerdock://draw");
    EXPECT_EQ(entryKey("glimmerdock-draw", "binding"), "<Alt>g");
    EXPECT_EQ(entryKey("glimmerdock-capture", "command"), "glimmerdock glimmerdock://capture");
    EXPECT_EQ(entryKey("glimmerdock-capture", "binding"), "<Alt><Shift>s");
}

TEST_F(GnomeShortcuts, SecondTime_NothingAddedAndTheUsersBindingKept)
{
    ASSERT_EQ(gnomekeys::addCustomShortcuts(), gnomekeys::Added::Added);
    // The user rebinds one in the desktop's settings.
    GSettings* draw = g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding",
                                               (std::string(kBase) + "glimmerdock-draw/").c_str());
    // A value that differs from the default shows whether the second call rewrites the entry: if
    // it did, "<Alt>g" would be back.
    g_settings_set_string(draw, "binding", "<Super>d");
    g_object_unref(draw);
    EXPECT_EQ(gnomekeys::addCustomShortcuts(), gnomekeys::Added::AlreadyThere);
    EXPECT_EQ(listed().size(), 2u);
    EXPECT_EQ(entryKey("glimmerdock-draw", "binding"), "<Super>d");
}

TEST(GnomeShortcutsElsewhere, NoMediaKeysSchema_NotOffered)
{
    // A desktop with schemas, none of them GNOME's media keys.
    gchar* dir = g_dir_make_tmp("gd-schemas-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    const std::string xml = std::string(dir) + "/org.example.other.gschema.xml";
    ASSERT_TRUE(g_file_set_contents(xml.c_str(),
                                    "<schemalist><schema id='org.example.other' path='/org/example/other/'>"
                                    "<key name='x' type='b'><default>false</default></key></schema></schemalist>",
                                    -1, nullptr));
    ASSERT_EQ(system(("glib-compile-schemas " + std::string(dir)).c_str()), 0);
    // The null parent keeps lookups inside this folder. With the default source as parent, the
    // media-keys schema installed on the system would be found. The folder must already hold the
    // compiled schemas.
    GSettingsSchemaSource* other = g_settings_schema_source_new_from_directory(dir, nullptr, FALSE, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(gnomekeys::addCustomShortcuts(other), gnomekeys::Added::NotOffered);
    g_settings_schema_source_unref(other);
    ASSERT_EQ(system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
    g_free(dir);
}

// Where the portal is absent: the shortcuts are added once, with one line, and each key still
// reports what the portal said.
class NoPortal final : public HotKeys {
public:
    void installHandler(Handler) override {}
    void registerHotKey(uint32_t, uint32_t, uint32_t, uint32_t, const std::string&, Completion completion) override
    {
        // Completes before returning, so the test can check the statuses without running a main
        // loop.
        completion(hotkeystatus::kNotOffered, 0);
    }
};

TEST_F(GnomeShortcuts, PortalAbsent_AddedOnceAndLogged)
{
    NoPortal portal;
    HotKeysGnome keys(portal);
    test::LogCapture logs;
    std::vector<int> statuses;
    keys.registerHotKey(5, 2048, 0, 1, "⌥G", [&](int s, HotKeyRef) { statuses.push_back(s); });
    keys.registerHotKey(1, 2560, 0, 2, "⌥⇧S", [&](int s, HotKeyRef) { statuses.push_back(s); });
    EXPECT_EQ(statuses, (std::vector<int>{hotkeystatus::kNotOffered, hotkeystatus::kNotOffered}));
    EXPECT_EQ(listed().size(), 2u);
    // Two registrations, yet one line naming both shortcuts: the second registration must add and
    // log nothing.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: added the shortcuts Alt+G and Alt+Shift+S to the "
                                                     "desktop's custom keyboard shortcuts (Settings, Keyboard, Custom "
                                                     "Shortcuts)"});
}

}  // namespace
}  // namespace gd
