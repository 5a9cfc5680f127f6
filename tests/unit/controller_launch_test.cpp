// The start-up sequence.

#include "fakes/ControllerHarness.h"
#include "library/Library.h"

namespace gd::test {
namespace {

using nlohmann::json;

// Runs the controller's launch against fakes and checks what it logs, creates and schedules. Each
// test prepares the bundle, library or hot key failures first, then creates the controller and
// calls applicationDidFinishLaunching, except the queue label test, which needs no launch. Results
// are read from the log, the fake platform and a clock that moves only when a test advances it.
class LaunchTest : public ControllerHarness {};

// A missing field prints as "?", and a number prints as its text, so 1.4 gives "1.4" and 7 gives
// "7". The "%s%n" row shows that the value is never read as a format string.
TEST_F(LaunchTest, VersionLine_FromInfo)
{
    const std::pair<json, std::string> cases[] = {
        {json{{"CFBundleIdentifier", "org.glimmerdock.Glimmerdock"}, {"CFBundleShortVersionString", "1.2.3"},
              {"CFBundleVersion", "45"}},
         "Glimmerdock: started version 1.2.3 (build 45)"},
        {json{{"CFBundleShortVersionString", 1.4}}, "Glimmerdock: started version 1.4 (build ?)"},
        {json{{"CFBundleShortVersionString", "2.0"}, {"CFBundleVersion", 7}},
         "Glimmerdock: started version 2.0 (build 7)"},
        {json::object(), "Glimmerdock: started version ? (build ?)"},
        {json{{"CFBundleShortVersionString", "%s%n"}, {"CFBundleVersion", "1"}},
         "Glimmerdock: started version %s%n (build 1)"},
    };
    for (const auto& [info, line] : cases) {
        writeInfo(info);
        // Clearing the log and dropping the old controller ensures that a line found belongs to
        // this row.
        logs.clear();
        app.reset();
        createController();
        app->applicationDidFinishLaunching();
        EXPECT_TRUE(logs.contains(line)) << info.dump();
    }
}

TEST_F(LaunchTest, VersionLine_NoInfoFile)
{
    std::filesystem::remove(bundlePath + "/Info.json");
    // Loaded again after the file is removed, so the launch sees a bundle with no info and falls
    // back to "?" for both fields.
    setMainBundle(Bundle::load(bundlePath));
    createController();
    app->applicationDidFinishLaunching();
    EXPECT_TRUE(logs.contains("Glimmerdock: started version ? (build ?)"));
}

TEST_F(LaunchTest, DidFinish_BringsUpPanelKeysAndObserverInOrder)
{
    setOverlayPagePresent(false);  // its log line marks where createWindow ran
    createController();
    app->applicationWillFinishLaunching();
    EXPECT_EQ(fake.windows.panel, nullptr) << "nothing happens before did-finish";
    app->applicationDidFinishLaunching();

    ASSERT_NE(app->window, nullptr);
    EXPECT_EQ(fake.hotKeys.registered.size(), 2u);
    EXPECT_TRUE(panel().resignHandler);
    // Both searches use this one copy, because iterators can be compared only within the same
    // container.
    auto lines = logs.lines();
    auto version = std::find(lines.begin(), lines.end(), "Glimmerdock: started version 1.2.3 (build 45)");
    auto missing = std::find(lines.begin(), lines.end(), "Glimmerdock: overlay.html missing from bundle");
    ASSERT_NE(version, lines.end());
    // Needed before the comparison: a line not found gives end(), which would still count as later
    // than the version line.
    ASSERT_NE(missing, lines.end());
    EXPECT_LT(version, missing);
    EXPECT_FALSE(panel().visible);
    EXPECT_TRUE(app->waitingForOverlay.has_value());
}

// A bundle still under the former name moves itself and relaunches: nothing else starts.
TEST_F(LaunchTest, DidFinish_RenameStopsStartUp)
{
    // The identifier is the current one and the page is present, so the old folder name is what
    // sets off the move.
    const std::string old = root + "/apps/Markwright.app";
    writeFile(old + "/Info.json", R"({"CFBundleIdentifier": "org.glimmerdock.Glimmerdock"})");
    writeFile(old + "/Resources/overlay.html", "<!doctype html>");
    setMainBundle(Bundle::load(old));
    createController();
    app->applicationDidFinishLaunching();
    EXPECT_EQ(fake.desktop.terminations, 1);
    EXPECT_EQ(fake.windows.panel, nullptr);
    EXPECT_EQ(app->window, nullptr);
    EXPECT_TRUE(fake.hotKeys.registered.empty());
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: started version"));
    // An hour covers both the first pass at 10 s and the repeat at 1800 s.
    advance(3600);
    EXPECT_EQ(queue.pendingCount(), 0u) << "no backfill was scheduled";
}

// Only id 1 fails, so one reference remains, and the resign-key handler is still connected.
TEST_F(LaunchTest, DidFinish_HotKeyFailureDoesNotStopStartUp)
{
    fake.hotKeys.failures[1] = 10;
    createController();
    app->applicationDidFinishLaunching();
    EXPECT_TRUE(logs.contains("Glimmerdock: could not register ⌥G (status 10)"));
    EXPECT_TRUE(panel().resignHandler);
    EXPECT_EQ(app->hotKeyRefs.size(), 1u);
}

// The label is the bundle identifier with ".history" added, and the queue exists before launch.
TEST_F(LaunchTest, HistoryQueue_IsLabelledAfterBundle)
{
    createController();
    EXPECT_EQ(app->historyQueue->label(), "org.glimmerdock.Glimmerdock.history");
}

// The text-recognition backfill runs 10 s after launch and then every 1800 s. A library image
// that cannot be decoded stays without text, so every pass announces it again.
TEST_F(LaunchTest, DidFinish_SchedulesTextBackfill)
{
    writeFile(libraryFolder + "/Screenshot broken.png", "not a png");
    createController();
    app->applicationDidFinishLaunching();
    const std::string line = "Glimmerdock: reading text in 1 images";
    // Takes a time on the queue's clock, not a step, and returns the running total of passes. The
    // library's work is drained before the main queue runs, so a pass that has started is logged
    // before the count.
    auto passesAt = [&](double t) {
        advance(t - queue.now());
        Library::shared().drainForTesting();
        runMain();
        return logs.count(line);
    };
    EXPECT_EQ(passesAt(9.9), 0u);
    EXPECT_EQ(passesAt(10), 1u);
    EXPECT_EQ(passesAt(1799.9), 1u);
    // The repeat is timed from launch, not from the first pass, which would put it at 1810.
    EXPECT_EQ(passesAt(1800), 2u);
    EXPECT_EQ(passesAt(3600), 3u);
}

}  // namespace
}  // namespace gd::test
