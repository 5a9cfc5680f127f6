// The note dialog's round trip against the fake page, with the real library writing into the
// fixture's temporary folder, so that what a save leaves behind is read back from disk.

#include "fakes/ControllerHarness.h"
#include "fakes/TestEncoding.h"
#include "library/Library.h"

#include <algorithm>
#include <filesystem>

namespace gd::test {
namespace {

using nlohmann::json;

// Drives the controller's note dialog from end to end: a fake capture delivers the picture, the
// page's MW.openNote call is answered by hand, and noteFinished plays the message the page sends
// on save or cancel. A screenshot or drawing waits in app->pending between the answer and that
// message, so a test that needs it completes the capture, runs the main queue, answers, and runs
// the main queue again. Saves go to the real shared library on its own queue, which has to be
// drained before files or entries are read. The crop cases further down run on the same fixture
// with a table of parameters.
class NoteFlowTest : public ControllerHarness {
protected:
    void SetUp() override
    {
        ControllerHarness::SetUp();
        makeController();
        pageReady();
    }
    void TearDown() override
    {
        // The library instance is shared by all tests, so work still queued is run out here;
        // otherwise a save from this test could land while the base fixture is being torn down or
        // in the middle of the next test.
        Library::shared().drainForTesting();
        ControllerHarness::TearDown();
    }

    // A screenshot held for its note, with the page's dialog open (pending is set).
    void openScreenshotNote()
    {
        app->capture();
        // CropTest builds image(64, 48, 5) again to compare pixels with what was saved or copied,
        // so these three arguments have to change together with its own.
        fake.capture.complete(image(64, 48, 5));
        runMain();
        ASSERT_TRUE(web().answer("MW.openNote"));
        runMain();
        ASSERT_TRUE(app->pending);
    }

    // A drawing session whose still has arrived, with the drawing note asked for.
    void openDrawingNote()
    {
        app->show();
        runMain();
        fake.capture.complete(image(1920, 1080, 2));
        runMain();
        // With a session on show, capture() asks for the note of the drawing instead of taking a
        // new still, and does so at once, with no runMain in between. The call is left unanswered,
        // so each test decides when the drawing's image arrives, or whether it does.
        app->capture();
        ASSERT_TRUE(web().find("MW.openNote"));
        ASSERT_TRUE(app->noteOpen);
    }

    // Builds what the page returns from MW.openNote for a drawing: the picture as a PNG in a data
    // URL. The default size is that of the still in openDrawingNote. If the encoder fails, the
    // expectation records it and an empty body is sent, so the missing value is never
    // dereferenced.
    std::string drawingURL(int w = 1920, int h = 1080)
    {
        auto png = images::encodePNG(image(w, h, 40));
        EXPECT_TRUE(png) << "the PNG encoder must work for this test";
        return "data:image/png;base64," + base64(png.value_or(std::vector<uint8_t>{}));
    }

    // Every image file of the library, relative to it, after the library queue has run.
    std::vector<std::string> libraryImages()
    {
        // noteFinished returns before the file is sure to be on disk, so the queue has to run
        // before the walk. Tests also call this just to be certain that a save has gone through.
        Library::shared().drainForTesting();
        std::vector<std::string> files;
        // With an error code, a missing library folder gives an end iterator instead of an
        // exception, so a test that saved nothing simply sees an empty list.
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(libraryFolder, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file() && it->path().extension() == ".png")
                files.push_back(std::filesystem::relative(it->path(), libraryFolder).string());
        // Directory order is unspecified, and SaveNote_PayloadValuesOfWrongTypeFallBack passes
        // these lists to std::set_difference, which needs both of them sorted.
        std::sort(files.begin(), files.end());
        return files;
    }
    std::optional<Library::Entry> entryOf(const std::string& relative)
    {
        return Library::shared().entry(libraryFolder + "/" + relative);
    }
};

// A message from a dialog that is not open must leave the session alone: the note's id stays,
// nothing is queued for a later image, the overlay remains up and no file is written. Both actions
// are tried because they take different paths once a note is open.
TEST_F(NoteFlowTest, NoteFinished_WhileClosedChangesNothing)
{
    app->show();
    runMain();
    const int64_t id = app->noteID;
    for (const char* action : {"save", "cancel"}) {
        app->noteFinished({{"type", "note"}, {"action", action}, {"note", "stray"}});
        EXPECT_EQ(app->noteID, id);
        EXPECT_FALSE(app->noteOpen);
        EXPECT_FALSE(app->queuedNote);
        EXPECT_TRUE(app->isShown);
    }
    EXPECT_TRUE(libraryImages().empty());
}

TEST_F(NoteFlowTest, OpenNote_PassesKindSuggestionsPrefillAndShot)
{
    app->show();
    runMain();
    const json prefill = {{"note", "n"}, {"folder", ""}, {"tags", json::array({"a"})}};
    app->openNote("edit", prefill, nullptr);
    const FakeWebView::Call* call = web().find("MW.openNote");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->script, "return MW.openNote(kind, suggestions, prefill, shot);");
    const json& args = *call->arguments;
    EXPECT_EQ(args["kind"], "edit");
    EXPECT_TRUE(args["suggestions"].is_object());
    EXPECT_EQ(args["prefill"], prefill);
    EXPECT_EQ(args["shot"], app->shownShot);
    // Without this, the comparison above would also hold between two empty names.
    EXPECT_FALSE(app->shownShot.empty());

    // With the background switched off, no still is under the drawing.
    app->showsSnapshot = false;
    // The first call is still unanswered, so the newest one is read from the back of the list.
    app->openNote("screenshot", json::object(), nullptr);
    EXPECT_TRUE(web().calls.back().arguments->at("shot").is_null());
}

TEST_F(NoteFlowTest, OpenNote_SuggestionsAreTheLibrarysAtThatMoment)
{
    openScreenshotNote();
    app->noteFinished({{"type", "note"}, {"action", "save"}, {"folder", "Work"}, {"tags", json::array({"ui"})}});
    finishHide();
    // Besides counting, this drains the library, so the folder and the tag of the first save are
    // known before the second note asks for suggestions.
    ASSERT_EQ(libraryImages().size(), 1u);
    app->capture();
    fake.capture.complete(image(64, 48));
    runMain();
    const FakeWebView::Call* call = web().find("MW.openNote");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ((*call->arguments)["suggestions"],
              (json{{"folders", json::array({"Work"})}, {"tags", json::array({"ui"})}}));
}

// Opening a second note makes the first one stale. Both page calls are still answered, but only
// the callback of the newer note runs, so first stays 0 and second ends at 1. If the older answer
// got through, its picture could be attached to the wrong note.
TEST_F(NoteFlowTest, OpenNote_SecondNoteDropsFirstAnswer)
{
    app->show();
    runMain();
    int first = 0, second = 0;
    app->openNote("screenshot", json::object(), [&](std::optional<json>) { ++first; });
    app->openNote("screenshot", json::object(), [&](std::optional<json>) { ++second; });
    ASSERT_TRUE(web().answer("MW.openNote"));
    ASSERT_TRUE(web().answer("MW.openNote"));
    runMain();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

// The page's failure comes in as the error text of the answer, with no value. In both halves it is
// logged and the note ends; whether the overlay goes depends on whether it was up only for the
// note or for a drawing session.
TEST_F(NoteFlowTest, OpenNote_FailureLogsEndsNoteAndHidesOnlyCaptureOnly)
{
    // A screenshot's overlay exists only for its note: it goes.
    app->capture();
    fake.capture.complete(image(64, 48));
    runMain();
    ASSERT_TRUE(web().answer("MW.openNote", std::nullopt, "TypeError: MW.openNote is not a function"));
    runMain();
    EXPECT_TRUE(logs.contains("Glimmerdock: could not open the note: TypeError: MW.openNote is not a function"));
    EXPECT_FALSE(app->noteOpen);
    EXPECT_FALSE(app->pending);
    EXPECT_FALSE(app->isShown);
    // The hide has to be completed before openDrawingNote below shows the overlay again.
    finishHide();

    // A drawing session stays up: the user can keep drawing.
    logs.clear();
    openDrawingNote();
    ASSERT_TRUE(web().answer("MW.openNote", std::nullopt, "rejected"));
    runMain();
    EXPECT_TRUE(logs.contains("Glimmerdock: could not open the note: rejected"));
    EXPECT_FALSE(app->noteOpen);
    EXPECT_TRUE(app->isShown);
    EXPECT_EQ(fake.desktop.beeps, 0);
}

// The controller's state is checked before the library is drained: closing the dialog, letting go
// of the screenshot and hiding the overlay do not wait for the file to be written.
TEST_F(NoteFlowTest, SaveNote_ScreenshotIsWrittenAndOverlayHides)
{
    openScreenshotNote();
    app->noteFinished({{"type", "note"}, {"action", "save"}, {"note", "the bug"}, {"folder", "Work"},
                       {"tags", json::array({"ui", "crash"})}});
    EXPECT_FALSE(app->noteOpen);
    EXPECT_FALSE(app->pending);
    EXPECT_FALSE(app->isShown);
    auto files = libraryImages();
    ASSERT_EQ(files.size(), 1u);
    // rfind with position 0 is a starts-with test; the rest of the name is left open and printed
    // on failure.
    EXPECT_EQ(files[0].rfind("Work/Screenshot ", 0), 0u) << files[0];
    auto entry = entryOf(files[0]);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->note, "the bug");
    EXPECT_EQ(entry->folder, std::optional<std::string>("Work"));
    EXPECT_EQ(entry->tags, (std::vector<std::string>{"ui", "crash"}));
}

// A member of the wrong type falls back on its own and never stops the save. Tags are taken as a
// whole or not at all: for {"a", 3, "b"} the entry has no tags, rather than "a" and "b", while its
// note "n" is kept. A missing or unusable folder puts the file in the library root, which the
// entry reports as no folder.
TEST_F(NoteFlowTest, SaveNote_PayloadValuesOfWrongTypeFallBack)
{
    struct Case {
        const char* what;
        json payload;
        std::string note;
        std::optional<std::string> folder;
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        {"a number among the tags", {{"note", "n"}, {"tags", json::array({"a", 3, "b"})}}, "n", std::nullopt, {}},
        {"tags not a list", {{"note", "n"}, {"tags", "a,b"}}, "n", std::nullopt, {}},
        {"note not a string", {{"note", 12}, {"folder", "F"}}, "", "F", {}},
        {"folder not a string", {{"folder", json::array({"F"})}, {"tags", json::array({"t"})}}, "", std::nullopt, {"t"}},
        {"nothing but the action", json::object(), "", std::nullopt, {}},
    };
    // The files of earlier cases stay in the library, so each round looks only at what is new. In
    // the third case there are three files, two of them seen, which leaves one. A save that
    // overwrote an earlier file would leave none and fail the count.
    std::vector<std::string> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openScreenshotNote();
        json payload = c.payload;
        payload["type"] = "note";
        payload["action"] = "save";
        app->noteFinished(payload);
        finishHide();
        auto files = libraryImages();
        std::vector<std::string> added;
        std::set_difference(files.begin(), files.end(), seen.begin(), seen.end(), std::back_inserter(added));
        ASSERT_EQ(added.size(), 1u);
        seen = files;
        auto entry = entryOf(added[0]);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->note, c.note);
        EXPECT_EQ(entry->folder, c.folder);
        EXPECT_EQ(entry->tags, c.tags);
    }
}

// Only the exact string "save" saves. A missing action, another spelling such as "Save" and a
// value that is not a string all end the note as a cancel does, without a file.
TEST_F(NoteFlowTest, NoteFinished_AnyOtherActionCancels)
{
    const json payloads[] = {
        {{"type", "note"}},
        {{"type", "note"}, {"action", "Save"}},
        {{"type", "note"}, {"action", true}},
        {{"type", "note"}, {"action", "cancel"}, {"note", "not kept"}},
    };
    for (const json& payload : payloads) {
        SCOPED_TRACE(payload.dump());
        openScreenshotNote();
        // The screenshot's PNG is being made while the dialog is open; a cancel lets it go.
        ASSERT_TRUE(app->pending->png);
        EXPECT_TRUE(app->pending->png->image() == app->pending->image);
        // A weak pointer watches the encode without keeping it alive. It has to be taken before
        // noteFinished, which clears pending.
        std::weak_ptr<const PreparedPNG> png = app->pending->png;
        app->noteFinished(payload);
        EXPECT_FALSE(app->noteOpen);
        EXPECT_FALSE(app->isShown);
        finishHide();
        // An encode the pool is running holds it until it is done, and then lets it go.
        runMainWaiting([&] { return png.expired(); });
        EXPECT_TRUE(png.expired()) << "nothing holds the encode of a cancelled screenshot";
    }
    EXPECT_TRUE(libraryImages().empty());
}

// Here the overlay is hidden while the page still owes its answer. The late answer must not set
// pending again, and a late save must not be queued, since no image will come for it to wait for.
TEST_F(NoteFlowTest, Hide_EndsNoteSoLateAnswersAndSavesAreDropped)
{
    app->capture();
    fake.capture.complete(image(64, 48));
    runMain();
    app->hide();
    EXPECT_FALSE(app->noteOpen);
    web().answer("MW.openNote");
    runMain();
    EXPECT_FALSE(app->pending);
    app->noteFinished({{"type", "note"}, {"action", "save"}});
    EXPECT_FALSE(app->queuedNote);
    finishHide();
    EXPECT_TRUE(libraryImages().empty());
}

// Even a valid drawing is discarded without a beep once its note is over, whichever way it ended.
TEST_F(NoteFlowTest, Drawing_AnswerAfterNoteEndedIsDropped)
{
    struct Case {
        const char* what;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"cancelled", [this] { app->noteFinished({{"type", "note"}, {"action", "cancel"}}); }},
        {"overlay hidden", [this] { app->hide(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openDrawingNote();
        c.end();
        ASSERT_TRUE(web().answer("MW.openNote", drawingURL()));
        runMain();
        EXPECT_FALSE(app->pending);
        EXPECT_FALSE(app->noteOpen);
        EXPECT_EQ(fake.desktop.beeps, 0);
        // Cancelling the note leaves the drawing session up while hide() has already closed it, so
        // both cases are brought to a hidden overlay before the next round calls show().
        if (app->isShown) app->hide();
        finishHide();
    }
}

// A save that arrives before the page has returned the drawing is held in queuedNote, which has
// room for one. The second message replaces the first as a whole, so only "second" in folder Two
// is written.
TEST_F(NoteFlowTest, Drawing_TwoEarlySavesTheSecondWins)
{
    openDrawingNote();
    app->noteFinished({{"type", "note"}, {"action", "save"}, {"note", "first"}, {"folder", "One"}});
    app->noteFinished({{"type", "note"}, {"action", "save"}, {"note", "second"}, {"folder", "Two"},
                       {"tags", json::array({"t"})}});
    ASSERT_TRUE(app->queuedNote);
    EXPECT_TRUE(app->noteOpen) << "the note waits for its image";
    EXPECT_TRUE(libraryImages().empty());

    // The arriving image is what releases the queued save; no further message comes from the page.
    ASSERT_TRUE(web().answer("MW.openNote", drawingURL()));
    runMain();
    EXPECT_FALSE(app->noteOpen);
    EXPECT_TRUE(app->isShown) << "a drawing session stays up after its note";
    auto files = libraryImages();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("Two/Drawing ", 0), 0u) << files[0];
    auto entry = entryOf(files[0]);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->note, "second");
    EXPECT_EQ(entry->tags, std::vector<std::string>{"t"});
}

// The usual order, image first and then the save, so nothing needs to be queued and the note
// closes within noteFinished. With no folder given the file lies in the library root, hence a
// relative path that starts with "Drawing ".
TEST_F(NoteFlowTest, Drawing_SaveAfterImageWritesAndStaysUp)
{
    openDrawingNote();
    ASSERT_TRUE(web().answer("MW.openNote", drawingURL()));
    runMain();
    ASSERT_TRUE(app->pending);
    EXPECT_EQ(app->pending->kind, "drawing");
    app->noteFinished({{"type", "note"}, {"action", "save"}, {"note", "sketch"}});
    EXPECT_FALSE(app->noteOpen);
    EXPECT_TRUE(app->isShown);
    auto files = libraryImages();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("Drawing ", 0), 0u) << files[0];
    EXPECT_EQ(entryOf(files[0])->note, "sketch");
}

}  // namespace
}  // namespace gd::test

namespace gd::test {
namespace {

// Has to match the controller's log text exactly. The crop tests expect it for every refused crop
// and also check that it is absent for the accepted ones.
constexpr const char* kBadCropLine = "Glimmerdock: the crop does not fit the screenshot; keeping all of it";

// A "crop" as the page might send it for the 64 × 48 screenshot of openScreenshotNote, and
// the part that is kept: absent size for the whole image.
struct CropCase {
    const char* name;
    json crop;
    int x = 0, y = 0, width = 0, height = 0;  // width 0: the whole image, with the log line
};

// The limits follow from the 64 × 48 image. At x 48 and y 40 a 16 × 8 crop ends at 64 and 48 and
// just fits; x 49 would end at 65 and y 41 at 49, so those are refused. The overflow row uses the
// largest signed 64-bit value twice, where a plain x + width would wrap, and the row after it does
// not fit a signed 64-bit integer at all. Fractions and numeric strings are refused, not rounded
// or converted. Rows that give no numbers leave width at 0 and so expect the whole image.
const CropCase kCrops[] = {
    {"inside", {{"x", 8}, {"y", 4}, {"width", 16}, {"height", 10}}, 8, 4, 16, 10},
    {"whole", {{"x", 0}, {"y", 0}, {"width", 64}, {"height", 48}}, 0, 0, 64, 48},
    {"touching the far corner", {{"x", 48}, {"y", 40}, {"width", 16}, {"height", 8}}, 48, 40, 16, 8},
    {"one pixel too wide", {{"x", 49}, {"y", 40}, {"width", 16}, {"height", 8}}},
    {"one pixel too tall", {{"x", 0}, {"y", 41}, {"width", 1}, {"height", 8}}},
    {"negative", {{"x", -1}, {"y", 0}, {"width", 10}, {"height", 10}}},
    {"empty", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}}},
    {"huge", {{"x", 0}, {"y", 0}, {"width", 1000000000000000000LL}, {"height", 10}}},
    {"sum would overflow", {{"x", 9223372036854775807LL}, {"y", 0}, {"width", 9223372036854775807LL}, {"height", 1}}},
    {"beyond 64 bits", {{"x", 18446744073709551615ULL}, {"y", 0}, {"width", 1}, {"height", 1}}},
    {"fraction", {{"x", 8.5}, {"y", 4}, {"width", 16}, {"height", 10}}},
    {"string", {{"x", "8"}, {"y", 4}, {"width", 16}, {"height", 10}}},
    {"member missing", {{"x", 8}, {"y", 4}, {"width", 16}}},
    {"not an object", json::array({8, 4, 16, 10})},
    {"null", nullptr},
};

// Joins the note fixture with one row of kCrops, so each crop is tried both on a save and on a
// copy.
class CropTest : public NoteFlowTest, public ::testing::WithParamInterface<CropCase> {};

TEST_P(CropTest, Save_KeepsTheCropOrTheWholeScreenshot)
{
    const CropCase& c = GetParam();
    openScreenshotNote();
    // An ASSERT inside openScreenshotNote returns only from that helper, so the test has to stop
    // by itself; otherwise it would go on without a held screenshot.
    if (HasFatalFailure()) return;
    app->noteFinished({{"type", "note"}, {"action", "save"}, {"crop", c.crop}});
    const auto files = libraryImages();
    ASSERT_EQ(files.size(), 1u);
    const Image saved = images::decodeFile(libraryFolder + "/" + files[0]);
    ASSERT_TRUE(saved);
    const Image original = image(64, 48, 5);
    const Image want = c.width ? images::crop(original, c.x, c.y, c.width, c.height) : original;
    EXPECT_EQ(saved.width(), want.width());
    EXPECT_EQ(saved.height(), want.height());
    EXPECT_EQ(images::rgbaPixels(saved), images::rgbaPixels(want));
    // The whole screenshot was encoded while the dialog was open, a crop at the save: either
    // way the file is exactly a fresh encode of what was kept.
    const auto fresh = images::encodePNG(want);
    ASSERT_TRUE(fresh);
    // Compares bytes, not just pixels, which relies on encodePNG giving the same output for the
    // same image each time.
    EXPECT_TRUE(readFile(libraryFolder + "/" + files[0]) == std::string(fresh->begin(), fresh->end()));
    EXPECT_EQ(logs.contains(kBadCropLine), c.width == 0);
    EXPECT_FALSE(app->noteOpen);
}

TEST_P(CropTest, Copy_PutsTheCropOnTheClipboardAndKeepsTheNote)
{
    const CropCase& c = GetParam();
    openScreenshotNote();
    if (HasFatalFailure()) return;
    post({{"type", "copy"}, {"crop", c.crop}});
    // The clipboard is not written within the message itself, so the main queue is kept running
    // until the write shows up.
    runMainWaiting([&] { return fake.desktop.clipboardWrites > 0; });
    ASSERT_EQ(fake.desktop.clipboardWrites, 1);
    const Image copied = images::decodeData(fake.desktop.clipboard.data(), fake.desktop.clipboard.size());
    ASSERT_TRUE(copied);
    const Image original = image(64, 48, 5);
    const Image want = c.width ? images::crop(original, c.x, c.y, c.width, c.height) : original;
    EXPECT_EQ(images::rgbaPixels(copied), images::rgbaPixels(want));
    EXPECT_EQ(logs.contains(kBadCropLine), c.width == 0);
    EXPECT_TRUE(app->noteOpen) << "copying does not end the note";
    EXPECT_TRUE(libraryImages().empty()) << "copying saves nothing";
    EXPECT_EQ(fake.desktop.beeps, 0);
}

// Test names may hold only letters, digits and underscores, so "one pixel too wide" becomes
// one_pixel_too_wide. Names in kCrops must still differ after this replacement.
INSTANTIATE_TEST_SUITE_P(Crops, CropTest, ::testing::ValuesIn(kCrops), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// Tells two cases apart: with no note open the message is ignored silently, while with a drawing's
// note open the request cannot be met and the user hears one beep.
TEST_F(NoteFlowTest, Copy_WithoutAScreenshotNote)
{
    // No note: nothing happens.
    post({{"type", "copy"}});
    runMain();
    EXPECT_EQ(fake.desktop.clipboardWrites, 0);
    EXPECT_EQ(fake.desktop.beeps, 0);

    // A drawing's note has no screenshot to copy.
    openDrawingNote();
    post({{"type", "copy"}});
    runMain();
    EXPECT_EQ(fake.desktop.clipboardWrites, 0);
    EXPECT_EQ(fake.desktop.beeps, 1);
}

// A refused copy must not cost the user the screenshot: one beep, and the note stays open so that
// it can still be saved.
TEST_F(NoteFlowTest, Copy_RefusedByTheClipboardBeeps)
{
    openScreenshotNote();
    fake.desktop.clipboardAccepts = false;
    post({{"type", "copy"}});
    runMainWaiting([&] { return fake.desktop.beeps > 0; });
    EXPECT_EQ(fake.desktop.beeps, 1);
    EXPECT_TRUE(app->noteOpen);
}

// The crop here would be valid, yet the drawing is saved at its full width of 1920. The missing
// log line shows that the crop was not even considered, rather than judged unfit.
TEST_F(NoteFlowTest, Crop_IgnoredForADrawing)
{
    openDrawingNote();
    ASSERT_TRUE(web().answer("MW.openNote", json(drawingURL())));
    // Waits until the image is held, so that the save below acts on it directly instead of being
    // queued.
    runMainWaiting([&] { return app->pending.has_value(); });
    app->noteFinished({{"type", "note"}, {"action", "save"}, {"crop", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}});
    const auto files = libraryImages();
    ASSERT_EQ(files.size(), 1u);
    const Image saved = images::decodeFile(libraryFolder + "/" + files[0]);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved.width(), 1920);
    EXPECT_FALSE(logs.contains(kBadCropLine));
}

}  // namespace
}  // namespace gd::test
