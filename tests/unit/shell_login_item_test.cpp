// The login item as a real XDG autostart entry in a throw-away $XDG_CONFIG_HOME.

#include "fakes/ControllerHarness.h"
#include "platform/linux/LoginItemAutostart.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace gd::test {
namespace {

namespace fs = std::filesystem;

// Registers, reads and removes a real autostart file below the test's own configuration folder,
// then checks the result the way a desktop would see it. Tests either let LoginItemAutostart write
// the entry and decode it with execArguments, or write the entry by hand and ask for its status.
// Since execArguments undoes the escaping independently, a path that comes back unchanged as one
// argument shows that the writer's quoting is right.
class LoginItemTest : public ControllerHarness {
protected:
    // The path is spelled out here rather than taken from entryPath(), so that the first test can
    // compare the two.
    std::string entry() const { return configHome + "/autostart/org.glimmerdock.Glimmerdock.desktop"; }

    // What a desktop's autostart would run: the Exec value unescaped as a key-file string,
    // then split into arguments by shell-style quoting (the Desktop Entry rules are a subset).
    static std::vector<std::string> execArguments(const std::string& file)
    {
        // The layers are undone in the reverse order of writing: key-file escapes first, then
        // shell quoting, then field codes. A missing or unreadable file, a missing Exec or bad
        // quoting gives an empty list, which fails the comparison in the calling test.
        GKeyFile* kf = g_key_file_new();
        std::vector<std::string> out;
        if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
            gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
            gchar** argv = nullptr;
            if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr))
                for (gchar** a = argv; *a; ++a) {
                    // A launcher expands field codes: "%%" is a literal "%", and the others
                    // (%u, %f, ...) stand for nothing at login.
                    std::string arg, raw = *a;
                    // For "100%%u" the first "%" moves the index to the second, which yields one
                    // "%", and the "u" is then copied, giving "100%u". An unescaped "100%u" would
                    // come out as "100".
                    for (size_t i = 0; i < raw.size(); ++i) {
                        if (raw[i] != '%') arg += raw[i];
                        else if (++i < raw.size() && raw[i] == '%') arg += '%';
                    }
                    out.push_back(arg);
                }
            // Both pointers may still be null here, when Exec is missing or cannot be split; the
            // GLib free functions accept that.
            g_strfreev(argv);
            g_free(exec);
        }
        g_key_file_free(kf);
        return out;
    }
};

TEST_F(LoginItemTest, Register_WritesAnEntryThatRunsTheExecutable)
{
    LoginItemAutostart item([this] { return bundlePath + "/bin/glimmerdock"; });
    EXPECT_EQ(item.status(), 0);
    Outcome registered = item.registerItem();
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_EQ(LoginItemAutostart::entryPath(), entry());
    EXPECT_EQ(item.status(), LoginItem::kEnabled);
    EXPECT_EQ(execArguments(entry()), std::vector<std::string>{bundlePath + "/bin/glimmerdock"});

    Outcome removed = item.unregisterItem();
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(item.status(), 0);
    EXPECT_TRUE(item.unregisterItem()) << "removing an absent entry is not an error";
}

TEST_F(LoginItemTest, Register_QuotesPathsWithSpecialCharacters)
{
    // Each path breaks if one step of the escaping is left out. The space would split it into two
    // arguments, the quote, dollar sign, backticks and backslash mean something inside shell
    // quotes, and "%u" would vanish as a field code.
    const std::vector<std::string> paths = {
        "/home/ann/My Apps/Glimmerdock.app/bin/glimmerdock",
        "/opt/a\"b/bin/glimmerdock",
        "/opt/$HOME`id`/bin/glimmerdock",
        "/opt/back\\slash/bin/glimmerdock",
        "/opt/100%u/bin/glimmerdock",
        "/opt/ünïcode/bin/glimmerdock",
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        LoginItemAutostart item([&] { return p; });
        Outcome registered = item.registerItem();
        ASSERT_TRUE(registered) << registered.error();
        EXPECT_EQ(execArguments(entry()), std::vector<std::string>{p});
    }
}

TEST_F(LoginItemTest, Register_RefusesAPathWithAControlCharacter)
{
    // A line break would end the Exec line early, so registration has to fail before any file
    // appears.
    LoginItemAutostart item([] { return std::string("/opt/a\nb/bin/glimmerdock"); });
    Outcome registered = item.registerItem();
    EXPECT_FALSE(registered);
    EXPECT_FALSE(registered.error().empty());
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(LoginItemTest, Register_FailsWithAnErrorWhenTheFolderIsAFile)
{
    // A regular file occupies the folder's name, so the entry cannot be created below it. The
    // status then reads as not registered.
    writeFile(configHome + "/autostart", "not a folder");
    LoginItemAutostart item([this] { return bundlePath + "/bin/glimmerdock"; });
    Outcome registered = item.registerItem();
    EXPECT_FALSE(registered);
    EXPECT_FALSE(registered.error().empty());
    EXPECT_EQ(item.status(), 0);
}

TEST_F(LoginItemTest, Status_SwitchedOffInTheDesktopSettings)
{
    struct Case {
        const char* extra;
        int status;
    };
    // Each extra line is appended to an otherwise valid entry, so it alone decides the status.
    // Either key can switch the item off, and neither has to be present for it to count as
    // enabled.
    const std::vector<Case> cases = {
        {"", LoginItem::kEnabled},
        {"Hidden=false\n", LoginItem::kEnabled},
        {"Hidden=true\n", 0},
        {"X-GNOME-Autostart-enabled=false\n", 0},
        {"X-GNOME-Autostart-enabled=true\n", LoginItem::kEnabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        writeFile(entry(), std::string("[Desktop Entry]\nType=Application\nName=Glimmerdock\nExec=/x\n") + c.extra);
        LoginItemAutostart item([] { return std::string("/x"); });
        EXPECT_EQ(item.status(), c.status);
    }
    writeFile(entry(), "this is not a key file\x01");
    EXPECT_EQ(LoginItemAutostart().status(), 0) << "a damaged entry does not count as enabled";
}

// A launch whose bundle has just been renamed registers the new path.
TEST_F(LoginItemTest, Register_DefaultFollowsTheMainBundle)
{
    // The same object registers twice with the main bundle changed in between, so the path has to
    // be looked up at each registration and not kept from construction. The second call replaces
    // the entry.
    LoginItemAutostart item;
    Outcome registered = item.registerItem();
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_EQ(execArguments(entry()), std::vector<std::string>{bundlePath + "/bin/glimmerdock"});
    const std::string moved = root + "/Elsewhere/Glimmerdock.app";
    Bundle b;
    b.path = moved;
    setMainBundle(b);
    registered = item.registerItem();
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_EQ(execArguments(entry()), std::vector<std::string>{moved + "/bin/glimmerdock"});
}

}  // namespace
}  // namespace gd::test
