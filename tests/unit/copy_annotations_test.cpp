// Ctrl-Shift-C against the fake page and clipboard: every refusal, the page's reply checked
// for shape, the real compositing off the main thread, and cancellation by hide or the board.

#include "fakes/ControllerHarness.h"
#include "fakes/TestEncoding.h"

#include <chrono>
#include <thread>

namespace gd::test {
namespace {

using nlohmann::json;

// Half-transparent blue ink: the still must show through it.
std::string inkBase64(int w, int h)
{
    // Four bytes per pixel. The casts make the multiplication run in size_t, not in int.
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        // The colour is not premultiplied: blue stays at 255 while alpha is 128. The blend
        // expected in the success test depends on that.
        px[i + 2] = 255;
        px[i + 3] = 128;
    }
    auto png = images::encodePNG(images::fromPixels(w, h, PixelFormat::RGBA8, px.data()));
    EXPECT_TRUE(png) << "the PNG encoder must work for this test";
    // A failed encode has been reported by the line above. Falling back to empty bytes avoids
    // reading an empty optional, and a fatal ASSERT is not possible in a function that returns a
    // value.
    return base64(png.value_or(std::vector<uint8_t>{}));
}

// Brings the overlay into the one state where a copy is allowed: page ready, overlay shown, and
// the session's own still on show. Each test then breaks one of these conditions or answers the
// page's crop call.
class CopyTest : public ControllerHarness {
protected:
    void SetUp() override
    {
        ControllerHarness::SetUp();
        makeController();
        pageReady();
        // Showing and one run of the main queue lead to the capture request. Completing it and
        // running the queue again puts the still on show, so neither run can be dropped.
        app->show();
        runMain();
        fake.capture.complete(still);
        runMain();
        ASSERT_TRUE(app->shown);
    }

    // What the panel runs for Ctrl-Shift-C.
    void pressCopy() { app->window->copyAnnotations(); }
    // The crop call is the first outward sign that a press was accepted, so a count of zero means
    // it was refused before the page was asked.
    size_t cropCalls() { return web().countCalls("MW.annotationCrop"); }

    // Waits for the compositing thread to post its result, then runs the main queue.
    void waitForCopy()
    {
        // An empty pendingCopy marks the end of a copy whether it succeeded or failed, so the same
        // wait serves both outcomes.
        runMainWaiting([&] { return !app->pendingCopy; });
    }

    // Initialised with the fixture, before SetUp() hands it to the capture fake, and kept so that
    // tests can compare pasted pixels with it.
    Image still = image(1920, 1080, 11);
};

TEST_F(CopyTest, Copy_RefusedSilently)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    // In these states the key is ignored without a beep, unlike the missing or wrong still in the
    // next test.
    const Case cases[] = {
        {"overlay hidden", [this] { app->hide(); }},
        {"note open", [this] { app->beginNote(); }},
        {"capture-only mode", [this] { app->captureOnly = true; }},
        {"copy in flight", [this] { app->pendingCopy = "0A1B2C3D-0000-4000-8000-00000000ABCD"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        pressCopy();
        // The count is never reset, so it also shows that no earlier case got through.
        EXPECT_EQ(cropCalls(), 0u);
        EXPECT_EQ(fake.desktop.beeps, 0);
        // Back to a plain showing for the next case.
        app->endNote();
        app->captureOnly = false;
        app->pendingCopy.reset();
        if (!app->isShown) {
            // The hide has to be finished before the overlay is shown again, and the new showing
            // needs its own still before the next case can start.
            finishHide();
            app->show();
            runMain();
            fake.capture.complete(still);
            runMain();
        }
    }
}

TEST_F(CopyTest, Copy_NoStillOrWrongStillBeeps)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    // A copy needs an image, no history still waiting to load, and a shown name equal to the
    // session's. Each case breaks exactly one of the three.
    const Case cases[] = {
        {"no frozen image", [this] { app->shown = Image(); }},
        {"history still still loading",
         [this] { app->boardShot = "0A1B2C3D-0000-4000-8000-00000000ABCD@1x"; }},
        {"frozen image is not the session's", [this] { app->shownShot = "other"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Saved so that each case starts from the same valid still. Only the fields the cases
        // change are put back.
        const Image shown = app->shown;
        const std::string shownShot = app->shownShot;
        const int beeps = fake.desktop.beeps;
        c.arrange();
        pressCopy();
        EXPECT_EQ(fake.desktop.beeps, beeps + 1);
        EXPECT_EQ(cropCalls(), 0u);
        EXPECT_FALSE(app->pendingCopy);
        app->shown = shown;
        app->shownShot = shownShot;
        app->boardShot.reset();
    }
}

TEST_F(CopyTest, Copy_AsksPageForCropOfStill)
{
    pressCopy();
    const FakeWebView::Call* call = web().find("MW.annotationCrop");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->script, "return MW.annotationCrop(shot, width, height, scale);");
    const json& args = *call->arguments;
    EXPECT_EQ(args["shot"], app->sessionShot);
    EXPECT_EQ(args["width"], 1920);
    EXPECT_EQ(args["height"], 1080);
    // JSON numbers compare by value, so 1 equals 1.0 and the equality checks cannot tell the types
    // apart. The types are therefore checked separately.
    EXPECT_TRUE(args["width"].is_number_integer());
    EXPECT_TRUE(args["scale"].is_number_float());
    EXPECT_EQ(args["scale"], 1.0);
    EXPECT_TRUE(app->pendingCopy);
}

TEST_F(CopyTest, Copy_AgainWhileInFlightDoesNothing)
{
    pressCopy();
    // Comparing the identity shows that the later presses neither replace nor restart the copy
    // under way.
    const auto identity = app->pendingCopy;
    pressCopy();
    pressCopy();
    EXPECT_EQ(cropCalls(), 1u);
    EXPECT_EQ(fake.desktop.beeps, 0);
    EXPECT_EQ(app->pendingCopy, identity);
}

TEST_F(CopyTest, Copy_ReplyOfWrongShapeBeeps)
{
    const std::string ink = inkBase64(4, 4);
    struct Case {
        const char* what;
        std::optional<json> value;
        std::optional<std::string> error;
    };
    // x and y must be integers and png must be text, so 1.5 and "1" are both refused. An empty
    // value with an error is a call that failed, while a JSON null is a call that succeeded and
    // found nothing to copy.
    const Case cases[] = {
        {"the call failed", std::nullopt, "ReferenceError: MW is not defined"},
        {"nothing to copy", json(nullptr), std::nullopt},
        {"an array", json::array({1, 2, ink}), std::nullopt},
        {"x with a fraction", json{{"x", 1.5}, {"y", 2}, {"png", ink}}, std::nullopt},
        {"x as text", json{{"x", "1"}, {"y", 2}, {"png", ink}}, std::nullopt},
        {"y missing", json{{"x", 1}, {"png", ink}}, std::nullopt},
        {"png missing", json{{"x", 1}, {"y", 2}}, std::nullopt},
        {"png a number", json{{"x", 1}, {"y", 2}, {"png", 7}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int beeps = fake.desktop.beeps;
        pressCopy();
        ASSERT_TRUE(web().answer("MW.annotationCrop", c.value, c.error));
        // A malformed reply is turned down on the main queue, so no wait for the compositing
        // thread is needed here.
        runMain();
        EXPECT_EQ(fake.desktop.beeps, beeps + 1);
        EXPECT_FALSE(app->pendingCopy);
        EXPECT_EQ(fake.desktop.clipboardWrites, 0);
        EXPECT_TRUE(app->isShown);
    }
}

TEST_F(CopyTest, Copy_SuccessPutsOpaquePNGOnClipboardAndHides)
{
    pressCopy();
    ASSERT_TRUE(web().answer("MW.annotationCrop", json{{"x", 100}, {"y", 50}, {"png", inkBase64(30, 20)}}));
    waitForCopy();
    EXPECT_EQ(fake.desktop.beeps, 0);
    ASSERT_EQ(fake.desktop.clipboardWrites, 1);
    const auto& png = fake.desktop.clipboard;
    // Guards the slice of eight bytes below, which would run past the end of shorter data.
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 8),
              (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    Image pasted = images::decodeData(png.data(), png.size());
    ASSERT_TRUE(pasted);
    // The picture has the size of the ink rectangle, not of the 1920 x 1080 still.
    EXPECT_EQ(pasted.width(), 30);
    EXPECT_EQ(pasted.height(), 20);
    // The still shows through the half-transparent ink, and nothing is transparent.
    auto px = images::rgbaPixels(pasted);
    auto base = images::rgbaPixels(still);
    // Ink pixel (5, 5) lies over still pixel (100 + 5, 50 + 5) = (105, 55). Each index is (y *
    // width + x) * 4, so the pasted pixel starts at (5 * 30 + 5) * 4 = 620.
    const size_t stillAt = (size_t(50 + 5) * 1920 + 100 + 5) * 4, pastedAt = (size_t(5) * 30 + 5) * 4;
    EXPECT_EQ(px[pastedAt + 3], 255);
    // Alpha 128 of 255 is about one half, so red, absent from the ink, drops to half the still's
    // value and blue lands midway between the still and 255. The tolerance of 2 absorbs rounding.
    EXPECT_NEAR(px[pastedAt + 0], base[stillAt + 0] / 2, 2);
    EXPECT_NEAR(px[pastedAt + 2], (base[stillAt + 2] + 255) / 2, 2);
    EXPECT_FALSE(app->isShown);
}

TEST_F(CopyTest, Copy_InkRectangleMustLieInsideStill)
{
    struct Case {
        const char* what;
        int64_t x, y;
        bool copied;
    };
    // The far edges are inclusive limits: 1890 + 30 = 1920 still fits, and 1891 + 30 = 1921 is one
    // too many. Likewise 1060 + 20 = 1080 fits vertically.
    const Case cases[] = {
        {"touching the right and bottom edges", 1920 - 30, 1080 - 20, true},
        {"one pixel past the right edge", 1920 - 30 + 1, 0, false},
        {"one pixel past the bottom edge", 0, 1080 - 20 + 1, false},
        {"negative y", 0, -1, false},
    };
    const std::string ink = inkBase64(30, 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int beeps = fake.desktop.beeps, writes = fake.desktop.clipboardWrites;
        pressCopy();
        ASSERT_TRUE(web().answer("MW.annotationCrop", json{{"x", c.x}, {"y", c.y}, {"png", ink}}));
        waitForCopy();
        EXPECT_EQ(fake.desktop.clipboardWrites, writes + (c.copied ? 1 : 0));
        EXPECT_EQ(fake.desktop.beeps, beeps + (c.copied ? 0 : 1));
        EXPECT_EQ(app->isShown, !c.copied);
        // Only a successful copy hides the overlay, so only then is a new showing with its still
        // needed for the next case.
        if (!app->isShown) {
            finishHide();
            app->show();
            runMain();
            fake.capture.complete(still);
            runMain();
        }
    }
}

TEST_F(CopyTest, Copy_ClipboardRefusedBeepsAndStaysShown)
{
    // The refusal comes after compositing has succeeded. The copy must still count as failed: a
    // beep, and the overlay left open.
    fake.desktop.clipboardAccepts = false;
    pressCopy();
    ASSERT_TRUE(web().answer("MW.annotationCrop", json{{"x", 0}, {"y", 0}, {"png", inkBase64(10, 10)}}));
    waitForCopy();
    EXPECT_EQ(fake.desktop.beeps, 1);
    EXPECT_TRUE(app->isShown);
    EXPECT_FALSE(app->pendingCopy);
}

TEST_F(CopyTest, Copy_CancelledWhilePageAnswers)
{
    struct Case {
        const char* what;
        std::function<void()> cancel;
    };
    const Case cases[] = {
        {"hide", [this] { app->hide(); }},
        {"a history still chosen on the board",
         [this] { post(json{{"type", "board"}, {"shot", "0A1B2C3D-0000-4000-8000-00000000ABCD@1x"}}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pressCopy();
        c.cancel();
        // Cancelling clears the pending copy at once, without waiting for the page.
        EXPECT_FALSE(app->pendingCopy);
        // The page's call is still outstanding and gets a valid reply, so silence afterwards is
        // due to the cancellation and not to a bad answer.
        ASSERT_TRUE(web().answer("MW.annotationCrop", json{{"x", 0}, {"y", 0}, {"png", inkBase64(10, 10)}}));
        runMain();
        EXPECT_EQ(fake.desktop.beeps, 0);
        EXPECT_EQ(fake.desktop.clipboardWrites, 0);
        if (!app->isShown) {
            finishHide();
            app->show();
            runMain();
            fake.capture.complete(still);
            runMain();
        }
    }
}

TEST_F(CopyTest, Copy_CancelledWhileCompositing)
{
    pressCopy();
    // Taken before the reply, so that the two later additions are counted from here whatever was
    // already queued.
    const size_t before = queue.pendingCount();
    ASSERT_TRUE(web().answer("MW.annotationCrop", json{{"x", 0}, {"y", 0}, {"png", inkBase64(200, 200)}}));
    // The compositing thread cannot reach the controller before the main queue runs, so the
    // hide lands first whatever the thread's speed.
    app->hide();
    // hide() adds its safety net; the compositing thread adds its result.
    for (int i = 0; i < 5000 && queue.pendingCount() < before + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Without this check the zero counts below would also hold if the result had simply not
    // arrived yet. The loop above gives up after 5000 sleeps of at least one millisecond each.
    ASSERT_GE(queue.pendingCount(), before + 2) << "the compositing result never came back";
    runMain();
    EXPECT_EQ(fake.desktop.beeps, 0);
    EXPECT_EQ(fake.desktop.clipboardWrites, 0);
}

}  // namespace
}  // namespace gd::test
