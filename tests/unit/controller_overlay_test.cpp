// Showing, hiding and toggling the overlay, the gate that holds actions until the page is
// ready, and the choice of screen.

#include "fakes/ControllerHarness.h"

#include <regex>
#include <set>

namespace gd::test {
namespace {

constexpr uint32_t kSignature = 0x4D4B5752;  // "MKWR"

class OverlayTest : public ControllerHarness {
protected:
    // The page answers MW.show at once, as a loaded page does.
    void answerShow() { while (web().answer("MW.show(")) {} }
    void answerClose() { while (web().answer("MW.close()")) {} }

    void showNow()
    {
        app->show();
        answerShow();
        runMain();
    }
    void hideNow()
    {
        app->hide();
        answerClose();
        runMain();
    }
};

TEST_F(OverlayTest, Show_PlacesPanelNamesStillAndComesFrontAfterPageScript)
{
    makeController();
    pageReady();
    app->show();

    EXPECT_TRUE(app->isShown);
    EXPECT_EQ(panel().frame(), defaultScreen().frame);
    EXPECT_FALSE(panel().ignoresMouse);
    EXPECT_TRUE(std::regex_match(app->sessionShot, std::regex("^[0-9A-F-]{36}@1x$"))) << app->sessionShot;
    EXPECT_EQ(app->shownShot, app->sessionShot);
    ASSERT_NE(web().find("MW.show("), nullptr);
    EXPECT_EQ(web().find("MW.show(")->script, "window.MW && MW.show('" + app->sessionShot + "')");
    // Not on screen until the page has begun the showing.
    EXPECT_FALSE(panel().visible);

    ASSERT_TRUE(web().answer("MW.show(", std::nullopt, std::string("page threw")));
    EXPECT_TRUE(panel().visible);
    EXPECT_TRUE(panel().key);
    EXPECT_EQ(panel().firstResponderCount, 1);
    EXPECT_TRUE(logs.contains("Glimmerdock: shown (key window: true)"));
}

TEST_F(OverlayTest, Show_PanelRefusingKeyLogsFalse)
{
    makeController();
    pageReady();
    panel().grantsKey = false;
    showNow();
    EXPECT_TRUE(logs.contains("Glimmerdock: shown (key window: false)"));
}

TEST_F(OverlayTest, Show_HideBeforePageAnswersKeepsPanelOff)
{
    makeController();
    pageReady();
    app->show();
    app->hide();
    answerShow();
    EXPECT_EQ(panel().orderFrontCount, 0);
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: shown"));
}

TEST_F(OverlayTest, ShowWhileShownAndHideWhileHidden_DoNothing)
{
    makeController();
    pageReady();
    const size_t timers = queue.pendingCount();
    app->hide();
    EXPECT_EQ(web().calls.size(), 0u);
    EXPECT_EQ(queue.pendingCount(), timers);

    showNow();
    std::string shot = app->sessionShot;
    int64_t generation = app->showCount;
    app->show();
    EXPECT_EQ(web().calls.size(), 0u);
    EXPECT_EQ(app->sessionShot, shot);
    EXPECT_EQ(app->showCount, generation);
}

TEST_F(OverlayTest, Hide_PageAnswersFirst)
{
    makeController();
    pageReady();
    showNow();
    app->window->isEditingText = true;
    app->hide();

    EXPECT_FALSE(app->isShown);
    EXPECT_FALSE(app->window->isEditingText);
    EXPECT_TRUE(panel().ignoresMouse);
    const FakeWebView::Call* close = web().find("MW.close()");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->script, "if (window.MW) await MW.close(); return true;");
    ASSERT_TRUE(close->arguments.has_value());
    EXPECT_TRUE(panel().visible) << "the panel stays until the page has closed";

    int64_t before = app->showCount;
    ASSERT_TRUE(web().answer("MW.close()"));
    EXPECT_FALSE(panel().visible);
    EXPECT_EQ(app->showCount, before + 1);
    EXPECT_TRUE(app->sessionShot.empty());
    EXPECT_EQ(logs.count("Glimmerdock: hidden"), 1u);

    // The safety net finds the panel gone.
    advance(0.5);
    EXPECT_EQ(logs.count("Glimmerdock: hidden"), 1u);
    EXPECT_EQ(panel().orderOutCount, 1);
}

TEST_F(OverlayTest, Hide_SafetyNetHidesForSilentPage)
{
    makeController();
    pageReady();
    showNow();
    app->hide();
    advance(0.49);
    EXPECT_TRUE(panel().visible);
    EXPECT_FALSE(logs.contains("Glimmerdock: hidden"));
    advance(0.01);
    EXPECT_FALSE(panel().visible);
    EXPECT_EQ(logs.count("Glimmerdock: hidden"), 1u);

    // A late answer finds nothing left to do.
    ASSERT_TRUE(web().answer("MW.close()"));
    EXPECT_EQ(logs.count("Glimmerdock: hidden"), 1u);
    EXPECT_EQ(panel().orderOutCount, 1);
}

TEST_F(OverlayTest, HideThenShowWithinHalfSecond_PanelStaysAndStateIsFresh)
{
    makeController();
    pageReady();
    showNow();
    std::string firstShot = app->sessionShot;
    app->hide();
    advance(0.2);
    app->show();
    std::string secondShot = app->sessionShot;
    answerClose();
    advance(0.5);
    answerShow();
    runMain();

    EXPECT_TRUE(panel().visible);
    EXPECT_EQ(panel().orderOutCount, 0);
    EXPECT_FALSE(logs.contains("Glimmerdock: hidden"));
    EXPECT_TRUE(app->isShown);
    EXPECT_NE(secondShot, firstShot);
    EXPECT_FALSE(secondShot.empty());
}

// On X11 the background capture of a show that comes while the page is still closing takes
// the panel, still up, off the screen to read what lies under it; the page's close resolves
// only after all of it.
TEST_F(OverlayTest, ShowWhileClosing_PanelHeldByCaptureEndsUpKey)
{
    makeController();
    pageReady();
    fake.capture.takesWindowsOff = true;
    showNow();
    fake.capture.complete(image(8, 8));
    runMain();
    ASSERT_TRUE(panel().key);

    logs.clear();
    app->hide();
    advance(0.2);
    app->show();
    ASSERT_TRUE(panel().offScreen) << "the fixture should hold the panel off the screen";
    answerShow();
    runMain();
    fake.capture.complete(image(8, 8, 1));
    runMain();
    answerClose();
    advance(0.5);

    EXPECT_TRUE(panel().visible);
    EXPECT_TRUE(panel().key);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: shown (key window: true)"});
    EXPECT_GE(panel().firstResponderCount, 2);
}

// The capture's hold ends after a hide: the panel is not brought back for a showing that is over.
TEST_F(OverlayTest, ShowWhileClosing_HiddenBeforeCaptureLetsGoStaysHidden)
{
    makeController();
    pageReady();
    fake.capture.takesWindowsOff = true;
    showNow();
    fake.capture.complete(image(8, 8));
    runMain();

    app->hide();
    app->show();
    answerShow();
    runMain();
    app->hide();
    logs.clear();
    const int orderedFront = panel().orderFrontCount;
    fake.capture.complete(image(8, 8, 1));
    answerClose();
    runMain();

    EXPECT_EQ(panel().orderFrontCount, orderedFront);
    EXPECT_FALSE(panel().visible);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: hidden"});
}

TEST_F(OverlayTest, ResignKey_HidesShownOverlayOnly)
{
    makeController();
    app->applicationDidFinishLaunching();  // connects the resign-key handler
    pageReady();
    ASSERT_TRUE(panel().resignHandler);
    showNow();
    panel().resignKey();
    EXPECT_FALSE(app->isShown);
    answerClose();
    EXPECT_EQ(logs.count("Glimmerdock: hidden"), 1u);

    // The resign-key that follows hide's own orderOut changes nothing.
    panel().resignKey();
    EXPECT_EQ(web().calls.size(), 0u);
}

// The four cases of the toggle rule.
TEST_F(OverlayTest, Toggle_HiddenShows)
{
    makeController();
    pageReady();
    app->toggle();
    EXPECT_TRUE(app->isShown);
    EXPECT_NE(web().find("MW.show("), nullptr);
}

TEST_F(OverlayTest, Toggle_ShownHides)
{
    makeController();
    pageReady();
    showNow();
    app->toggle();
    EXPECT_FALSE(app->isShown);
    EXPECT_NE(web().find("MW.close()"), nullptr);
}

TEST_F(OverlayTest, Toggle_CaptureOnlyWithEditPathHides)
{
    makeController();
    pageReady();
    app->isShown = true;
    app->captureOnly = true;
    app->editPath = libraryFolder + "/a.png";
    panel().visible = true;
    app->toggle();
    EXPECT_FALSE(app->isShown);
    EXPECT_FALSE(app->captureOnly);
    EXPECT_FALSE(app->editPath);
    EXPECT_NE(web().find("MW.close()"), nullptr);
}

TEST_F(OverlayTest, Toggle_CaptureOnlyWithoutEditPathTurnsCaptureIntoDrawing)
{
    makeController();
    pageReady();
    app->isShown = true;
    app->captureOnly = true;
    app->captureScale = 2;
    app->snapshot = image(8, 8);
    app->shown = app->snapshot;
    panel().visible = true;
    app->toggle();
    runMain();
    EXPECT_TRUE(app->isShown) << "a screenshot held for its note becomes a drawing, not hidden";
    EXPECT_FALSE(app->captureOnly);
    EXPECT_EQ(web().find("MW.close()"), nullptr);
    EXPECT_TRUE(std::regex_match(app->sessionShot, std::regex("^[0-9A-F-]{36}@2x$"))) << app->sessionShot;
}

TEST_F(OverlayTest, Gate_ActionsBeforeReadyRunInOrderThenAtOnce)
{
    makeController();
    std::vector<int> ran;
    app->whenOverlayReady([&](AppDelegate&) { ran.push_back(1); });
    app->whenOverlayReady([&](AppDelegate& a) {
        ran.push_back(2);
        // An action passing the gate while the queue runs goes straight through.
        a.whenOverlayReady([&](AppDelegate&) { ran.push_back(3); });
    });
    app->whenOverlayReady([&](AppDelegate&) { ran.push_back(4); });
    EXPECT_TRUE(ran.empty());

    pageReady();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(app->waitingForOverlay.has_value());

    app->whenOverlayReady([&](AppDelegate&) { ran.push_back(5); });
    EXPECT_EQ(ran.back(), 5);
    pageReady();  // a second "ready" runs nothing again
    EXPECT_EQ(ran.size(), 5u);
}

TEST_F(OverlayTest, Gate_TwoHotKeyPressesBeforeReadyShowThenHide)
{
    makeController();
    app->registerHotKeys();
    fake.hotKeys.press(kSignature, 1);
    fake.hotKeys.press(kSignature, 1);
    runMain();
    EXPECT_FALSE(app->isShown);
    EXPECT_EQ(web().calls.size(), 0u);

    pageReady();
    // First toggle showed, second hid: both scripts were sent, in that order.
    ASSERT_EQ(web().calls.size(), 2u);
    EXPECT_NE(web().calls[0].script.find("MW.show("), std::string::npos);
    EXPECT_NE(web().calls[1].script.find("MW.close()"), std::string::npos);
    EXPECT_FALSE(app->isShown);
    answerShow();
    answerClose();
    runMain();
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: shown"));
}

TEST_F(OverlayTest, MissingPage_ActionsStayQueued)
{
    setOverlayPagePresent(false);
    makeController();
    EXPECT_TRUE(logs.contains("Glimmerdock: overlay.html missing from bundle"));
    EXPECT_TRUE(web().loadedPath.empty());
    app->registerHotKeys();
    fake.hotKeys.press(kSignature, 1);
    advance(60);
    EXPECT_FALSE(app->isShown);
    ASSERT_TRUE(app->waitingForOverlay.has_value());
    EXPECT_EQ(app->waitingForOverlay->size(), 1u);
}

// Two monitors side by side: TEST-1 (0,0)-(1920,1080) primary, HDMI-1 (1920,0)-(3840,1080) at scale 2.
// The X11 backend answers "the screen the user is on" with this rule for the pointer.
TEST_F(OverlayTest, ScreenContaining_SeamsBelongToOneScreen)
{
    const std::vector<Screen> screens = {defaultScreen(), Screen{"HDMI-1", Rect{{1920, 0}, {1920, 1080}}, 2.0}};
    struct Case {
        Point mouse;
        const char* expected;  // empty: no screen holds it
    };
    const Case cases[] = {
        {{0, 540}, "TEST-1"},       // left edge: inclusive
        {{1919.5, 540}, "TEST-1"},
        {{1920, 540}, "HDMI-1"},    // the seam belongs to the right monitor
        {{3839.9, 1}, "HDMI-1"},
        {{100, 1080}, "TEST-1"},    // top edge inclusive
        {{100, 0}, ""},             // bottom edge exclusive: no monitor holds it
        {{3840, 540}, ""},          // right edge exclusive
        {{-5, -5}, ""},
    };
    for (const Case& c : cases) {
        std::optional<Screen> screen = screenContaining(screens, c.mouse);
        EXPECT_EQ(screen ? screen->displayID : "", c.expected) << c.mouse.x << "," << c.mouse.y;
    }
}

// Whatever the platform names (the pointer's screen on X11, the compositor's focused output on
// Wayland) wins; without an answer the main screen does.
TEST_F(OverlayTest, ScreenUnderMouse_ThePlatformsAnswerElseTheMainScreen)
{
    Screen left = defaultScreen();
    Screen right{"HDMI-1", Rect{{1920, 0}, {1920, 1080}}, 2.0};
    fake.screens.list = {left, right};
    createController();

    fake.screens.userOn = right;
    EXPECT_EQ(app->screenUnderMouse(), right);
    fake.screens.userOn.reset();
    EXPECT_EQ(app->screenUnderMouse(), left);
    fake.screens.list.clear();
    EXPECT_FALSE(app->screenUnderMouse().has_value());
}

// The compositor chose the second output: the panel goes there, and that output is captured
// at its own scale.
TEST_F(OverlayTest, Show_OnTheChosenScreenCoversItAndCapturesIt)
{
    Screen right{"HDMI-1", Rect{{1920, 200}, {1280, 720}}, 2.0};
    fake.screens.list = {defaultScreen(), right};
    fake.screens.userOn = right;
    makeController();
    pageReady();
    app->show();
    EXPECT_EQ(panel().frame(), right.frame);
    EXPECT_EQ(panel().placedOn, right);
    EXPECT_EQ(app->sessionShot.substr(36), "@2x");
    ASSERT_EQ(fake.capture.requests.size(), 1u);
    EXPECT_EQ(fake.capture.requests[0].displayID, "HDMI-1");
    EXPECT_EQ(fake.capture.requests[0].width, 2560);
    EXPECT_EQ(fake.capture.requests[0].height, 1440);
}

TEST_F(OverlayTest, Show_NoScreenAtAllKeepsFrameAndSendsEmptyName)
{
    fake.screens.list.clear();
    makeController();
    pageReady();
    EXPECT_EQ(panel().frame(), Rect{});
    app->show();
    EXPECT_EQ(panel().setFrameCount, 0);
    EXPECT_TRUE(app->sessionShot.empty());
    ASSERT_NE(web().find("MW.show("), nullptr);
    EXPECT_EQ(web().find("MW.show(")->script, "window.MW && MW.show('')");
    EXPECT_TRUE(fake.capture.requests.empty());
}

TEST_F(OverlayTest, Show_WithoutAccessAsksOnlyUntilAsked)
{
    fake.capture.access = false;
    makeController();
    pageReady();
    showNow();
    EXPECT_TRUE(fake.capture.requests.empty());
    EXPECT_EQ(fake.capture.accessRequests, 1);
    EXPECT_TRUE(defaultsStore.boolForKey("askedScreenAccess"));
    hideNow();

    // Once asked, showing never asks again and never sends the user to the settings.
    showNow();
    EXPECT_EQ(fake.capture.accessRequests, 1);
    EXPECT_EQ(fake.capture.settingsOpened, 0);
    EXPECT_TRUE(app->isShown);
    EXPECT_TRUE(panel().visible);
}

TEST_F(OverlayTest, Show_UnsupportedCaptureNeitherCapturesNorAsks)
{
    fake.capture.supported = false;
    makeController();
    pageReady();
    showNow();
    EXPECT_TRUE(fake.capture.requests.empty());
    EXPECT_EQ(fake.capture.accessRequests, 0);
    EXPECT_TRUE(panel().visible);
}

TEST_F(OverlayTest, StillName_DigitFollowsScale)
{
    const std::pair<double, std::string> cases[] = {
        {1.0, "@1x"}, {1.5, "@1x"}, {2.0, "@2x"}, {2.5, "@2x"}, {3.0, "@3x"}, {0.5, "@1x"},
    };
    std::set<std::string> seen;
    for (const auto& [scale, suffix] : cases) {
        std::string name = AppDelegate::makeStillName(scale);
        EXPECT_TRUE(std::regex_match(name, std::regex("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}@[1-9]x$")))
            << name;
        EXPECT_EQ(name.substr(36), suffix) << scale;
        seen.insert(name.substr(0, 36));
    }
    EXPECT_EQ(seen.size(), std::size(cases)) << "every name is a fresh UUID";
}

TEST_F(OverlayTest, ControllerGone_LateCompletionsDoNothing)
{
    makeController();
    pageReady();
    app->show();
    auto call = std::move(web().calls.front());
    web().calls.clear();
    app->hide();
    auto close = std::move(web().calls.front());
    web().calls.clear();
    // The fixture's queue still holds the safety net; the panel dies with the controller, so
    // keep a handle on nothing of it.
    app.reset();
    call.completion(nlohmann::json(true), std::nullopt);
    close.completion(nlohmann::json(true), std::nullopt);
    advance(1);
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: shown"));
    EXPECT_FALSE(logs.contains("Glimmerdock: hidden"));
}

}  // namespace
}  // namespace gd::test
