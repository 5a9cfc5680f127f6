// The hidden page started afresh to give back its memory, and a page whose process ends.

#include "fakes/ControllerHarness.h"

namespace gd::test {
namespace {

constexpr const char* kReleased = "Glimmerdock: the hidden overlay page was started afresh to give back its memory";
constexpr const char* kSettingsCall = "MW.settings()";
constexpr const char* kAsleep =
    "Glimmerdock: the overlay page, unused, was ended to give back its memory; the next use starts it again";

class PageReleaseTest : public ControllerHarness {
protected:
    void SetUp() override
    {
        ControllerHarness::SetUp();
        freshController();
    }
    void freshController()
    {
        app.reset();
        makeController();
        pageReady();
    }
    void showThenHide()
    {
        app->show();
        while (web().answer("MW.show(")) {}
        runMain();
        app->hide();
        while (web().answer("MW.close()")) {}
        runMain();
    }
    std::string script(const std::string& prefix) const
    {
        for (const auto& s : panel().web.scriptsAtReload)
            if (s.rfind(prefix, 0) == 0) return s;
        return "";
    }
    FakePanel& panel() const { return *fake.windows.panel; }
};

TEST_F(PageReleaseTest, HiddenForAWhile_StartedAfreshWithItsHistoryAndSettings)
{
    showThenHide();
    post({{"type", "history"}, {"json", "[{\"shot\":\"A@1x\",\"strokes\":[]}]"}, {"shots", {"A@1x"}}});
    advance(19);
    EXPECT_EQ(web().find(kSettingsCall), nullptr) << "too soon";
    advance(1.5);
    ASSERT_NE(web().find(kSettingsCall), nullptr);
    // The page's answer is outside input: it goes back as plain JSON, never as script.
    ASSERT_TRUE(web().answer(kSettingsCall, nlohmann::json{{"tool", "rect"}, {"color", "</script>\u2028"}}));

    EXPECT_EQ(web().reloads, 1);
    EXPECT_TRUE(logs.contains(kReleased));
    EXPECT_EQ(script("window.__MW_HISTORY = "), "window.__MW_HISTORY = [{\"shot\":\"A@1x\",\"strokes\":[]}];");
    EXPECT_EQ(script("window.__MW_KEPT = "),
              "window.__MW_KEPT = {\"color\":\"</script>\\u2028\",\"tool\":\"rect\"};");
    EXPECT_EQ(web().scriptsAtReload.size(), 2u);

    // Once is enough: the fresh page has had no showing to give back.
    advance(60);
    EXPECT_EQ(web().reloads, 1);
}

TEST_F(PageReleaseTest, UsedOnlyForAScreenshot_ReleasedAfterItToo)
{
    // A page fresh from a release, then a screenshot's note and nothing else.
    showThenHide();
    advance(21);
    ASSERT_TRUE(web().answer(kSettingsCall, nlohmann::json(nullptr)));
    ASSERT_EQ(web().reloads, 1);
    pageReady();

    app->showHeld(image(64, 64), defaultScreen(), "screenshot", 1.0, nlohmann::json::object());
    runMain();
    ASSERT_TRUE(web().answer("MW.openNote("));
    runMain();
    ASSERT_TRUE(panel().visible);
    app->hide();
    while (web().answer("MW.close()")) {}
    runMain();
    advance(21);
    ASSERT_TRUE(web().answer(kSettingsCall, nlohmann::json(nullptr)));
    EXPECT_EQ(web().reloads, 2);
}

TEST_F(PageReleaseTest, ActionsWhileTheFreshPageLoads_WaitForItsReady)
{
    showThenHide();
    advance(21);
    ASSERT_TRUE(web().answer(kSettingsCall, nlohmann::json(nullptr)));
    ASSERT_EQ(web().reloads, 1);
    EXPECT_EQ(script("window.__MW_KEPT"), "") << "no settings, none passed on";

    app->handleURL("glimmerdock://draw");
    runMain();
    EXPECT_FALSE(app->isShown) << "the page is not there yet";
    pageReady();
    EXPECT_TRUE(app->isShown);
}

TEST_F(PageReleaseTest, UsedOrBusyBeforeTheTimer_NotReleasedThen)
{
    struct Case {
        const char* what;
        std::function<void(AppDelegate&)> during;
        int reloadsAfter21s;
    };
    const Case cases[] = {
        {"shown again", [](AppDelegate& a) { a.show(); }, 0},
        {"a screenshot being taken", [](AppDelegate& a) { a.takingScreenshot = true; }, 0},
        {"a copy in flight", [](AppDelegate& a) { a.pendingCopy = "copy"; }, 0},
        {"left alone", [](AppDelegate&) {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshController();
        showThenHide();
        advance(5);
        c.during(*app);
        advance(16);
        web().answer(kSettingsCall, nlohmann::json(nullptr));
        EXPECT_EQ(web().reloads, c.reloadsAfter21s);
    }
}

TEST_F(PageReleaseTest, BusyWhenTheTimerFires_ReleasedOnceIdle)
{
    showThenHide();
    app->takingScreenshot = true;
    advance(21);
    EXPECT_EQ(web().find(kSettingsCall), nullptr);
    app->takingScreenshot = false;
    advance(21);
    ASSERT_TRUE(web().answer(kSettingsCall, nlohmann::json(nullptr)));
    EXPECT_EQ(web().reloads, 1);
}

TEST_F(PageReleaseTest, ShownWhileTheSettingsAreAsked_KeepsThePage)
{
    showThenHide();
    advance(21);
    ASSERT_NE(web().find(kSettingsCall), nullptr);
    app->show();
    ASSERT_TRUE(web().answer(kSettingsCall, nlohmann::json{{"tool", "pen"}}));
    EXPECT_EQ(web().reloads, 0);
    EXPECT_FALSE(logs.contains(kReleased));
}

// Left unused, the page's process is ended; the next action starts it with the settings it had
// and runs once it is ready.
TEST_F(PageReleaseTest, UnusedForMinutes_EndedAndStartedAgainByTheNextAction)
{
    advance(299);
    EXPECT_EQ(web().find(kSettingsCall), nullptr) << "too soon";
    advance(1.5);
    ASSERT_TRUE(web().answer(kSettingsCall, nlohmann::json{{"tool", "rect"}, {"color", 5}}));
    EXPECT_EQ(web().ends, 1);
    EXPECT_EQ(web().reloads, 0);
    EXPECT_TRUE(logs.contains(kAsleep));
    advance(600);
    EXPECT_EQ(web().ends, 1) << "ended once, and nothing started it";

    post({{"type", "history"}, {"json", "[]"}, {"shots", nlohmann::json::array()}});
    app->handleURL("glimmerdock://draw");
    runMain();
    EXPECT_EQ(web().reloads, 1);
    EXPECT_EQ(script("window.__MW_KEPT = "), "window.__MW_KEPT = {\"color\":5,\"tool\":\"rect\"};");
    EXPECT_FALSE(app->isShown) << "the page is not there yet";
    app->handleURL("glimmerdock://draw");  // a second action waits too, and starts nothing more
    runMain();
    EXPECT_EQ(web().reloads, 1);
    pageReady();
    EXPECT_FALSE(app->isShown) << "the two toggles, in order: shown, then hidden";
    EXPECT_EQ(web().countCalls("MW.show("), 1u);
}

// A screenshot asked for while the page is asleep is of the screen at that moment; only its
// note waits for the page.
TEST_F(PageReleaseTest, ScreenshotWhileAsleep_CapturedAtOnceTheNoteOnceThePageIsReady)
{
    advance(301);
    ASSERT_TRUE(web().answer(kSettingsCall, nlohmann::json(nullptr)));
    ASSERT_EQ(web().ends, 1);

    app->handleURL("glimmerdock://capture");
    runMain();
    ASSERT_EQ(fake.capture.requests.size(), 1u) << "the capture waited for the page";
    EXPECT_EQ(web().reloads, 1);
    fake.capture.complete(image(1920, 1080));
    runMain();
    EXPECT_FALSE(app->noteOpen) << "a note opened before its page was there";
    EXPECT_EQ(web().countCalls("MW.openNote("), 0u);
    pageReady();
    runMain();
    EXPECT_EQ(web().countCalls("MW.openNote("), 1u);
    EXPECT_EQ(fake.capture.requests.size(), 0u) << "captured twice";
}

// A low-memory warning puts a hidden, idle page to sleep at once, with what it last showed
// still in hand; a page in use keeps what it holds.
TEST_F(PageReleaseTest, LowMemoryWarning_HiddenIdlePageEndedAtOnce)
{
    struct Case {
        const char* what;
        std::function<void()> before;
        int ends;
    };
    const Case cases[] = {
        {"hidden a moment ago", [this] { showThenHide(); }, 1},
        {"never shown", [] {}, 1},
        {"shown", [this] {
             app->show();
             while (web().answer("MW.show(")) {}
             runMain();
         }, 0},
        {"a screenshot being taken", [this] { app->takingScreenshot = true; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshController();
        logs.clear();
        c.before();
        fake.memory.warn(50);
        runMain();
        web().answer(kSettingsCall, nlohmann::json{{"tool", "arrow"}});
        EXPECT_EQ(web().ends, c.ends);
        EXPECT_EQ(logs.contains("Glimmerdock: the system is low on memory (level 50); the hidden overlay page was "
                                "ended to give back its memory"),
                  c.ends == 1);
        // Asleep already: a second warning has nothing more to give.
        fake.memory.warn(100);
        runMain();
        EXPECT_EQ(web().find(kSettingsCall), nullptr);
        EXPECT_EQ(web().ends, c.ends);
    }
    // Woken, the page has the settings it had.
    app.reset();
    freshController();
    fake.memory.warn(255);
    ASSERT_TRUE(web().answer(kSettingsCall, nlohmann::json{{"tool", "arrow"}}));
    app->handleURL("glimmerdock://draw");
    runMain();
    EXPECT_EQ(script("window.__MW_KEPT = "), "window.__MW_KEPT = {\"tool\":\"arrow\"};");
}

// The same after a release: the fresh page, shown again within the minutes, stays.
TEST_F(PageReleaseTest, FreshPageAfterARelease_EndedOnlyIfUnusedForMinutes)
{
    for (bool showAgain : {true, false}) {
        SCOPED_TRACE(showAgain ? "shown again" : "left alone");
        freshController();
        showThenHide();
        advance(21);
        ASSERT_TRUE(web().answer(kSettingsCall, nlohmann::json(nullptr)));
        pageReady();
        advance(280);
        if (showAgain) showThenHide();
        advance(30);
        while (web().answer(kSettingsCall, nlohmann::json(nullptr))) {}
        EXPECT_EQ(web().ends, showAgain ? 0 : 1);
    }
}

TEST_F(PageReleaseTest, BusyOrShownWhileAsleepIsDecided_KeepsThePage)
{
    advance(200);
    app->takingScreenshot = true;
    advance(101);
    EXPECT_EQ(web().find(kSettingsCall), nullptr) << "asked while a screenshot is taken";
    app->takingScreenshot = false;
    advance(301);
    ASSERT_NE(web().find(kSettingsCall), nullptr);
    app->show();
    ASSERT_TRUE(web().answer(kSettingsCall, nlohmann::json(nullptr)));
    EXPECT_EQ(web().ends, 0);
    EXPECT_FALSE(logs.contains(kAsleep));
}

// An update waits for what waits on the page, but a page asleep has nothing waiting.
TEST_F(PageReleaseTest, UpdateWhileAsleep_InstalledWithoutWakingThePage)
{
    advance(301);
    ASSERT_TRUE(web().answer(kSettingsCall, nlohmann::json(nullptr)));
    ASSERT_EQ(web().ends, 1);
    bool installed = false;
    app->updaterWillInstallOnQuit("2.0", [&] { installed = true; });
    runMain();
    EXPECT_TRUE(installed);
    EXPECT_EQ(web().reloads, 0);
}

TEST_F(PageReleaseTest, ProcessEndsWhileShown_HiddenAndLoadedAgainUntilItKeepsEnding)
{
    app->show();
    while (web().answer("MW.show(")) {}
    runMain();
    ASSERT_TRUE(panel().visible);
    web().loadedPath.clear();

    web().processEnded("it crashed");
    EXPECT_FALSE(app->isShown);
    while (web().answer("MW.close()", std::nullopt, std::string("the web process was terminated"))) {}
    runMain();
    EXPECT_FALSE(panel().visible) << "the panel of a dead page does not hold the screen";
    EXPECT_EQ(web().loadedPath, overlayPagePath());
    EXPECT_TRUE(app->waitingForOverlay.has_value());
    pageReady();

    // A page that ends again and again is left alone, and what needs it waits.
    for (int i = 0; i < 3; ++i) web().processEnded("it crashed");
    web().loadedPath.clear();
    web().processEnded("it crashed");
    EXPECT_TRUE(web().loadedPath.empty());
    EXPECT_TRUE(logs.contains("Glimmerdock: the overlay page's web process keeps ending; it is not started again"));
    app->handleURL("glimmerdock://draw");
    runMain();
    EXPECT_FALSE(app->isShown);
}

}  // namespace
}  // namespace gd::test
