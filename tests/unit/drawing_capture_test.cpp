// The screenshot command while drawing: its gate, the page's export and its failures, the
// choice of background (the still on show or a fresh capture), and the switch from a held
// screenshot to a drawing board.

#include "fakes/ControllerHarness.h"
#include "fakes/TestEncoding.h"

#include <regex>

namespace gd::test {
namespace {

using nlohmann::json;

// An image with transparent ink everywhere but one opaque red pixel at (0, 0).
Image inkImage(int w, int h)
{
    // Zero bytes make each pixel fully transparent. The writes below need at least one pixel, so w
    // and h must not be zero.
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 0);
    px[0] = 255;
    px[3] = 255;
    return images::fromPixels(w, h, PixelFormat::RGBA8, px.data());
}

std::string pngBase64(const Image& img)
{
    auto png = images::encodePNG(img);
    EXPECT_TRUE(png) << "the PNG encoder must work for this test";
    // An encoding failure has already been recorded, and the empty fallback keeps the test from
    // reading an optional without a value.
    return base64(png.value_or(std::vector<uint8_t>{}));
}

// Stops at a ready page with nothing shown, because some tests start from a drawing session and
// others from a held screenshot.
class DrawingTest : public ControllerHarness {
protected:
    void SetUp() override
    {
        ControllerHarness::SetUp();
        makeController();
        pageReady();
    }

    // A drawing session on the default screen; `still` is its background capture, or none
    // when the test wants the capture to stay in flight.
    void showDrawing(std::optional<Image> still)
    {
        // The capture request is outstanding after the queue has run. Without a still it stays
        // that way, which is the state the gate tests need.
        app->show();
        runMain();
        panel().onScreen = defaultScreen();
        if (still) {
            fake.capture.complete(*still);
            runMain();
        }
    }
    // The default size equals the default screen's pixels, so ink and background cover each other
    // exactly.
    std::string drawingURL(int w = 1920, int h = 1080) { return "data:image/png;base64," + pngBase64(inkImage(w, h)); }
    size_t drawingNotes() { return web().countCalls("MW.openNote"); }
};

TEST_F(DrawingTest, CaptureDrawing_GateRefusesWithAlert)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    // Both cases leave the background undecided: either a chosen history still has not replaced
    // the shown one, or the session's own has not arrived.
    const Case cases[] = {
        {"board shot still loading",
         [this] {
             showDrawing(image(1920, 1080));
             app->boardShot = "0A1B2C3D-0000-4000-8000-00000000ABCD@1x";  // chosen, not yet shown
         }},
        {"background capture not arrived", [this] { showDrawing(std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const int beeps = fake.desktop.beeps;
        // A refused command must not use up a note number, so the value is compared after the
        // call.
        const int64_t id = app->noteID;
        logs.clear();
        app->capture();
        EXPECT_EQ(fake.desktop.beeps, beeps + 1);
        EXPECT_FALSE(app->noteOpen);
        EXPECT_EQ(app->noteID, id);
        EXPECT_EQ(drawingNotes(), 0u);
        EXPECT_TRUE(logs.lines().empty());
        // Ends the session completely before the next case: the page's close is answered, and
        // captures still in flight are completed with empty images so that none reaches the
        // following showing.
        app->hide();
        web().answer("MW.close");
        runMain();
        while (!fake.capture.requests.empty()) fake.capture.complete(Image());
        runMain();
    }
}

TEST_F(DrawingTest, CaptureDrawing_WorksOnceStillArrives)
{
    showDrawing(std::nullopt);
    app->capture();
    EXPECT_EQ(fake.desktop.beeps, 1);
    fake.capture.complete(image(1920, 1080));
    runMain();
    app->capture();
    // The count stays at 1, so the beep belongs to the first, refused attempt and the second one
    // passed the gate.
    EXPECT_EQ(fake.desktop.beeps, 1);
    EXPECT_TRUE(app->noteOpen);
    const FakeWebView::Call* call = web().find("MW.openNote");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ((*call->arguments)["kind"], "drawing");
    EXPECT_EQ((*call->arguments)["shot"], app->sessionShot);
}

TEST_F(DrawingTest, CaptureDrawing_BackgroundOffSkipsGateAndCapturesAfresh)
{
    showDrawing(std::nullopt);  // the showing's still is still in flight
    // With the background switched off the session's still is not going to be used, so the gate
    // has no reason to wait for it.
    app->showsSnapshot = false;
    app->capture();
    EXPECT_EQ(fake.desktop.beeps, 0);
    ASSERT_TRUE(app->noteOpen);
    fake.capture.complete(image(1920, 1080));  // the showing's own still
    runMain();
    // The showing's own request must be out of the way, so that the one found below can only be
    // the fresh capture.
    ASSERT_TRUE(fake.capture.requests.empty());

    ASSERT_TRUE(web().answer("MW.openNote", drawingURL()));
    runMain();
    // The fresh capture of the screen behind the panel is asked for only now.
    ASSERT_EQ(fake.capture.requests.size(), 1u);
    EXPECT_EQ(fake.capture.requests[0].width, 1920);
    // The ink alone does not make a result. Nothing is pending until the background has arrived as
    // well.
    EXPECT_FALSE(app->pending);
    Image behind = image(1920, 1080, 99);
    fake.capture.complete(behind);
    runMain();
    ASSERT_TRUE(app->pending);
    EXPECT_EQ(app->pending->kind, "drawing");
    EXPECT_EQ(app->pending->image.width(), 1920);
    EXPECT_EQ(app->pending->image.height(), 1080);
    // No ink away from (0, 0): the fresh capture shows through.
    auto result = images::rgbaPixels(app->pending->image);
    auto expected = images::rgbaPixels(behind);
    ASSERT_EQ(result.size(), expected.size());
    // Pixel (700, 500) starts at byte (500 * 1920 + 700) * 4 = 3842800. The size check above makes
    // the same index valid in both buffers.
    const size_t at = (size_t(500) * 1920 + 700) * 4;
    EXPECT_EQ(std::vector<uint8_t>(result.begin() + at, result.begin() + at + 4),
              std::vector<uint8_t>(expected.begin() + at, expected.begin() + at + 4));
}

TEST_F(DrawingTest, CaptureDrawing_NoBackgroundWithoutAccessOrScreen)
{
    struct Case {
        const char* what;
        bool access;
        bool screens;
    };
    const Case cases[] = {{"no access", false, true}, {"no screen", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        showDrawing(image(1920, 1080));
        // Switching the still off forces the choice of a fresh capture, which each case then makes
        // impossible.
        app->showsSnapshot = false;
        fake.capture.access = c.access;
        if (!c.screens) {
            // Both the panel's screen and the screen list are emptied, so there is no display left
            // to capture.
            panel().onScreen.reset();
            fake.screens.list.clear();
        }
        app->capture();
        // The ink is deliberately smaller than the screen: with no background the result must take
        // its 40 pixel width from the ink.
        ASSERT_TRUE(web().answer("MW.openNote", drawingURL(40, 30)));
        runMain();
        EXPECT_TRUE(fake.capture.requests.empty());
        ASSERT_TRUE(app->pending);
        EXPECT_EQ(app->pending->image.width(), 40);
        // Without a background the canvas stays transparent where there is no ink.
        auto px = images::rgbaPixels(app->pending->image);
        ASSERT_FALSE(px.empty());
        // Reads the alpha byte of pixel (10, 10), well away from the single red one at (0, 0).
        EXPECT_EQ(px[(size_t(10) * 40 + 10) * 4 + 3], 0);
        app->hide();
        web().answer("MW.close");
        runMain();
        // Access and screens are put back, because the next case's showing needs a working
        // capture.
        fake.capture.access = true;
        fake.screens.list = {defaultScreen()};
    }
}

TEST_F(DrawingTest, Export_BadAnswerAlertsLogsAndEndsNote)
{
    const std::string good = pngBase64(inkImage(8, 8));
    struct Case {
        const char* what;
        json answer;
    };
    // Decoding is strict: one space, one line break or missing padding spoils the whole answer.
    // The line break falls after 8 characters, between two groups of four, so the break itself is
    // the only thing wrong with that text.
    const Case cases[] = {
        {"no comma", json(good)},
        {"line break in the base64", json("data:image/png;base64," + good.substr(0, 8) + "\n" + good.substr(8))},
        {"space in the base64", json("data:image/png;base64, " + good)},
        {"base64 of something that is not an image", json("data:image/png;base64," + base64({'h', 'e', 'l', 'l', 'o', '!'}))},
        {"base64 without its padding", json("data:,aGVsbG8")},
        {"empty after the comma", json("data:image/png;base64,")},
        {"not a string", json({{"png", good}})},
        {"no value", json(nullptr)},
    };
    // One showing serves the whole table. A bad export ends the note but not the session, so the
    // next case can simply capture again.
    showDrawing(image(1920, 1080));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        const int beeps = fake.desktop.beeps;
        app->capture();
        ASSERT_TRUE(app->noteOpen);
        ASSERT_TRUE(web().answer("MW.openNote", c.answer));
        runMain();
        EXPECT_EQ(fake.desktop.beeps, beeps + 1);
        EXPECT_EQ(logs.count("Glimmerdock: could not export the drawing"), 1u);
        EXPECT_FALSE(app->noteOpen);
        EXPECT_FALSE(app->pending);
        EXPECT_TRUE(app->isShown);
    }
}

TEST_F(DrawingTest, Export_AnyMediaTypeBeforeTheCommaIsAccepted)
{
    showDrawing(image(1920, 1080));
    app->capture();
    // What stands before the comma is not checked, so even a text type is accepted as long as the
    // data after it decodes to an image.
    ASSERT_TRUE(web().answer("MW.openNote", "data:text/plain;charset=utf-8;base64," + pngBase64(inkImage(1920, 1080))));
    runMain();
    ASSERT_TRUE(app->pending);
    EXPECT_EQ(fake.desktop.beeps, 0);
}

TEST_F(DrawingTest, CaptureDrawing_CancelWhileFreshCaptureInFlightDropsIt)
{
    showDrawing(image(1920, 1080));
    app->showsSnapshot = false;
    app->capture();
    ASSERT_TRUE(web().answer("MW.openNote", drawingURL()));
    runMain();
    ASSERT_EQ(fake.capture.requests.size(), 1u);
    // The cancel falls between the arrival of the ink and that of the background, when there is no
    // finished picture to discard yet.
    app->noteFinished({{"type", "note"}, {"action", "cancel"}});
    fake.capture.complete(image(1920, 1080));
    runMain();
    // The late background must neither build a picture nor reopen the note, while the drawing
    // session itself goes on.
    EXPECT_FALSE(app->pending);
    EXPECT_FALSE(app->noteOpen);
    EXPECT_TRUE(app->isShown);
}

TEST_F(DrawingTest, CaptureDrawing_SaveQueuedBeforeCompositeIsTakenUp)
{
    showDrawing(image(1920, 1080));
    app->showsSnapshot = false;
    app->capture();
    ASSERT_TRUE(web().answer("MW.openNote", drawingURL()));
    runMain();
    // There is no picture to save yet, so the payload is kept in queuedNote and the note stays
    // open until the background arrives.
    app->noteFinished({{"type", "note"}, {"action", "save"}, {"note", "queued"}});
    EXPECT_TRUE(app->queuedNote);
    EXPECT_TRUE(app->noteOpen);
    fake.capture.complete(image(1920, 1080));
    runMain();
    // saveNote ran with the queued payload: the note is over, the drawing session is not.
    EXPECT_FALSE(app->noteOpen);
    EXPECT_FALSE(app->queuedNote);
    // Empty because the finished picture went straight into the queued save, not because
    // compositing failed.
    EXPECT_FALSE(app->pending);
    EXPECT_TRUE(app->isShown);
}

TEST_F(DrawingTest, DrawOnCapture_NamesStillFromCaptureScale)
{
    struct Case {
        double scale;
        const char* suffix;
    };
    // The suffix holds the whole part of the scale. The fraction is dropped, not rounded, so 1.5
    // gives @1x and not @2x.
    const Case cases[] = {{1.0, "@1x"}, {1.5, "@1x"}, {2.0, "@2x"}, {3.0, "@3x"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        Screen s = defaultScreen();
        s.backingScaleFactor = c.scale;
        // The picture is held in pixels, points times scale: at 1.5 it is 2880 x 1620.
        Image held = image(int(1920 * c.scale), int(1080 * c.scale));
        app->showHeld(held, s, "screenshot", c.scale, json::object());
        const int64_t id = app->noteID;
        // Forgets the scripts sent for the screenshot's note, so that the single call expected
        // below is the one that opens the board.
        web().calls.clear();
        app->toggle();  // the overlay hot key while a screenshot is noted
        EXPECT_FALSE(app->captureOnly);
        EXPECT_TRUE(app->isShown);
        EXPECT_FALSE(app->noteOpen);
        // The number moves on so that a late answer to the screenshot's note no longer matches.
        // The next test relies on this.
        EXPECT_GT(app->noteID, id);
        // The name is 36 characters of upper-case hex digits and hyphens, followed by the scale
        // suffix.
        EXPECT_TRUE(std::regex_match(app->sessionShot, std::regex("^[0-9A-F-]{36}" + std::string(c.suffix) + "$")))
            << app->sessionShot;
        EXPECT_EQ(app->shownShot, app->sessionShot);
        EXPECT_TRUE(app->shown == held) << "the screenshot stays on show as the session's still";
        ASSERT_EQ(web().calls.size(), 1u);
        EXPECT_EQ(web().calls[0].script, "window.MW && MW.show('" + app->sessionShot + "')");
        app->hide();
        web().answer("MW.close");
        runMain();
    }
}

TEST_F(DrawingTest, DrawOnCapture_LateNoteAnswerOfScreenshotIsIgnored)
{
    app->capture();
    fake.capture.complete(image(1920, 1080));
    runMain();
    // The switch to drawing happens before the page has answered the screenshot's openNote, which
    // leaves that answer to arrive late.
    app->drawOnCapture();
    const int fronts = panel().orderFrontCount;
    web().answer("MW.openNote");
    runMain();
    EXPECT_FALSE(app->pending);
    // An accepted answer could bring the panel forward again, so the count is compared as well as
    // the pending picture.
    EXPECT_EQ(panel().orderFrontCount, fronts);
}

TEST_F(DrawingTest, DrawOnCapture_OutsideCaptureOnlyDoesNothing)
{
    showDrawing(image(1920, 1080));
    const std::string name = app->sessionShot;
    const int64_t id = app->noteID;
    // Cleared so that any script sent by the refused call would be seen. The session name and note
    // number must stay as they were too.
    web().calls.clear();
    app->drawOnCapture();
    EXPECT_EQ(app->sessionShot, name);
    EXPECT_EQ(app->noteID, id);
    EXPECT_TRUE(web().calls.empty());
}

TEST_F(DrawingTest, CaptureDrawing_AfterDrawOnCaptureUsesTheScreenshot)
{
    Image shot = image(1920, 1080, 21);
    app->capture();
    fake.capture.complete(shot);
    runMain();
    web().answer("MW.openNote");
    runMain();
    // Turns the held screenshot into the still of a drawing session, so the gate finds a
    // background already in place.
    app->toggle();
    // The panel is on a known screen, so a fresh capture would have a target. Its absence below
    // then shows that the held picture was chosen.
    panel().onScreen = defaultScreen();
    app->capture();
    ASSERT_TRUE(app->noteOpen);
    ASSERT_TRUE(web().answer("MW.openNote", drawingURL()));
    runMain();
    EXPECT_TRUE(fake.capture.requests.empty()) << "the held screenshot is the background";
    ASSERT_TRUE(app->pending);
    auto result = images::rgbaPixels(app->pending->image);
    auto expected = images::rgbaPixels(shot);
    ASSERT_EQ(result.size(), expected.size());
    // Pixel (1000, 300) starts at byte (300 * 1920 + 1000) * 4 = 2308000. The ink is transparent
    // there, so the bytes must be those of the screenshot.
    const size_t at = (size_t(300) * 1920 + 1000) * 4;
    EXPECT_EQ(std::vector<uint8_t>(result.begin() + at, result.begin() + at + 4),
              std::vector<uint8_t>(expected.begin() + at, expected.begin() + at + 4));
}

}  // namespace
}  // namespace gd::test
