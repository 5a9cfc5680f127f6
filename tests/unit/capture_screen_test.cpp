// The screenshot command, the one capture pipeline and the background still of a showing,
// against the fake capture service: every completion is delivered when the test says so.

#include "fakes/ControllerHarness.h"
#include "library/Library.h"

#include <filesystem>

#include <thread>

namespace gd::test {
namespace {

// Drives a controller through taking screenshots and background stills while the test itself holds
// the capture service, the page and the main queue. A typical test starts a request through the
// controller and answers it with fake.capture.complete(), which takes the oldest waiting request
// off the list. It then calls runMain(), because an answer reaches the controller's state only
// when the main queue runs. Page replies follow the same pattern, web().answer() and then
// runMain(). Checks placed between these steps see the in-between states, and answers can be held
// back until the controller has moved on.
class CaptureTest : public ControllerHarness {
protected:
    void SetUp() override
    {
        // The base fixture goes first because the controller is built on its fakes. The page is
        // reported ready last, so a test starts in the Hidden state with a page that can already
        // be asked for a note.
        ControllerHarness::SetUp();
        makeController();
        pageReady();
    }

    // Hidden → Capturing → Noting a capture, with the page answering the note at once.
    Image screenshotUpToNote()
    {
        Image shot = image(1920, 1080, 7);
        app->capture();
        fake.capture.complete(shot);
        runMain();
        EXPECT_TRUE(web().answer("MW.openNote"));
        runMain();
        return shot;
    }

    // The flags that tell the controller's states apart, compared as one value so that a change in
    // a flag the test did not have in mind fails as well. Initialisers are positional: {F, F, F,
    // T} means a screenshot is in flight and nothing is shown.
    struct Flags {
        bool isShown, captureOnly, noteOpen, takingScreenshot;
        bool operator==(const Flags&) const = default;
    };
    Flags flags() const { return {app->isShown, app->captureOnly, app->noteOpen, app->takingScreenshot}; }
};

constexpr bool T = true, F = false;

// Walks one screenshot from key press to cancelled note. The flags are checked after each
// hand-over, so a state entered too early fails as surely as one never entered.
TEST_F(CaptureTest, Capture_WalksHiddenCapturingNotingHidden)
{
    EXPECT_EQ(flags(), (Flags{F, F, F, F}));  // Hidden

    app->capture();
    EXPECT_EQ(flags(), (Flags{F, F, F, T}));  // Capturing
    ASSERT_EQ(fake.capture.requests.size(), 1u);
    EXPECT_EQ(fake.capture.requests[0].displayID, "TEST-1");
    EXPECT_EQ(fake.capture.requests[0].width, 1920);
    EXPECT_EQ(fake.capture.requests[0].height, 1080);

    Image shot = image(1920, 1080, 3);
    // The service has answered but the queue has not run, so the controller must still count as
    // capturing. The flag falls only with runMain() below.
    fake.capture.complete(shot);
    EXPECT_TRUE(app->takingScreenshot) << "the image must wait for the main queue";
    runMain();
    EXPECT_EQ(flags(), (Flags{T, T, T, F}));  // Noting a capture
    EXPECT_TRUE(frozen().contents == shot);
    EXPECT_FALSE(frozen().hidden);
    EXPECT_EQ(app->captureScale, 1.0);

    // The dialog is asked for; the panel waits for it before coming forward.
    const FakeWebView::Call* call = web().find("MW.openNote");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->script, "return MW.openNote(kind, suggestions, prefill, shot);");
    EXPECT_EQ((*call->arguments)["kind"], "screenshot");
    EXPECT_EQ((*call->arguments)["prefill"], nlohmann::json::object());
    EXPECT_FALSE(panel().visible);
    EXPECT_FALSE(app->pending);

    // The page's reply is what makes the held image pending and brings the panel forward. Until
    // then the note is open in the flags while the panel stays invisible.
    ASSERT_TRUE(web().answer("MW.openNote"));
    runMain();
    EXPECT_TRUE(panel().visible);
    EXPECT_TRUE(panel().key);
    EXPECT_GE(panel().firstResponderCount, 1);
    ASSERT_TRUE(app->pending);
    EXPECT_EQ(app->pending->kind, "screenshot");
    EXPECT_TRUE(app->pending->image == shot);

    // Cancelling the note ends capture-only mode.
    app->noteFinished({{"type", "note"}, {"action", "cancel"}});
    // The panel and the log line are checked after the hide has been run to its end. Because the
    // showing existed only for the capture, cancelling leads back to Hidden and not to an open
    // overlay.
    finishHide();
    EXPECT_EQ(flags(), (Flags{F, F, F, F}));
    EXPECT_FALSE(panel().visible);
    EXPECT_TRUE(logs.contains("Glimmerdock: hidden"));
}

// A screenshot asked for while another piece of work is open must be ignored without a trace: no
// request, no log line, no call to the page and no changed flag.
TEST_F(CaptureTest, Capture_RefusedWhileBusy)
{
    struct Case {
        const char* what;
        std::function<void(AppDelegate&)> arrange;
    };
    const Case cases[] = {
        {"note open", [](AppDelegate& a) { a.beginNote(); }},
        {"copy pending", [](AppDelegate& a) { a.pendingCopy = "0A1B2C3D-0000-4000-8000-00000000ABCD"; }},
        {"screenshot in flight", [](AppDelegate& a) { a.takingScreenshot = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one controller, so each starts by clearing what the earlier ones set.
        // Without this a later case could be refused for an earlier case's reason and prove
        // nothing.
        app->endNote();
        app->pendingCopy.reset();
        app->takingScreenshot = false;
        c.arrange(*app);
        // Taken after the arrangement, since that may set flags itself. In the last case it holds
        // takingScreenshot as true, and the refused capture must leave it so.
        const Flags before = flags();
        logs.clear();

        app->capture();
        runMain();
        EXPECT_TRUE(fake.capture.requests.empty());
        EXPECT_EQ(flags(), before);
        EXPECT_TRUE(logs.lines().empty());
        EXPECT_TRUE(web().calls.empty());
    }
}

// With no screen to capture, the command has to return before it raises takingScreenshot. A flag
// left up here would block later screenshots, since no answer would come to clear it.
TEST_F(CaptureTest, Capture_NoScreenDoesNothing)
{
    fake.screens.list.clear();
    app->capture();
    runMain();
    EXPECT_TRUE(fake.capture.requests.empty());
    EXPECT_FALSE(app->takingScreenshot);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(CaptureTest, Capture_UnsupportedBackendOnlyLogs)
{
    fake.capture.supported = false;
    app->capture();
    runMain();
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: screenshots need macOS 14"});
    EXPECT_TRUE(fake.capture.requests.empty());
    EXPECT_FALSE(app->takingScreenshot);
    // Support is decided before permission: asking the user for access would be pointless on a
    // backend that cannot capture.
    EXPECT_EQ(fake.capture.accessRequests, 0);
    // The key does nothing visible, so a notice says why, once a run however often it is pressed.
    app->capture();
    runMain();
    ASSERT_EQ(fake.notifications.shown.size(), 1u);
    EXPECT_EQ(fake.notifications.shown[0].notice.summary, "Glimmerdock cannot take screenshots here");
    EXPECT_EQ(logs.lines().size(), 2u) << "each press still has its line";
}

// The desktop's question is asked once and remembered under askedScreenAccess. Three presses
// therefore make one access request and two openings of the settings, and none of them starts a
// capture or leaves the in-flight flag up.
TEST_F(CaptureTest, Capture_WithoutAccessPromptsOnceThenOpensSettings)
{
    fake.capture.access = false;
    app->capture();
    EXPECT_EQ(fake.capture.accessRequests, 1);
    EXPECT_EQ(fake.capture.settingsOpened, 0);
    EXPECT_TRUE(defaultsStore.boolForKey("askedScreenAccess"));

    app->capture();
    app->capture();
    EXPECT_EQ(fake.capture.accessRequests, 1);
    EXPECT_EQ(fake.capture.settingsOpened, 2);
    EXPECT_TRUE(fake.capture.requests.empty());
    EXPECT_FALSE(app->takingScreenshot);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(CaptureTest, RequestScreenAccess_HidesOverlayBeforeOpeningSettings)
{
    // Marked as already asked, so the call takes the settings branch and not the prompt.
    defaultsStore.setBool("askedScreenAccess", true);
    app->show();
    runMain();
    ASSERT_TRUE(app->isShown);
    app->requestScreenAccess();
    // Checked without running the queue: the overlay must be down by the time the call returns, or
    // it would lie over the settings just opened.
    EXPECT_FALSE(app->isShown);
    EXPECT_EQ(fake.capture.settingsOpened, 1);
    EXPECT_EQ(fake.capture.accessRequests, 0);
}

// The requested size is points times scale with the fraction cut off. 1366.5 × 1.5 is 2049.75 and
// gives 2049, where rounding would give 2050.
TEST_F(CaptureTest, CaptureScreen_PixelSizeIsTruncatedProduct)
{
    struct Case {
        double width, height, scale;
        int pixelWidth, pixelHeight;
    };
    const Case cases[] = {
        {1512, 982, 2, 3024, 1964},
        {1920, 1080, 1, 1920, 1080},
        {1366.5, 768.25, 1.5, 2049, 1152},  // 2049.75 and 1152.375
        {1280, 720, 1.75, 2240, 1260},
    };
    for (const Case& c : cases) {
        Screen s = defaultScreen();
        s.displayID = "DP-77";
        s.frame.size = {c.width, c.height};
        s.backingScaleFactor = c.scale;
        app->captureScreen(s, [](Image) {});
        ASSERT_EQ(fake.capture.requests.size(), 1u);
        EXPECT_EQ(fake.capture.requests[0].displayID, "DP-77");
        EXPECT_EQ(fake.capture.requests[0].width, c.pixelWidth) << c.width << " x " << c.scale;
        EXPECT_EQ(fake.capture.requests[0].height, c.pixelHeight) << c.height << " x " << c.scale;
        // Answering with a null image takes the request off the list, so the next case again finds
        // exactly one.
        fake.capture.complete(Image());
        runMain();
    }
}

// When no capture can be started, the caller still gets its answer: one call with a null image,
// made before captureScreen returns. A caller must therefore be ready for its callback to run
// inside the call.
TEST_F(CaptureTest, CaptureScreen_CannotStartAnswersNothingAtOnce)
{
    struct Case {
        const char* what;
        bool supported;
        std::string displayID;
    };
    const Case cases[] = {{"no output name", true, ""}, {"backend cannot capture", false, "DP-5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.capture.supported = c.supported;
        Screen s = defaultScreen();
        s.displayID = c.displayID;
        int calls = 0;
        bool gotImage = true;
        app->captureScreen(s, [&](Image image) {
            ++calls;
            gotImage = bool(image);
        });
        EXPECT_EQ(calls, 1) << "synchronously, before anything runs on the main queue";
        EXPECT_FALSE(gotImage);
        EXPECT_TRUE(fake.capture.requests.empty());
    }
}

// The service may answer on a thread of its own, yet the callback has to run on the main queue.
// The cases also show that image and error are independent: a partial read both delivers its image
// and logs its error, and an answer with neither is passed on as null without a line.
TEST_F(CaptureTest, CaptureScreen_AnswerFromAnotherThreadReachesMainQueue)
{
    struct Case {
        const char* what;
        bool image;
        std::optional<std::string> error;
        const char* line;  // expected log line, or null
    };
    const Case cases[] = {
        {"image", true, std::nullopt, nullptr},
        {"error only", false, "display vanished", "Glimmerdock: screen capture failed: display vanished"},
        {"image with error", true, "partial read", "Glimmerdock: screen capture failed: partial read"},
        {"nothing", false, std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        Image sent = c.image ? image(8, 8) : Image();
        int calls = 0;
        Image received;
        bool onMain = false;
        app->captureScreen(defaultScreen(), [&](Image img) {
            ++calls;
            received = img;
            onMain = queue.isMainThread();
        });
        std::thread service([&] { fake.capture.complete(sent, c.error); });
        // Joined before the count is checked, so the answer has certainly been given. Zero calls
        // then means it is waiting for the main queue, not that the thread was slow.
        service.join();
        EXPECT_EQ(calls, 0);
        runMain();
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(onMain);
        EXPECT_TRUE(received == sent);
        if (c.line)
            EXPECT_EQ(logs.lines(), std::vector<std::string>{c.line});
        else
            EXPECT_TRUE(logs.lines().empty());
    }
}

// A failure has to lower takingScreenshot too, otherwise one refused capture would make later
// presses count as busy.
TEST_F(CaptureTest, Capture_FailedCaptureClearsFlagAndShowsNothing)
{
    app->capture();
    fake.capture.complete(Image(), "denied");
    runMain();
    EXPECT_EQ(flags(), (Flags{F, F, F, F}));
    EXPECT_FALSE(web().find("MW.openNote"));
    EXPECT_TRUE(logs.contains("Glimmerdock: screen capture failed: denied"));
}

// The overlay wins over a screenshot still in flight. The late image clears the in-flight flag but
// opens no note and does not touch the showing.
TEST_F(CaptureTest, Capture_ScreenshotArrivingAfterOverlayShownIsDropped)
{
    app->capture();
    app->show();  // the overlay hot key, while the screenshot is in flight
    ASSERT_EQ(fake.capture.requests.size(), 2u);  // the screenshot, then the showing's still
    // Kept to prove that the dropped screenshot does not rename the showing's own still.
    const std::string session = app->sessionShot;

    // Answers the older of the two requests, which is the screenshot. The showing's still remains
    // unanswered to the end of the test.
    fake.capture.complete(image(1920, 1080, 1));
    runMain();
    EXPECT_FALSE(app->takingScreenshot);
    EXPECT_TRUE(app->isShown);
    EXPECT_FALSE(app->captureOnly);
    EXPECT_FALSE(app->noteOpen);
    EXPECT_FALSE(web().find("MW.openNote"));
    EXPECT_EQ(app->sessionShot, session);
    EXPECT_FALSE(app->shown) << "the showing's own still has not come yet";
}

// Show, hide and show again leaves two stills in flight. The first belongs to a showing that is
// over, so it may neither appear nor mark the second capture as finished.
TEST_F(CaptureTest, CaptureSnapshot_StaleResultIsDropped)
{
    app->show();
    runMain();
    ASSERT_EQ(fake.capture.requests.size(), 1u);
    app->hide();
    finishHide();
    app->show();
    runMain();
    ASSERT_EQ(fake.capture.requests.size(), 2u);
    ASSERT_TRUE(app->isCapturing);

    // Two different images, so the checks can tell which showing's still was taken.
    Image old = image(1920, 1080, 1), fresh = image(1920, 1080, 2);
    fake.capture.complete(old);
    runMain();
    EXPECT_FALSE(app->shown);
    EXPECT_FALSE(app->snapshot);
    EXPECT_TRUE(app->isCapturing) << "the new showing's capture is still in flight";

    fake.capture.complete(fresh);
    runMain();
    EXPECT_FALSE(app->isCapturing);
    EXPECT_TRUE(app->snapshot == fresh);
    EXPECT_TRUE(app->shown == fresh);
    EXPECT_EQ(app->shownShot, app->sessionShot);
    EXPECT_TRUE(frozen().contents == fresh);
}

// While a board shot is on view, an arriving still is stored in snapshot but not displayed. Both
// shown and shownShot must stay as they were, or the background would change under the board's
// drawing.
TEST_F(CaptureTest, CaptureSnapshot_WhileBoardShotShownKeepsFrozenView)
{
    app->show();
    runMain();
    app->boardShot = "0A1B2C3D-0000-4000-8000-00000000ABCD@1x";
    app->shownShot = *app->boardShot;
    Image still = image(1920, 1080, 9);
    fake.capture.complete(still);
    runMain();
    EXPECT_TRUE(app->snapshot == still);
    EXPECT_FALSE(app->shown);
    EXPECT_EQ(app->shownShot, *app->boardShot);
}

// A still that fails leaves the overlay without a background: the frozen view is emptied and
// hidden, and isCapturing is lowered.
TEST_F(CaptureTest, CaptureSnapshot_WithoutImageEmptiesFrozenView)
{
    app->show();
    runMain();
    fake.capture.complete(Image(), "monitor gone");
    runMain();
    EXPECT_FALSE(app->isCapturing);
    EXPECT_FALSE(app->snapshot);
    EXPECT_FALSE(app->shown);
    EXPECT_TRUE(frozen().hidden);
    EXPECT_FALSE(frozen().contents);
    EXPECT_TRUE(logs.contains("Glimmerdock: screen capture failed: monitor gone"));
    // The flag is free again, so the page's background switch can try once more.
    app->captureSnapshot(defaultScreen());
    // The failed request has left the list, so this one is the new attempt. Had isCapturing stayed
    // up, the list would be empty.
    EXPECT_EQ(fake.capture.requests.size(), 1u);
}

// show() has already started a still, so the direct call finds isCapturing set and adds no second
// request.
TEST_F(CaptureTest, CaptureSnapshot_SecondCallWhileInFlightIsIgnored)
{
    app->show();
    runMain();
    app->captureSnapshot(defaultScreen());
    EXPECT_EQ(fake.capture.requests.size(), 1u);
}

// The page's answer can come after the user has hidden the overlay. It must then neither make the
// image pending nor bring the panel forward again.
TEST_F(CaptureTest, ShowHeld_NoteAnsweredAfterHideChangesNothing)
{
    app->capture();
    fake.capture.complete(image(1920, 1080));
    runMain();
    app->hide();
    // Counted after the hide, so only the late answer could raise it.
    const int fronts = panel().orderFrontCount;
    web().answer("MW.openNote");
    runMain();
    EXPECT_FALSE(app->pending);
    EXPECT_EQ(panel().orderFrontCount, fronts);
    EXPECT_FALSE(app->isShown);
}

// A held image goes to the screen it was taken from, here one to the right of the first. At scale
// 2 its 2560 × 1600 pixels cover 1280 × 800 points, the whole panel. The panel's frame is in
// desktop coordinates, the frozen view's in the panel's own, hence (1920, 0) against (0, 0).
TEST_F(CaptureTest, ShowHeld_PlacesPanelOnScreenAtGivenScale)
{
    Screen second = defaultScreen();
    second.displayID = "TEST-2";
    second.frame = Rect{{1920, 0}, {1280, 800}};
    second.backingScaleFactor = 2;
    Image held = image(2560, 1600);
    app->showHeld(held, second, "screenshot", 2.0, nlohmann::json::object());
    EXPECT_EQ(panel().frame_, second.frame);
    EXPECT_EQ(app->captureScale, 2.0);
    EXPECT_TRUE(app->snapshot == held);
    EXPECT_TRUE(app->shown == held);
    EXPECT_TRUE(app->sessionShot.empty()) << "a held capture has no still name until it becomes a drawing";
    // Drawn at its size in points from the top-left corner of the panel.
    EXPECT_EQ(frozen().frame_, (Rect{{0, 0}, {1280, 800}}));
    EXPECT_FALSE(panel().ignoresMouse);
}

TEST_F(CaptureTest, Capture_SaveBeforePageAnsweredIsKeptAndWritten)
{
    // The page closed its dialog with "save" before its openNote promise settled; the save
    // is taken up once the image is held, and the overlay goes away.
    app->capture();
    // The image is held, but the page has not answered openNote, so there is no pending capture to
    // save yet. The save waits in queuedNote and the overlay stays up.
    fake.capture.complete(image(1920, 1080));
    runMain();
    app->noteFinished({{"type", "note"}, {"action", "save"}, {"note", "early"}});
    EXPECT_TRUE(app->queuedNote);
    EXPECT_TRUE(app->isShown);
    web().answer("MW.openNote");
    runMain();
    EXPECT_FALSE(app->noteOpen);
    EXPECT_FALSE(app->isShown);
    // Drained before the folder is read, so that the count does not depend on a write still under
    // way.
    Library::shared().drainForTesting();
    std::vector<std::string> written;
    for (const auto& f : std::filesystem::directory_iterator(libraryFolder))
        if (f.path().extension() == ".png") written.push_back(f.path().string());
    // Exactly one picture: the queued save is carried out once, when the page's answer arrives.
    ASSERT_EQ(written.size(), 1u);
    auto entry = Library::shared().entry(written[0]);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->note, "early");
}

}  // namespace
}  // namespace gd::test
