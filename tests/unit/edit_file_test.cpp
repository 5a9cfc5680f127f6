// Opening a library file again for its note: refusals, the retry while the overlay is up,
// the scale rule and the prefill, and the save that updates the entry. Files are real PNGs
// in the fixture's library, saved through the real library.

#include "fakes/BlockingGuard.h"
#include "fakes/ControllerHarness.h"
#include "library/Library.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <sys/stat.h>

namespace gd::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the controller's edit path end to end: an image saved through the shared library is
// handed to edit(), decoded in the background and put on the overlay, then the page is asked for
// the note and noteFinished() writes the answer into the file's entry. takingScreenshot is the
// busy flag for the whole load, so tests wait on it before they look at isShown and editPath. The
// library is one shared object that outlives a test, so its queue is drained before files are
// listed and before the fixture goes. Screens, clock and page are under the test's control: it
// must answer MW.openNote and advance time for the flow to go on.
class EditTest : public ControllerHarness {
protected:
    void SetUp() override
    {
        ControllerHarness::SetUp();
        makeController();
        pageReady();
    }
    void TearDown() override
    {
        // Work the shared library still has queued must end while this test's folders stand; left
        // alone it could run into the next test.
        Library::shared().drainForTesting();
        ControllerHarness::TearDown();
    }

    // Saves an image through the library and returns the file's absolute path.
    std::string librarySave(int w, int h, const std::string& note, std::optional<std::string> folder,
                            std::vector<std::string> tags)
    {
        // The library picks the file's name, so it is found by comparing the listings before and
        // after. set_difference needs both sorted, which libraryImages() sees to.
        auto before = libraryImages();
        Library::shared().save(image(w, h, 17), "screenshot", note, folder, tags);
        auto after = libraryImages();
        std::vector<std::string> added;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
        // ASSERT_ macros return void and cannot be used in a function with a result, so a failed
        // save is reported here and comes back as an empty path.
        EXPECT_EQ(added.size(), 1u) << "the library did not write the file";
        logs.clear();  // the library's own lines about the save are not the edit's
        return added.empty() ? std::string() : libraryFolder + "/" + added[0];
    }
    std::vector<std::string> libraryImages()
    {
        Library::shared().drainForTesting();
        std::vector<std::string> files;
        std::error_code ec;
        // The error_code forms make a missing library folder an empty list instead of an
        // exception. Names are relative to the library, so an image filed in a folder is listed as
        // "folder/name.png".
        for (auto it = std::filesystem::recursive_directory_iterator(libraryFolder, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file() && it->path().extension() == ".png")
                files.push_back(std::filesystem::relative(it->path(), libraryFolder).string());
        std::sort(files.begin(), files.end());
        return files;
    }

    // edit() and the background decode it starts, up to the page being asked for the note.
    void editAndLoad(const std::string& path)
    {
        app->edit(path);
        // Waits on the flag and not on isShown, so it comes back for a load that fails as well;
        // the caller checks which it was.
        runMainWaiting([&] { return !app->takingScreenshot; });
    }
};

TEST_F(EditTest, Edit_RefusedWhileAnImageIsLoading)
{
    const std::string path = librarySave(64, 48, "n", std::nullopt, {});
    // Set by hand to stand for a load under way. Nothing clears it here, so the test uses
    // runMain() and not editAndLoad(), which would wait for it.
    app->takingScreenshot = true;
    app->edit(path);
    runMain();
    EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(app->isShown);
    EXPECT_FALSE(app->editPath);
    EXPECT_FALSE(web().find("MW.openNote"));
}

TEST_F(EditTest, Edit_FileOutsideLibraryIsLogged)
{
    const std::string outside = root + "/elsewhere/shot.png";
    // The file exists, so it is refused for its place alone. A library file that cannot be decoded
    // logs nothing (Edit_UndecodableFileShowsNothing), so the log line also tells which check
    // stopped it.
    writeFile(outside, "not used");
    app->edit(outside);
    runMain();
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: " + outside + " isn't in the library"});
    EXPECT_FALSE(app->takingScreenshot);
    EXPECT_FALSE(app->isShown);
}

TEST_F(EditTest, Edit_NoScreenIsSilent)
{
    const std::string path = librarySave(64, 48, "n", std::nullopt, {});
    // The file itself could be edited; the missing screen is the one obstacle. The busy flag must
    // stay clear, or the next edit would be refused as in the first test.
    fake.screens.list.clear();
    app->edit(path);
    runMain();
    EXPECT_FALSE(app->takingScreenshot);
    EXPECT_FALSE(app->isShown);
    EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());
}

TEST_F(EditTest, Edit_ShowsFileWithPrefilledNote)
{
    const std::string path = librarySave(1920, 1080, "old note", std::nullopt, {"a", "b"});
    editAndLoad(path);
    EXPECT_TRUE(app->isShown);
    // In this mode shownScale() returns captureScale instead of reading a scale out of a still's
    // name.
    EXPECT_TRUE(app->captureOnly);
    ASSERT_TRUE(app->editPath);
    // editPath is kept relative to the library folder, hence the prefix.
    EXPECT_EQ(libraryFolder + "/" + *app->editPath, path);
    ASSERT_TRUE(app->shown);
    EXPECT_EQ(app->shown.width(), 1920);
    const FakeWebView::Call* call = web().find("MW.openNote");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ((*call->arguments)["kind"], "edit");
    // A file saved without a folder is prefilled with an empty string, not null, and the tags keep
    // their saved order.
    EXPECT_EQ((*call->arguments)["prefill"],
              (json{{"note", "old note"}, {"folder", ""}, {"tags", json::array({"a", "b"})}}));
    ASSERT_TRUE(web().answer("MW.openNote"));
    runMain();
    ASSERT_TRUE(app->pending);
    EXPECT_EQ(app->pending->kind, "edit");
    EXPECT_TRUE(panel().visible);
}

TEST_F(EditTest, Edit_ScaleIsLargestOfBackingAndPixelDensity)
{
    struct Case {
        double backing;
        double scale;
    };
    // A file of twice the screen's size in points.
    const Case cases[] = {{1, 2}, {3, 3}, {2, 2}};
    const std::string path = librarySave(1920, 1080, "", std::nullopt, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backing);
        Screen s = defaultScreen();
        // 1920 pixels over 960 points is a density of 2. Against a backing of 1 the file's 2 wins,
        // against 3 the screen's 3 wins, and 2 against 2 stays 2.
        s.frame.size = {960, 540};
        s.backingScaleFactor = c.backing;
        fake.screens.list = {s};
        editAndLoad(path);
        ASSERT_TRUE(app->isShown);
        EXPECT_EQ(app->captureScale, c.scale);
        EXPECT_EQ(app->shownScale(), c.scale);
        // The overlay must be down before the next round, or edit() would hide it and retry later
        // instead of loading at once.
        app->hide();
        finishHide();
    }
}

TEST_F(EditTest, Edit_WhileShownHidesAndRetriesAfterDelay)
{
    // No file is needed: the log line about the path marks the moment the retry runs, without a
    // load to wait for.
    const std::string outside = root + "/elsewhere.png";
    const std::string line = "Glimmerdock: " + outside + " isn't in the library";
    app->show();
    runMain();
    app->edit(outside);
    EXPECT_FALSE(app->isShown);
    finishHide();
    // 0.55 s stops short of the 0.6 s delay, and the further 0.1 s brings the clock to 0.65 s,
    // past it.
    advance(0.55);
    EXPECT_FALSE(logs.contains(line)) << "the retry comes 0.6 s later";
    advance(0.1);
    EXPECT_TRUE(logs.contains(line));
}

TEST_F(EditTest, Edit_RetryFindsOverlayShownAgainAndWaitsAgain)
{
    const std::string outside = root + "/elsewhere.png";
    const std::string line = "Glimmerdock: " + outside + " isn't in the library";
    app->show();
    runMain();
    app->edit(outside);
    finishHide();
    // The overlay comes back halfway through the wait. 0.3 + 0.35 = 0.65 s then passes the first
    // retry, which finds it up.
    advance(0.3);
    app->show();
    runMain();
    advance(0.35);  // the retry: hides the new showing and waits once more
    EXPECT_FALSE(app->isShown);
    EXPECT_FALSE(logs.contains(line));
    finishHide();
    advance(0.65);
    // A count of one shows that the first retry gave way without logging and that no extra retry
    // was left behind.
    EXPECT_EQ(logs.count(line), 1u);
}

TEST_F(EditTest, Edit_WhileDrawingNoteOpenEndsNoteThenOpensFile)
{
    const std::string path = librarySave(1920, 1080, "x", std::nullopt, {});
    app->show();
    runMain();
    fake.capture.complete(image(1920, 1080));
    runMain();
    app->capture();
    // Stops here if no note came up, since the noteOpen check after edit() would then pass for
    // nothing.
    ASSERT_TRUE(app->noteOpen);
    app->edit(path);
    EXPECT_FALSE(app->noteOpen);
    EXPECT_FALSE(app->isShown);
    finishHide();
    advance(0.6);
    // The flag is also clear before the retry has started its load, so waiting on it alone could
    // end too early; isShown marks the real end.
    runMainWaiting([&] { return !app->takingScreenshot && app->isShown; });
    EXPECT_TRUE(app->captureOnly);
    EXPECT_TRUE(app->editPath);
}

TEST_F(EditTest, Edit_UndecodableFileShowsNothing)
{
    const std::string path = librarySave(64, 48, "n", std::nullopt, {});
    // Overwritten after the save, so the path is still a library file and the failure comes from
    // decoding, not from the check of its place.
    writeFile(path, "this is no longer a picture");
    editAndLoad(path);
    EXPECT_FALSE(app->takingScreenshot);
    EXPECT_FALSE(app->isShown);
    EXPECT_FALSE(app->editPath);
    EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());
}

// Every way the file can fail to load (named like a picture, found in the library) ends with
// the busy flag cleared and nothing shown, so that the next screenshot is taken. A FIFO
// used to block the loading worker in open() for good, the flag set for ever.
TEST_F(EditTest, Edit_EveryFailureClearsTheBusyFlag)
{
    const std::string outsidePicture = root + "/elsewhere/picture.png";
    fs::create_directories(root + "/elsewhere");
    // A picture that decodes, so the link to it can fail only because it leads out of the library.
    ASSERT_TRUE(images::writePNG(image(32, 32), outsidePicture));
    // A PNG header claiming 16384 x 16384 pixels, with nothing after it.
    const std::string bombHeader = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x40\0\0\0\x40\0\x08\x02\0\0\0", 29);
    const struct {
        const char* what;
        std::string name;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"a FIFO", "fifo.png", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"a folder", "folder.png", [](const std::string& p) { fs::create_directory(p); }},
        {"an empty file", "empty.png", [](const std::string& p) { writeFile(p, ""); }},
        {"2 GB of zeros", "x.png",
         [](const std::string& p) {
             // Growing an empty file leaves a hole, so most file systems store next to nothing for
             // it. 2 << 30 is 2147483648, one more than a 32-bit int holds, hence the wider type.
             writeFile(p, "");
             fs::resize_file(p, uintmax_t(2) << 30);
         }},
        {"a pixel bomb's header", "bomb.png", [&](const std::string& p) { writeFile(p, bombHeader); }},
        {"a link out of the library", "link.png", [&](const std::string& p) { fs::create_symlink(outsidePicture, p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = libraryFolder + "/" + c.name;
        c.make(path);
        editAndLoad(path);
        EXPECT_FALSE(app->takingScreenshot) << "the load never came back";
        // Reached only when the check above has failed: freeing the stuck reader lets the worker
        // end, so one hang does not spoil the cases after it.
        if (app->takingScreenshot && releaseBlockedReader(path)) runMainWaiting([&] { return !app->takingScreenshot; });
        EXPECT_FALSE(app->isShown);
        EXPECT_FALSE(app->editPath);

        app->capture();
        // The list is emptied at the end of each round, so a count of one is this round's own
        // request.
        EXPECT_EQ(fake.capture.requests.size(), 1u) << "a screenshot after the failed edit was refused";
        while (!fake.capture.requests.empty()) fake.capture.complete(Image());
        runMain();
        EXPECT_FALSE(app->takingScreenshot);
    }
}

TEST_F(EditTest, Edit_SaveUpdatesEntryAndHides)
{
    const std::string path = librarySave(640, 480, "before", std::nullopt, {"old"});
    editAndLoad(path);
    ASSERT_TRUE(web().answer("MW.openNote"));
    runMain();
    app->noteFinished({{"type", "note"}, {"action", "save"}, {"note", "after"}, {"tags", json::array({"new"})}});
    EXPECT_FALSE(app->isShown);
    EXPECT_FALSE(app->noteOpen);
    // Listing drains the library's queue, so the entry below is read after the update has been
    // written.
    auto files = libraryImages();
    ASSERT_EQ(files.size(), 1u) << "an edit never writes a second image";
    auto entry = Library::shared().entry(libraryFolder + "/" + files[0]);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->note, "after");
    // The tags sent replace the old set; "old" is not merged in.
    EXPECT_EQ(entry->tags, std::vector<std::string>{"new"});
}

TEST_F(EditTest, Edit_SaveWithoutEditPathWritesNothingButEndsNote)
{
    const std::string path = librarySave(640, 480, "before", std::nullopt, {});
    editAndLoad(path);
    ASSERT_TRUE(web().answer("MW.openNote"));
    runMain();
    // Leaves an edit note open with no file to apply it to; the controller must not fall back on
    // saving a new image.
    app->editPath.reset();
    app->noteFinished({{"type", "note"}, {"action", "save"}, {"note", "after"}});
    EXPECT_FALSE(app->noteOpen);
    EXPECT_FALSE(app->isShown);
    auto files = libraryImages();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Library::shared().entry(path)->note, "before");
}

}  // namespace
}  // namespace gd::test
