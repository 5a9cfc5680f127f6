// First-launch setup: the login item is registered once, from an installed place, and again
// after a rename; copies on mounted volumes or translocated ones wait for a real launch.

#include "fakes/ControllerHarness.h"

#include <gtest/gtest.h>

namespace gd::test {
namespace {

class FirstLaunchTest : public ControllerHarness {
protected:
    // A launch of the bundle at `path`: the defaults and the login item carry over.
    void launchFrom(const std::string& path)
    {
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
    defaultsStore.setBool("reregisterLoginItem", true);
    launchFrom("/Applications/Glimmerdock.app");
    EXPECT_EQ(fake.loginItem.registrations, 2);
    EXPECT_FALSE(defaultsStore.has("reregisterLoginItem"));
    EXPECT_TRUE(defaultsStore.boolForKey("didFirstLaunch"));
}

TEST_F(FirstLaunchTest, Reregister_HappensEvenFromAVolume)
{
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
    EXPECT_EQ(fake.loginItem.registrations, 1);
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(FirstLaunchTest, FailedReregistration_KeyRemovedBeforeTheAttempt)
{
    defaultsStore.setBool("didFirstLaunch", true);
    defaultsStore.setBool("reregisterLoginItem", true);
    fake.loginItem.failRegister = true;
    launchFrom("/Applications/Glimmerdock.app");
    EXPECT_TRUE(logs.contains("Glimmerdock: could not add login item: registration refused"));
    EXPECT_FALSE(defaultsStore.has("reregisterLoginItem"));
    launchFrom("/Applications/Glimmerdock.app");
    EXPECT_EQ(fake.loginItem.registrations, 1);
}

}  // namespace
}  // namespace gd::test
