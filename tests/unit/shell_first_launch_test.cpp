// First-launch setup: the login item is registered once, from an installed place, and again
// after a rename; copies on mounted volumes or translocated ones wait for a real launch.

#include "fakes/ControllerHarness.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace gd::test {
namespace {

// Simulates launches of the program from different bundle paths and checks what the first-launch
// step leaves behind: registrations of the login item, default keys, log lines and notifications.
// A test seeds the defaults store and the fake login item, calls launchFrom one or more times,
// then reads those records back. Both stores outlive a launch, so a second launchFrom sees the
// keys and counts the first one left, which is how "once" and "not again" are tested. Loops over
// cases therefore have to reset that state themselves.
class FirstLaunchTest : public ControllerHarness {
protected:
    // A launch of the bundle at `path`: the defaults and the login item carry over.
    void launchFrom(const std::string& path)
    {
        // The main bundle is set before the controller is created and the setup runs, so the whole
        // launch sees the same path. Calling this again stands for quitting and starting again,
        // possibly from another place.
        Bundle b;
        b.path = path;
        setMainBundle(b);
        createController();
        app->firstLaunchSetup();
    }
};

TEST_F(FirstLaunchTest, Places_OnlyInstalledOnesRegister)
{
    struct Case {
        const char* path;
        bool registers;
    };
    // The accepted paths are near misses of the refused ones. "/tmp/mount_x" lacks the leading dot
    // of "/tmp/.mount_GlimmeAbC123", "AppTranslocationX" is not the exact folder name
    // "AppTranslocation", and "media" under a home folder is not the top-level "/media". A plain
    // substring search would get several of these wrong.
    const std::vector<Case> cases = {
        {"/Applications/Glimmerdock.app", true},
        {"/home/ann/.local/opt/Glimmerdock.app", true},
        {"/home/ann/Volumes/Glimmerdock.app", true},   // a folder named Volumes, not a volume
        {"/home/ann/media/Glimmerdock.app", true},
        {"/opt/x/AppTranslocationX/Glimmerdock.app", true},
        {"/tmp/mount_x/Glimmerdock.app", true},
        {"/Volumes/Glimmerdock/Glimmerdock.app", false},
        {"/media/ann/USB/Glimmerdock.app", false},
        {"/run/media/ann/USB/Glimmerdock.app", false},
        {"/tmp/.mount_GlimmeAbC123/Glimmerdock.app", false},
        {"/private/var/folders/xy/AppTranslocation/1234/d/Glimmerdock.app", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Without this reset, the first installed case would leave didFirstLaunch set, and each
        // later installed path would count 0 registrations instead of 1.
        defaultsStore.removeKey("didFirstLaunch");
        fake.loginItem = FakeLoginItem{};
        launchFrom(c.path);
        EXPECT_EQ(fake.loginItem.registrations, c.registers ? 1 : 0);
        EXPECT_EQ(defaultsStore.boolForKey("didFirstLaunch"), c.registers);
        EXPECT_EQ(defaultsStore.has("didFirstLaunch"), c.registers) << "a volume launch leaves the key unset";
    }
}

TEST_F(FirstLaunchTest, VolumeThenInstalled_SecondLaunchRegistersOnce)
{
    launchFrom("/Volumes/Glimmerdock/Glimmerdock.app");
    EXPECT_EQ(fake.loginItem.registrations, 0);
    // The volume launch left didFirstLaunch unset, so this second launch still counts as the first
    // one and registers.
    launchFrom("/Applications/Glimmerdock.app");
    EXPECT_EQ(fake.loginItem.registrations, 1);
    EXPECT_TRUE(fake.loginItem.enabled);
    EXPECT_TRUE(defaultsStore.boolForKey("didFirstLaunch"));
    launchFrom("/Applications/Glimmerdock.app");
    EXPECT_EQ(fake.loginItem.registrations, 1) << "never registered again by the first-launch step";
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(FirstLaunchTest, Reregister_ConsumesTheKeyAndRegistersOnce)
{
    // With didFirstLaunch already set, the first-launch step stays quiet, so the single
    // registration below can only come from the reregister key.
    defaultsStore.setBool("didFirstLaunch", true);
    defaultsStore.setBool("reregisterLoginItem", true);
    launchFrom("/Applications/Glimmerdock.app");
    EXPECT_EQ(fake.loginItem.registrations, 1);
    EXPECT_FALSE(defaultsStore.has("reregisterLoginItem"));
    launchFrom("/Applications/Glimmerdock.app");
    EXPECT_EQ(fake.loginItem.registrations, 1);
}

TEST_F(FirstLaunchTest, BothKeysCallForIt_RegistersTwice)
{
    // didFirstLaunch is absent here, so the two steps act independently: one registration for the
    // first launch plus one for the reregister key makes 2.
    defaultsStore.setBool("reregisterLoginItem", true);
    launchFrom("/Applications/Glimmerdock.app");
    EXPECT_EQ(fake.loginItem.registrations, 2);
    EXPECT_FALSE(defaultsStore.has("reregisterLoginItem"));
    EXPECT_TRUE(defaultsStore.boolForKey("didFirstLaunch"));
}

TEST_F(FirstLaunchTest, Reregister_HappensEvenFromAVolume)
{
    // The volume path holds back the first-launch step but not the re-registration, so the count
    // is 1 while didFirstLaunch stays unset.
    defaultsStore.setBool("reregisterLoginItem", true);
    launchFrom("/media/ann/USB/Glimmerdock.app");
    EXPECT_EQ(fake.loginItem.registrations, 1);
    EXPECT_FALSE(defaultsStore.has("didFirstLaunch"));
}

TEST_F(FirstLaunchTest, FailedRegistration_LoggedOnceAndNotRetried)
{
    fake.loginItem.failRegister = true;
    launchFrom("/Applications/Glimmerdock.app");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: could not add login item: registration refused"});
    EXPECT_TRUE(defaultsStore.boolForKey("didFirstLaunch")) << "set before the attempt, so the failure is final";

    launchFrom("/Applications/Glimmerdock.app");
    // The fake counts attempts, refused ones included. It still refuses at this point, so a retry
    // would show up as a count of 2 and a second log line.
    EXPECT_EQ(fake.loginItem.registrations, 1);
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(FirstLaunchTest, FailedReregistration_KeyRemovedBeforeTheAttempt)
{
    // Setting didFirstLaunch leaves re-registration as the sole source of attempts. The key has to
    // be gone even though the attempt fails, or the second launch would try again and the count
    // would reach 2.
    defaultsStore.setBool("didFirstLaunch", true);
    defaultsStore.setBool("reregisterLoginItem", true);
    fake.loginItem.failRegister = true;
    launchFrom("/Applications/Glimmerdock.app");
    EXPECT_TRUE(logs.contains("Glimmerdock: could not add login item: registration refused"));
    EXPECT_FALSE(defaultsStore.has("reregisterLoginItem"));
    launchFrom("/Applications/Glimmerdock.app");
    EXPECT_EQ(fake.loginItem.registrations, 1);
}

// The program has no window: the very first start, wherever it runs from, says that it runs
// and which keys it waits for, and no later start says it again.
TEST_F(FirstLaunchTest, StartNotice_OnlyOnTheVeryFirstStart)
{
    // Removable media postpones the login item but not the notice, which is tracked by its own
    // key, didShowStartNotice.
    launchFrom("/media/ann/USB/Glimmerdock.app");
    ASSERT_EQ(fake.notifications.shown.size(), 1u);
    const auto& notice = fake.notifications.shown[0].notice;
    EXPECT_EQ(notice.summary, "Glimmerdock is running");
    EXPECT_NE(notice.body.find("Alt+G"), std::string::npos) << notice.body;
    EXPECT_NE(notice.body.find("Alt+Shift+S"), std::string::npos) << notice.body;
    EXPECT_TRUE(defaultsStore.boolForKey("didShowStartNotice"));

    launchFrom("/Applications/Glimmerdock.app");
    launchFrom("/Applications/Glimmerdock.app");
    EXPECT_EQ(fake.notifications.shown.size(), 1u);
}

TEST_F(FirstLaunchTest, StartNotice_NamesTheKeysSetInTheDefaults)
{
    defaultsStore.setString("toggleHotKey", "<Super>d");
    defaultsStore.setString("captureHotKey", "<Control><Alt>Print");
    launchFrom("/Applications/Glimmerdock.app");
    ASSERT_EQ(fake.notifications.shown.size(), 1u);
    const std::string body = fake.notifications.shown[0].notice.body;
    EXPECT_NE(body.find("Super+D"), std::string::npos) << body;
    EXPECT_NE(body.find("Ctrl+Alt+Print"), std::string::npos) << body;
    // "Ctrl+Alt+Print" contains "Alt+P" but not "Alt+G", so this search finds the default label
    // only if it was wrongly kept.
    EXPECT_EQ(body.find("Alt+G"), std::string::npos) << body;
}

TEST_F(FirstLaunchTest, HotKeyLabel_AcceleratorsAndWhatIsNotOne)
{
    struct Case {
        uint32_t id;
        std::optional<std::string> accelerator;
        const char* label;
    };
    // The id selects the fallback label: 1 gives "Alt+G" and 2 gives "Alt+Shift+S". Modifiers are
    // printed under their common names, so "<Primary><Shift>F5" becomes "Ctrl+Shift+F5". A single
    // letter is shown in upper case, while a named key such as "space" keeps its spelling.
    const std::vector<Case> cases = {
        {1, std::nullopt, "Alt+G"},
        {2, std::nullopt, "Alt+Shift+S"},
        {1, "<Alt>g", "Alt+G"},
        {2, "<Primary><Shift>F5", "Ctrl+Shift+F5"},
        {1, "<mod4>space", "Super+space"},
        // Not usable as a hot key, so the default is the key that works.
        {1, "g", "Alt+G"},
        {1, "<Hyper>g", "Alt+G"},
        {2, "<Alt", "Alt+Shift+S"},
        {2, "<Alt>", "Alt+Shift+S"},
        {2, "", "Alt+Shift+S"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accelerator.value_or("(absent)"));
        EXPECT_EQ(AppDelegate::hotKeyLabel(c.id, c.accelerator), c.label);
    }
}

// The entry names the copy the user last started, unless that copy is on removable media or
// the user removed the entry.
TEST_F(FirstLaunchTest, LoginItem_FollowsTheCopyThatRuns)
{
    namespace fs = std::filesystem;
    // The executable and the link are created on disk because the two paths differ as text; only
    // resolving the link shows that they are the same copy.
    const std::string installed = root + "/opt/Glimmerdock.app";
    fs::create_directories(installed + "/bin");
    writeFile(installed + "/bin/glimmerdock", "");
    fs::create_symlink(installed + "/bin/glimmerdock", root + "/link-to-glimmerdock");
    struct Case {
        const char* what;
        std::optional<std::string> registered;
        std::string runningFrom;
        bool rewrites;
    };
    const std::vector<Case> cases = {
        {"no entry", std::nullopt, installed, false},
        {"the same copy", installed + "/bin/glimmerdock", installed, false},
        {"a link to the same copy", root + "/link-to-glimmerdock", installed, false},
        {"another copy", root + "/build/Glimmerdock.app/bin/glimmerdock", installed, true},
        {"a copy that is gone", "/nowhere/Glimmerdock.app/bin/glimmerdock", installed, true},
        {"run from removable media", installed + "/bin/glimmerdock", "/media/ann/USB/Glimmerdock.app", false},
    };
    defaultsStore.setBool("didFirstLaunch", true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.loginItem = FakeLoginItem{};
        fake.loginItem.program = c.registered;
        // The log grows across the cases, so each one is measured against the number of lines
        // before its own launch.
        const size_t logged = logs.lines().size();
        launchFrom(c.runningFrom);
        EXPECT_EQ(fake.loginItem.registrations, c.rewrites ? 1 : 0);
        const std::vector<std::string> lines = logs.lines();
        if (c.rewrites) {
            ASSERT_EQ(lines.size(), logged + 1);
            EXPECT_EQ(lines.back(), "Glimmerdock: the login item now starts " + c.runningFrom + "/bin/glimmerdock");
        } else {
            EXPECT_EQ(lines.size(), logged);
        }
    }

    // When the rewrite is refused, the last line must report the failure and not claim that the
    // item now starts the new copy.
    fake.loginItem = FakeLoginItem{};
    fake.loginItem.program = root + "/old/bin/glimmerdock";
    fake.loginItem.failRegister = true;
    launchFrom(installed);
    EXPECT_EQ(logs.lines().back(), "Glimmerdock: could not add login item: registration refused");
}

}  // namespace
}  // namespace gd::test
