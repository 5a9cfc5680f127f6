// Moving off the former name, on real folders: the bundle "Markwright.app" becomes
// "Glimmerdock.app" beside it and relaunches after this process has gone; the former
// support folder is carried over when it is the only one.

#include "fakes/ControllerHarness.h"
#include "update/Updater.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace gd::test {
namespace {

namespace fs = std::filesystem;

// Sets up the main bundle in one of two ways before the controller is created: installBundle
// writes a real one to disk, and useBundlePath only names a path.
class BundleRenameTest : public ControllerHarness {
protected:
    // A bundle folder with an Info.json at `path`, made the main bundle.
    std::string installBundle(const std::string& path)
    {
        fs::create_directories(path + "/bin");
        writeFile(path + "/Info.json", R"({"CFBundleIdentifier":"org.glimmerdock.Glimmerdock"})");
        writeFile(path + "/bin/glimmerdock", "#!/bin/sh\n");
        // Loaded last, once Info.json is on disk to be read.
        setMainBundle(Bundle::load(path));
        return path;
    }
    // Touches nothing on disk, so it suits places a test cannot create, such as /Volumes, and a
    // bundle that has vanished.
    void useBundlePath(const std::string& path)
    {
        Bundle b;
        b.path = path;
        setMainBundle(b);
    }
    std::string applications() const { return root + "/Applications"; }
};

// The desktop is a fake that records spawns and terminations, so the test's own process lives on
// and can look at both afterwards.
TEST_F(BundleRenameTest, Rename_MovesLogsAndRelaunchesAfterExit)
{
    const std::string old = installBundle(applications() + "/Markwright.app");
    const std::string target = applications() + "/Glimmerdock.app";
    createController();

    EXPECT_TRUE(app->moveToNewName());
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::is_regular_file(target + "/Info.json")) << "the bundle moved with its contents";
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: renamed " + old + " to " + target + ", relaunching"});

    ASSERT_EQ(fake.desktop.spawned.size(), 1u);
    EXPECT_EQ(fake.desktop.spawned[0].first, "/bin/sh");
    // `kill -0` sends no signal; it only asks whether process 4242 still exists, so the loop ends
    // once that process is gone. With -c, the argument after the script becomes $0, which makes
    // "$0/bin/glimmerdock" the program inside the renamed bundle. exec then replaces the waiting
    // shell with it.
    const std::vector<std::string> expected = {
        "-c", "while kill -0 4242 2>/dev/null; do sleep 0.1; done; exec \"$0/bin/glimmerdock\"", target};
    EXPECT_EQ(fake.desktop.spawned[0].second, expected);
    EXPECT_EQ(fake.desktop.terminations, 1);
    EXPECT_EQ(fake.loginItem.unregistrations, 0);
    // The key is left only when there was a login item to register again.
    EXPECT_FALSE(defaultsStore.has("reregisterLoginItem"));
}

// Follows the login item across two controllers. The first unregisters it and leaves
// reregisterLoginItem in the defaults, which outlive that controller; the second finds the key in
// firstLaunchSetup, registers, and removes it so that it acts once.
TEST_F(BundleRenameTest, Rename_WithLoginItemUnregistersAndAsksForReregistration)
{
    installBundle(applications() + "/Markwright.app");
    fake.loginItem.enabled = true;
    createController();

    EXPECT_TRUE(app->moveToNewName());
    EXPECT_EQ(fake.loginItem.unregistrations, 1);
    EXPECT_EQ(fake.loginItem.registrations, 0) << "the relaunched copy registers its own item";
    EXPECT_FALSE(fake.loginItem.enabled);
    EXPECT_TRUE(defaultsStore.boolForKey("reregisterLoginItem"));

    // The relaunched copy, from its new place, takes the key and registers.
    installBundle(applications() + "/Glimmerdock.app");
    // Marks the first launch as already done, so the registration checked below is not put down to
    // a first start.
    defaultsStore.setBool("didFirstLaunch", true);
    createController();
    app->firstLaunchSetup();
    EXPECT_TRUE(fake.loginItem.enabled);
    EXPECT_FALSE(defaultsStore.has("reregisterLoginItem"));
}

// The true result stands for the move, not for the relaunch: by the time the spawn fails the
// bundle has its new name, and the program still has to end.
TEST_F(BundleRenameTest, Rename_SpawnFailureStillTerminates)
{
    installBundle(applications() + "/Markwright.app");
    fake.desktop.spawnSucceeds = false;
    createController();
    EXPECT_TRUE(app->moveToNewName());
    EXPECT_EQ(fake.desktop.terminations, 1);
    EXPECT_EQ(logs.lines().size(), 1u) << "a relaunch that fails to start is not logged";
}

TEST_F(BundleRenameTest, NotMoved_LeavesEverythingAsItWas)
{
    struct Case {
        const char* name;
        // Run inside the loop, after the folder has been emptied, so that no case sees another's
        // files. An empty result means there is no bundle on disk to check.
        std::function<std::string()> setUp;  // returns the bundle path
    };
    // The former name has to match exactly, letter case included, and the new name must be free.
    // The last four paths are refused for where they lie, although each ends in Markwright.app.
    const std::vector<Case> cases = {
        {"name differs in case", [this] { return installBundle(applications() + "/markwright.app"); }},
        {"name differs in case of the extension",
         [this] { return installBundle(applications() + "/Markwright.App"); }},
        {"already the current name",
         [this] { return installBundle(applications() + "/Glimmerdock.app"); }},
        {"target exists",
         [this] {
             fs::create_directories(applications() + "/Glimmerdock.app");
             return installBundle(applications() + "/Markwright.app");
         }},
        {"a dangling link holds the target name",
         [this] {
             fs::create_directories(applications());
             // A check that follows links, as fs::exists does, would call this name free, because
             // the link's target is missing.
             fs::create_symlink(root + "/nowhere", applications() + "/Glimmerdock.app");
             return installBundle(applications() + "/Markwright.app");
         }},
        {"on a volume", [this] { useBundlePath("/Volumes/Markwright/Markwright.app"); return std::string(); }},
        {"on removable media", [this] { useBundlePath("/media/ann/USB/Markwright.app"); return std::string(); }},
        {"in a mounted AppImage", [this] { useBundlePath("/tmp/.mount_Markw1/Markwright.app"); return std::string(); }},
        {"translocated",
         [this] {
             useBundlePath("/private/var/folders/x/AppTranslocation/ABCD/d/Markwright.app");
             return std::string();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, whose SetUp runs once for the whole test, so files, log and
        // fakes are reset here by hand.
        fs::remove_all(applications());
        logs.clear();
        fake.desktop = FakeDesktop{};
        fake.loginItem = FakeLoginItem{};
        // Switched on so that a move begun by mistake would have an item to unregister and would
        // show in the count below.
        fake.loginItem.enabled = true;
        const std::string bundle = c.setUp();
        createController();

        EXPECT_FALSE(app->moveToNewName());
        // Cases that only name a path have nothing on disk to look at.
        if (!bundle.empty()) {
            EXPECT_TRUE(fs::is_regular_file(bundle + "/Info.json"));
        }
        EXPECT_TRUE(fake.desktop.spawned.empty());
        EXPECT_EQ(fake.desktop.terminations, 0);
        EXPECT_EQ(fake.loginItem.unregistrations, 0);
        EXPECT_TRUE(logs.lines().empty());
    }
}

TEST_F(BundleRenameTest, RenameFails_LogsAndRegistersTheLoginItemAgain)
{
    // The bundle's folder has gone from under the running program, so the move fails.
    const std::string old = applications() + "/Markwright.app";
    // Only the parent folder is made, so the rename fails for want of its source and not of its
    // destination.
    fs::create_directories(applications());
    useBundlePath(old);
    fake.loginItem.enabled = true;
    createController();

    EXPECT_FALSE(app->moveToNewName());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.containsPrefix("Glimmerdock: could not rename " + old + ": "));
    // The system's wording of the error varies, so the test only asks that something follows the
    // prefix.
    EXPECT_GT(logs.lines()[0].size(), ("Glimmerdock: could not rename " + old + ": ").size()) << "ends with the error";
    // The item is unregistered before the move is tried, which is why a failed move has to
    // register it again. The key for a relaunched copy must go as well, since no relaunch follows.
    EXPECT_EQ(fake.loginItem.unregistrations, 1);
    EXPECT_TRUE(fake.loginItem.enabled) << "registered again, so the login item is not lost";
    EXPECT_FALSE(defaultsStore.has("reregisterLoginItem"));
    EXPECT_EQ(fake.desktop.terminations, 0);
}

TEST_F(BundleRenameTest, RelaunchArguments_PassThePathAsDollarZero)
{
    // A path with shell syntax in it stays data: it is never part of the script text.
    const std::string odd = "/tmp/x; rm -rf ~ $(id)/Glimmerdock.app";
    // Three arguments: the -c option, the script, and the path that the shell sees as $0. The
    // script text may carry the process id but must not contain the path, or the shell would run
    // the `;` and `$(...)` in it.
    auto args = relaunchArguments(77, odd);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1].find(odd), std::string::npos);
    EXPECT_EQ(args[2], odd);
}

TEST_F(BundleRenameTest, Migrate_SupportFolders)
{
    struct Case {
        const char* name;
        // Which folders exist before the controller is asked to migrate.
        bool former, current;
        // What must hold afterwards. With both folders present the former one stays and none of
        // its files cross over; with only the former one, it is gone and its files are found in
        // the current folder.
        bool formerAfter, currentHasFormerFile;
    };
    const std::vector<Case> cases = {
        {"only the former folder", true, false, false, true},
        {"both folders", true, true, true, false},
        {"only the current folder", false, true, false, false},
        {"neither", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string former = dataHome + "/Markwright";
        // Both folders are cleared first, because the case before may have left either of them
        // behind.
        fs::remove_all(former);
        fs::remove_all(supportFolder());
        logs.clear();
        // A file in a subfolder shows that the whole tree is carried over, not just the top level.
        if (c.former) writeFile(former + "/stills/AB@2x.heic", "still");
        if (c.former) writeFile(former + "/history.json", "[1]");
        if (c.current) writeFile(supportFolder() + "/history.json", "[2]");
        createController();
        app->migrateSupportFolder();

        EXPECT_EQ(fs::exists(former), c.formerAfter);
        EXPECT_EQ(fs::exists(supportFolder() + "/stills/AB@2x.heic"), c.currentHasFormerFile);
        if (c.current) {
            // "[2]" was written to the current folder and "[1]" to the former one, so the content
            // tells which history survived.
            EXPECT_EQ(readFile(historyFile()), "[2]") << "the current folder is never replaced";
        }
        if (c.currentHasFormerFile) {
            EXPECT_EQ(readFile(historyFile()), "[1]");
        }
        // Migration stays silent in all four cases, also when it moved something.
        EXPECT_TRUE(logs.lines().empty());
    }
}

}  // namespace
}  // namespace gd::test
