// Messages from the page: every shape the bridge must take or drop.

#include "fakes/ControllerHarness.h"

#include <filesystem>

namespace gd::test {
namespace {

using nlohmann::json;

// Posts JSON messages to the controller as the page would and checks the state, files and page
// scripts that result. SetUp leaves a controller whose page has not yet said it is ready, so tests
// that need the gate open call pageReady first, and those that need a showing then call showNow.
// History messages are written through a queue, so drainHistory has to run before files or the
// session still's flags are checked. Calls to the page stay pending in the fake web view until a
// test answers them, which is how hiding and the note flow are moved on step by step.
class BridgeTest : public ControllerHarness {
protected:
    void SetUp() override
    {
        ControllerHarness::SetUp();
        makeController();
    }
    // Shows the overlay as a page would see it: show answered, panel up.
    void showNow()
    {
        app->show();
        // Answers each pending show call until none is left, because the panel comes up only once
        // the page has replied.
        while (web().answer("MW.show(")) {}
        runMain();
    }
};

// The type must be a string that matches exactly, case included, and a history message also needs
// "json" as a string. pageReady is not called here, so a body wrongly taken as ready would clear
// waitingForOverlay.
TEST_F(BridgeTest, IllFormedBodies_AreDroppedSilently)
{
    const json bodies[] = {
        json("ready"),
        json::array({"ready"}),
        json(nullptr),
        json(42),
        json::object(),
        json{{"type", "READY"}},
        json{{"type", "Ready"}},
        json{{"type", 1}},
        json{{"type", nullptr}},
        json{{"type", json::array({"ready"})}},
        json{{"kind", "ready"}},
        json{{"type", "unknown"}},
        json{{"type", ""}},
        json{{"type", "history"}, {"shots", json::array({"a"})}},  // no "json": nothing at all
        json{{"type", "history"}, {"json", json::array()}},        // "json" not a string
        json{{"type", "history"}, {"json", 5}, {"shots", json::array()}},
    };
    for (const json& body : bodies) post(body);
    // Without the drain, a history write still in the queue would look the same as no write.
    drainHistory();
    EXPECT_TRUE(app->waitingForOverlay.has_value()) << "no body above is a ready message";
    EXPECT_FALSE(app->isShown);
    EXPECT_TRUE(web().calls.empty());
    EXPECT_FALSE(std::filesystem::exists(historyFile()));
    EXPECT_FALSE(std::filesystem::exists(supportFolder()));
    EXPECT_TRUE(logs.lines().empty());
}

// The first message runs the queued action and empties waitingForOverlay, so the second finds
// nothing to run. Extra keys do not matter.
TEST_F(BridgeTest, Ready_RunsQueueOnce)
{
    int runs = 0;
    app->whenOverlayReady([&](AppDelegate&) { ++runs; });
    post({{"type", "ready"}, {"extra", true}});
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(app->waitingForOverlay.has_value());
    post({{"type", "ready"}});
    EXPECT_EQ(runs, 1);
}

TEST_F(BridgeTest, Exit_Hides)
{
    pageReady();
    showNow();
    post({{"type", "exit"}});
    EXPECT_FALSE(app->isShown);
    // isShown falls at once, but the panel goes and the line is logged only when the page answers
    // the close script.
    ASSERT_TRUE(web().answer("MW.close()"));
    EXPECT_TRUE(logs.contains("Glimmerdock: hidden"));
}

// Only a JSON true sets the flag. A true row comes before the missing value, the string "true" and
// the number 1, so each of those must reset the flag, not just leave it alone.
TEST_F(BridgeTest, Editing_ValueOrFalse)
{
    const std::pair<json, bool> cases[] = {
        {json{{"type", "editing"}, {"value", true}}, true},
        {json{{"type", "editing"}}, false},
        {json{{"type", "editing"}, {"value", true}}, true},
        {json{{"type", "editing"}, {"value", "true"}}, false},
        {json{{"type", "editing"}, {"value", true}}, true},
        {json{{"type", "editing"}, {"value", 1}}, false},
        {json{{"type", "editing"}, {"value", false}}, false},
    };
    for (const auto& [body, expected] : cases) {
        post(body);
        EXPECT_EQ(app->window->isEditingText, expected) << body.dump();
    }
}

TEST_F(BridgeTest, History_WithoutShotsWritesFileAndKeepsStillUnwanted)
{
    pageReady();
    showNow();
    // With an image at hand, sessionShotSaved staying false comes from the message naming no
    // shots, not from having nothing to save.
    app->snapshot = image(16, 16);
    post({{"type", "history"}, {"json", "[]"}});
    drainHistory();
    EXPECT_EQ(readFile(historyFile()), "[]");
    EXPECT_FALSE(app->sessionShotWanted);
    EXPECT_FALSE(app->sessionShotSaved);
}

// One entry that is not a string voids the whole list: the 7 cancels the session name beside it,
// yet the "json" text is still written.
TEST_F(BridgeTest, History_ShotsNotAllStringsCountAsEmpty)
{
    pageReady();
    showNow();
    post({{"type", "history"}, {"json", "[1]"}, {"shots", json::array({app->sessionShot, 7})}});
    drainHistory();
    EXPECT_FALSE(app->sessionShotWanted);
    EXPECT_EQ(readFile(historyFile()), "[1]");
}

TEST_F(BridgeTest, History_NamingSessionMarksItWanted)
{
    pageReady();
    showNow();
    // The session name stands second, so a match on the first entry alone would not be enough.
    post({{"type", "history"}, {"json", "[2]"}, {"shots", json::array({"x", app->sessionShot})}});
    drainHistory();
    EXPECT_TRUE(app->sessionShotWanted);
    EXPECT_EQ(readFile(historyFile()), "[2]");
}

TEST_F(BridgeTest, History_EmptySessionNameWritesNoStill)
{
    pageReady();
    // No showing, so sessionShot is empty; a list holding "" matches it, but an empty name has
    // no file.
    app->snapshot = image(8, 8);
    post({{"type", "history"}, {"json", "[]"}, {"shots", json::array({""})}});
    drainHistory();
    EXPECT_FALSE(app->sessionShotSaved);
    EXPECT_FALSE(std::filesystem::exists(stillsFolder()));
}

TEST_F(BridgeTest, Board_WithoutOrWithBadShotGoesBackToOwnStill)
{
    pageReady();
    showNow();
    Image own = image(20, 10);
    const json bodies[] = {
        json{{"type", "board"}},
        json{{"type", "board"}, {"shot", 3}},
        json{{"type", "board"}, {"shot", nullptr}},
    };
    for (const json& body : bodies) {
        // The state is built again for each body, since the first message already clears it and
        // later bodies would then pass without doing anything. The sizes differ, 20x10 against
        // 5x5, so shown equal to own proves the swap.
        app->snapshot = own;
        app->boardShot = "0A1B2C3D-0000-4000-8000-00000000ABCD@1x";
        app->shown = image(5, 5);
        app->shownShot = *app->boardShot;
        app->pendingCopy = "copy";
        post(body);
        EXPECT_FALSE(app->boardShot) << body.dump();
        EXPECT_TRUE(app->shown == own);
        EXPECT_EQ(app->shownShot, app->sessionShot);
        EXPECT_FALSE(app->pendingCopy);
    }
}

// The message is handled with no pageReady and no showing before it, so the switch does not wait
// behind the gate.
TEST_F(BridgeTest, Background_TogglesSwitch)
{
    app->shown = image(4, 4);
    post({{"type", "background"}});
    EXPECT_FALSE(app->showsSnapshot);
}

TEST_F(BridgeTest, Note_ReachesNoteFlow)
{
    pageReady();
    app->registerHotKeys();
    fake.hotKeys.press(0x4D4B5752, 2);  // Alt-Shift-S with the overlay hidden: a screenshot
    // The press only posts to the main queue, so the capture request exists only after this run.
    runMain();
    ASSERT_EQ(fake.capture.requests.size(), 1u);
    fake.capture.complete(image(1920, 1080));
    runMain();
    ASSERT_TRUE(web().answer("MW.openNote("));
    runMain();
    // Both flags must hold before the cancel, or the checks after it would prove nothing.
    ASSERT_TRUE(app->noteOpen);
    ASSERT_TRUE(app->captureOnly);

    post({{"type", "note"}, {"action", "cancel"}});
    runMain();
    EXPECT_FALSE(app->noteOpen);
    EXPECT_FALSE(app->isShown) << "a cancelled screenshot note hides the overlay";
}

}  // namespace
}  // namespace gd::test
