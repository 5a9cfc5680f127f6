// The update gate against the fakes: the updater is started only with a feed, and a held
// update is installed exactly once, only when nothing is on screen, nothing is captured and
// no library or history write is queued.

#include "fakes/ControllerHarness.h"
#include "library/Library.h"
#include "update/Updater.h"

#include <gtest/gtest.h>

namespace gd::test {
namespace {

// Records what startUpdater asked for; the updater it returns does nothing.
class RecordingUpdaterFactory final : public UpdaterFactory {
public:
    struct Idle final : Updater {
        void checkNow() override {}
    };
    std::unique_ptr<Updater> start(const UpdaterSettings& s, Desktop& d, WillInstall w) override
    {
        settings = s;
        desktop = &d;
        willInstall = std::move(w);
        ++starts;
        return std::make_unique<Idle>();
    }
    std::optional<UpdaterSettings> settings;
    Desktop* desktop = nullptr;
    WillInstall willInstall;
    int starts = 0;
};

class UpdateGateTest : public ControllerHarness {
protected:
    void TearDown() override
    {
        // Writes a test left in the group would hold every later test's updates.
        while (heldWrites > 0) releaseWrite();
        ControllerHarness::TearDown();
    }

    // A controller whose page has reported ready and whose panel exists but is hidden: idle.
    void makeIdleController()
    {
        Platform p = fake.platform();
        p.updaters = &updaters;
        app = AppDelegate::create(p);
        app->window = std::make_unique<OverlayPanel>(fake.windows.createPanel(Rect{{0, 0}, {1920, 1080}}), fake.desktop);
        app->waitingForOverlay.reset();
    }

    std::function<void()> block(const std::string& name)
    {
        return [this, name] { installed.push_back(name); };
    }

    void holdWrite()
    {
        Library::shared().pendingWrites.enter();
        ++heldWrites;
    }
    void releaseWrite()
    {
        Library::shared().pendingWrites.leave();
        --heldWrites;
    }

    size_t indexOf(const std::string& line) const
    {
        auto all = logs.lines();
        return size_t(std::find(all.begin(), all.end(), line) - all.begin());
    }

    RecordingUpdaterFactory updaters;
    std::vector<std::string> installed;
    int heldWrites = 0;
};

TEST_F(UpdateGateTest, StartUpdater_NoFeedKeyStartsNothingAndSaysNothing)
{
    makeIdleController();
    app->startUpdater();
    runMain();
    EXPECT_EQ(updaters.starts, 0);
    EXPECT_EQ(app->updaterController, nullptr);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(UpdateGateTest, StartUpdater_FeedKeyHandsTheBundleSettingsToTheUpdater)
{
    writeInfo(nlohmann::json{{"CFBundleIdentifier", "org.glimmerdock.Glimmerdock"},
                             {"CFBundleShortVersionString", "1.2.3"},
                             {"CFBundleVersion", 45},
                             {"UpdateFeedURL", "https://example.org/feed.json"},
                             {"UpdatePublicKey", "cHVibGljLWtleS1vZi10aGUtcmVsZWFzZXMtMzJieXQ="}});
    makeIdleController();
    app->startUpdater();

    ASSERT_EQ(updaters.starts, 1);
    ASSERT_NE(app->updaterController, nullptr);
    EXPECT_EQ(updaters.settings->feedURL, "https://example.org/feed.json");
    EXPECT_EQ(updaters.settings->publicKey, "cHVibGljLWtleS1vZi10aGUtcmVsZWFzZXMtMzJieXQ=");
    EXPECT_EQ(updaters.settings->bundlePath, bundlePath);
    EXPECT_EQ(updaters.settings->currentBuild, "45");  // a number in Info.json, as digits
    EXPECT_EQ(updaters.settings->currentVersion, "1.2.3");
    EXPECT_EQ(updaters.desktop, &fake.desktop);

    // The updater's callback reaches the controller, which takes charge of the installation.
    EXPECT_TRUE(updaters.willInstall("2.0", block("2.0")));
    EXPECT_EQ(installed, std::vector<std::string>{"2.0"});
    EXPECT_LT(indexOf("Glimmerdock: downloaded update 2.0"), indexOf("Glimmerdock: installing update and relaunching"));
    EXPECT_LT(indexOf("Glimmerdock: installing update and relaunching"), logs.lines().size());

    // Once the controller is gone, a late callback does nothing and declines.
    app.reset();
    EXPECT_FALSE(updaters.willInstall("2.1", block("2.1")));
    EXPECT_EQ(installed.size(), 1u);
}

// Each condition alone keeps the update held; once it clears, the next check installs it once.
TEST_F(UpdateGateTest, Gate_EachBusyConditionHoldsTheUpdate)
{
    struct Case {
        const char* name;
        std::function<void(AppDelegate&)> busy, clear;
    };
    const std::vector<Case> cases = {
        {"page not ready", [](AppDelegate& a) { a.waitingForOverlay = std::vector<AppDelegate::Action>{}; },
         [](AppDelegate& a) { a.waitingForOverlay.reset(); }},
        {"overlay shown", [](AppDelegate& a) { a.isShown = true; }, [](AppDelegate& a) { a.isShown = false; }},
        {"panel still on screen", [](AppDelegate& a) { a.window->native().makeKeyAndOrderFront(); },
         [](AppDelegate& a) { a.window->native().orderOut(); }},
        {"taking a screenshot", [](AppDelegate& a) { a.takingScreenshot = true; },
         [](AppDelegate& a) { a.takingScreenshot = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installed.clear();
        logs.clear();
        makeIdleController();
        c.busy(*app);

        EXPECT_TRUE(app->updaterWillInstallOnQuit("3.1", block("3.1")));
        runMain();
        EXPECT_TRUE(installed.empty());
        EXPECT_TRUE(app->installUpdate) << "a held update must never be dropped";
        EXPECT_FALSE(logs.contains("Glimmerdock: installing update and relaunching"));

        app->installUpdateIfIdle();  // still busy: a check changes nothing
        EXPECT_TRUE(installed.empty());

        c.clear(*app);
        app->installUpdateIfIdle();
        app->installUpdateIfIdle();
        EXPECT_EQ(installed, std::vector<std::string>{"3.1"});
        EXPECT_FALSE(app->installUpdate);
        EXPECT_EQ(logs.count("Glimmerdock: installing update and relaunching"), 1u);
    }
}

TEST_F(UpdateGateTest, Gate_NoPanelCountsAsNotVisible)
{
    makeIdleController();
    app->window.reset();
    app->updaterWillInstallOnQuit("1.9", block("1.9"));
    EXPECT_EQ(installed, std::vector<std::string>{"1.9"});
}

TEST_F(UpdateGateTest, Gate_WhileShownWaitsUntilThePanelIsOrderedOut)
{
    makeIdleController();
    app->isShown = true;
    app->window->native().makeKeyAndOrderFront();
    app->updaterWillInstallOnQuit("4.0", block("4.0"));

    // Hiding clears isShown first; the panel stays up until the page has closed.
    app->isShown = false;
    app->installUpdateIfIdle();
    EXPECT_TRUE(installed.empty());

    app->window->native().orderOut();
    app->installUpdateIfIdle();
    EXPECT_EQ(installed, std::vector<std::string>{"4.0"});
}

TEST_F(UpdateGateTest, Gate_PendingWriteInstallsAfterTheWriteAndLogsThen)
{
    makeIdleController();
    holdWrite();  // a note being saved
    app->updaterWillInstallOnQuit("5.0", block("5.0"));
    runMain();
    EXPECT_TRUE(installed.empty());
    EXPECT_FALSE(app->installUpdate) << "draining: the notification holds the block";
    EXPECT_FALSE(logs.contains("Glimmerdock: installing update and relaunching"));

    releaseWrite();
    EXPECT_TRUE(installed.empty()) << "the notification arrives on the main queue, not inside leave()";
    runMain();
    EXPECT_EQ(installed, std::vector<std::string>{"5.0"});
    EXPECT_EQ(logs.count("Glimmerdock: installing update and relaunching"), 1u);
}

TEST_F(UpdateGateTest, Gate_TwoCallbacksInstallTheSecondOnce)
{
    makeIdleController();
    app->isShown = true;
    app->updaterWillInstallOnQuit("6.0", block("6.0"));
    app->updaterWillInstallOnQuit("6.1", block("6.1"));
    app->isShown = false;
    app->installUpdateIfIdle();
    app->installUpdateIfIdle();
    runMain();
    EXPECT_EQ(installed, std::vector<std::string>{"6.1"});
}

TEST_F(UpdateGateTest, Gate_CaptureStartedWhileDrainingKeepsTheUpdateHeld)
{
    makeIdleController();
    holdWrite();
    app->updaterWillInstallOnQuit("7.0", block("7.0"));
    app->takingScreenshot = true;
    releaseWrite();
    runMain();
    EXPECT_TRUE(installed.empty());
    EXPECT_TRUE(app->installUpdate) << "back to held after the writes finished";

    app->takingScreenshot = false;  // the capture ended
    app->installUpdateIfIdle();
    EXPECT_EQ(installed, std::vector<std::string>{"7.0"});
}

// A newer update that arrives while the gate drains is the one installed, and only once:
// the older block must not be put back over it.
TEST_F(UpdateGateTest, Gate_NewerUpdateWhileDrainingInstallsOnlyTheNewer)
{
    makeIdleController();
    holdWrite();
    app->updaterWillInstallOnQuit("8.0", block("8.0"));
    app->updaterWillInstallOnQuit("8.1", block("8.1"));
    runMain();
    EXPECT_TRUE(installed.empty());

    releaseWrite();
    runMain();
    app->installUpdateIfIdle();
    EXPECT_EQ(installed, std::vector<std::string>{"8.1"});
}

// The writes finish and a newer update is installed at once, before the drained
// notification has reached the main queue: that notification holds the older block and
// must not install it after the newer one.
TEST_F(UpdateGateTest, Gate_NewerUpdateInstalledBeforeTheDrainNotificationInstallsOnlyTheNewer)
{
    makeIdleController();
    holdWrite();
    app->updaterWillInstallOnQuit("8.2", block("8.2"));
    releaseWrite();  // the notification is now queued, not yet run
    app->updaterWillInstallOnQuit("8.3", block("8.3"));
    EXPECT_EQ(installed, std::vector<std::string>{"8.3"});
    runMain();
    app->installUpdateIfIdle();
    EXPECT_EQ(installed, std::vector<std::string>{"8.3"});
    EXPECT_EQ(logs.count("Glimmerdock: installing update and relaunching"), 1u);
}

TEST_F(UpdateGateTest, Gate_ControllerGoneWhileDrainingInstallsNothing)
{
    makeIdleController();
    holdWrite();
    app->updaterWillInstallOnQuit("9.0", block("9.0"));
    app.reset();
    releaseWrite();
    runMain();
    EXPECT_TRUE(installed.empty());
}

// Through the controller's own moments of becoming idle: the page's ready message and the
// panel being ordered out after a hide.
TEST_F(UpdateGateTest, Flow_BeforeThePageLoadedWaitsForReady)
{
    makeController();
    app->updaterWillInstallOnQuit("10.0", block("10.0"));
    runMain();
    EXPECT_TRUE(installed.empty());
    pageReady();
    EXPECT_EQ(installed, std::vector<std::string>{"10.0"});
}

TEST_F(UpdateGateTest, Flow_WhileShownInstallsOnceThePanelHasBeenOrderedOut)
{
    makeController();
    pageReady();
    app->show();
    while (web().answer("MW.show(")) {}
    runMain();
    ASSERT_TRUE(panel().visible);

    app->updaterWillInstallOnQuit("11.0", block("11.0"));
    app->hide();
    runMain();
    EXPECT_TRUE(installed.empty()) << "the panel is still on screen while the page closes";

    while (web().answer("MW.close()")) {}
    runMain();
    EXPECT_FALSE(panel().visible);
    EXPECT_EQ(installed, std::vector<std::string>{"11.0"});
    EXPECT_LT(indexOf("Glimmerdock: hidden"), indexOf("Glimmerdock: installing update and relaunching"));
    advance(0.5);  // the hide's safety net finds nothing left to do
    EXPECT_EQ(installed.size(), 1u);
}

}  // namespace
}  // namespace gd::test
