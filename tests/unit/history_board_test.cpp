// Earlier stills shown under the drawing ("board" messages) and their late loads.

#include "fakes/ControllerHarness.h"

#include <chrono>
#include <functional>
#include <filesystem>
#include <thread>

namespace gd::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kA = "AAAAAAAA-0000-4000-8000-000000000001@1x";
const std::string kB = "BBBBBBBB-0000-4000-8000-000000000002@2x";

class BoardTest : public ControllerHarness {
protected:
    void SetUp() override
    {
        ControllerHarness::SetUp();
        makeController();
        pageReady();
        app->show();
        while (web().answer("MW.show(")) {}
        own = image(1920, 1080, 7);
        app->snapshot = own;
        app->shown = own;
        app->shownShot = app->sessionShot;
        app->isCapturing = false;
        app->updateFrozenView();
        runMain();
        logs.clear();
    }
    void board(std::optional<std::string> shot)
    {
        json body{{"type", "board"}};
        if (shot) body["shot"] = *shot;
        post(body);
    }
    // Stores a still as the history would have kept it (PNG bytes decode whatever the name).
    void storeStill(const std::string& name, int w, int h)
    {
        fs::create_directories(stillsFolder());
        Outcome written = images::writePNG(image(w, h, 3), stillsFolder() + "/" + name + ".heic");
        ASSERT_TRUE(written) << written.error();
    }
    // Waits for `n` load results to be posted without running any of them, so that they then
    // run in the order the loads finished.
    void waitForResults(size_t n)
    {
        for (int i = 0; i < 5000 && queue.dueCount() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(queue.dueCount(), n);
    }
    Image own;
};

TEST_F(BoardTest, OwnOrInvalidName_GoesBackAtOnce)
{
    const std::optional<std::string> shots[] = {
        std::nullopt,
        std::string(),  // the session's own name (set below)
        "aaaaaaaa-0000-4000-8000-000000000001@1x",  // lower case: no file is opened
        "AAAAAAAA-0000-4000-8000-000000000001@0x",
    };
    for (auto shot : shots) {
        if (shot && shot->empty()) shot = app->sessionShot;
        app->boardShot = kA;
        app->shown = image(10, 10);
        app->shownShot = kA;
        board(shot);
        EXPECT_EQ(queue.dueCount(), 0u) << "no load was started";
        EXPECT_FALSE(app->boardShot);
        EXPECT_TRUE(app->shown == own);
        EXPECT_EQ(app->shownShot, app->sessionShot);
        EXPECT_TRUE(frozen().contents == own);
    }
}

TEST_F(BoardTest, ValidName_ShownOnceLoadedAtItsOwnScale)
{
    storeStill(kB, 400, 300);
    board(kB);
    EXPECT_EQ(app->boardShot, kB);
    EXPECT_TRUE(app->shown == own) << "the image on show stays until the load is in hand";
    EXPECT_EQ(app->shownShot, app->sessionShot);
    runMainWaiting([&] { return app->shownShot == kB; });
    ASSERT_EQ(app->shownShot, kB);
    EXPECT_EQ(app->shown.width(), 400);
    EXPECT_TRUE(frozen().contents == app->shown);
    // Drawn at the scale of its own name (2), pinned to the top left of the 1080-point panel.
    EXPECT_EQ(frozen().frame(), (Rect{{0, 1080 - 150}, {200, 150}}));

    board(std::nullopt);
    EXPECT_TRUE(app->shown == own);
    EXPECT_FALSE(app->boardShot);
}

TEST_F(BoardTest, PrunedFile_PreviousImageStaysThenOwnStillReturns)
{
    storeStill(kA, 50, 50);
    board(kA);
    runMainWaiting([&] { return app->shownShot == kA; });
    ASSERT_EQ(app->shownShot, kA);
    Image boardImage = app->shown;

    board(kB);  // its file was pruned
    EXPECT_TRUE(app->shown == boardImage);
    EXPECT_EQ(app->boardShot, kB);
    runMainWaiting([&] { return !app->boardShot; });
    EXPECT_FALSE(app->boardShot);
    EXPECT_TRUE(app->shown == own);
    EXPECT_EQ(app->shownShot, app->sessionShot);
    EXPECT_TRUE(logs.lines().empty()) << "a missing board still is not logged";
}

// A still is read from our own stills folder only: not through a linked folder, not through a
// link in it, though each leads to a picture that would decode.
TEST_F(BoardTest, LinkedStill_NotReadAndOwnStillReturns)
{
    const std::string elsewhere = root + "/elsewhere";
    fs::create_directories(elsewhere);
    for (const std::string& name : {std::string("picture.png"), kA + ".heic"}) {
        Outcome written = images::writePNG(image(40, 30, 3), elsewhere + "/" + name);
        ASSERT_TRUE(written) << written.error();
    }
    const struct {
        const char* what;
        std::function<void()> arrange;
    } cases[] = {
        {"a linked stills folder",
         [&] {
             fs::create_directories(supportFolder());
             fs::create_directory_symlink(elsewhere, stillsFolder());
         }},
        {"a link in the stills folder",
         [&] {
             fs::create_directories(stillsFolder());
             fs::create_symlink(elsewhere + "/picture.png", stillsFolder() + "/" + kA + ".heic");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(stillsFolder());
        c.arrange();
        board(kA);
        runMainWaiting([&] { return !app->boardShot || app->shownShot == kA; });
        EXPECT_FALSE(app->boardShot);
        EXPECT_TRUE(app->shown == own);
        EXPECT_EQ(app->shownShot, app->sessionShot);
    }
}

TEST_F(BoardTest, NotAnImage_OwnStillReturns)
{
    fs::create_directories(stillsFolder());
    writeFile(stillsFolder() + "/" + kA + ".heic", "this is not an image");
    board(kA);
    runMainWaiting([&] { return !app->boardShot; });
    EXPECT_TRUE(app->shown == own);
}

// A then B: only B may end up on show, whichever load finishes last. A is much larger, so its
// load normally finishes after B's.
TEST_F(BoardTest, TwoChoices_OnlyLastIsShown)
{
    storeStill(kA, 3000, 3000);
    storeStill(kB, 20, 10);
    board(kA);
    board(kB);
    waitForResults(2);
    runMain();
    EXPECT_EQ(app->boardShot, kB);
    EXPECT_EQ(app->shownShot, kB);
    EXPECT_EQ(app->shown.width(), 20);
    EXPECT_TRUE(frozen().contents == app->shown);
}

TEST_F(BoardTest, HiddenWhileLoading_NothingShown)
{
    storeStill(kA, 30, 30);
    board(kA);
    waitForResults(1);
    app->hide();
    ASSERT_TRUE(web().answer("MW.close()"));
    runMain();
    EXPECT_FALSE(app->shown);
    EXPECT_TRUE(app->shownShot.empty());
    EXPECT_TRUE(frozen().isHidden());
}

TEST_F(BoardTest, SwitchOff_BoardBecomesShownButStaysHidden)
{
    storeStill(kA, 30, 30);
    post({{"type", "background"}});
    ASSERT_FALSE(app->showsSnapshot);
    board(kA);
    runMainWaiting([&] { return app->shownShot == kA; });
    EXPECT_EQ(app->shown.width(), 30);
    EXPECT_TRUE(frozen().isHidden());
    post({{"type", "background"}});
    EXPECT_FALSE(frozen().isHidden());
    EXPECT_TRUE(frozen().contents == app->shown);
}

TEST_F(BoardTest, CaptureArrivingUnderBoardShot_IsKeptForLater)
{
    storeStill(kA, 30, 30);
    // SetUp's show started the session's capture; it has not come back yet.
    app->snapshot = Image{};
    app->shown = Image{};
    ASSERT_EQ(fake.capture.requests.size(), 1u);
    board(kA);
    runMainWaiting([&] { return app->shownShot == kA; });
    ASSERT_EQ(app->shownShot, kA);

    Image capture = image(1920, 1080, 99);
    fake.capture.complete(capture);
    runMain();
    EXPECT_EQ(app->shownShot, kA) << "the board shot stays on show";
    EXPECT_EQ(app->shown.width(), 30);
    ASSERT_TRUE(app->snapshot);

    board(std::nullopt);
    EXPECT_TRUE(app->shown == app->snapshot);
    EXPECT_EQ(app->shown.width(), 1920);
}

TEST_F(BoardTest, Board_AbandonsCopyInFlight)
{
    app->pendingCopy = "in flight";
    board(std::nullopt);
    EXPECT_FALSE(app->pendingCopy);
}

}  // namespace
}  // namespace gd::test
