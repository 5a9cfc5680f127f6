// What the user hears of a save once the note dialog has closed: a notice naming the file and
// its folder, whose actions open the file, show it in the file manager and open its note again
// through the edit flow; and a notice when the save wrote nothing. The real library writes into
// the fixture's folder, so every path in a notice is one that exists (or, failing, does not).

#include "fakes/ControllerHarness.h"
#include "fakes/TestEncoding.h"
#include "library/Library.h"

#include <glib.h>

#include <filesystem>

namespace gd::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class SaveNoticeTest : public ControllerHarness {
protected:
    void SetUp() override
    {
        ControllerHarness::SetUp();
        makeController();
        pageReady();
    }

    // A screenshot saved from its note dialog with `payload`; the library has finished with it.
    void saveScreenshot(const json& payload)
    {
        app->capture();
        fake.capture.complete(image(64, 48, 5));
        runMain();
        ASSERT_TRUE(web().answer("MW.openNote"));
        runMain();
        json message = payload;
        message["type"] = "note";
        message["action"] = "save";
        app->noteFinished(message);
        finishHide();
        Library::shared().drainQueueForTesting();
        runMain();
    }
    void saveDrawing(const json& payload)
    {
        startDrawingSave(payload);
        Library::shared().drainQueueForTesting();
        runMain();
    }
    // The drawing's "save" has reached the controller; the library has not run it yet.
    void startDrawingSave(const json& payload)
    {
        app->show();
        runMain();
        fake.capture.complete(image(1920, 1080, 2));
        runMain();
        app->capture();
        auto png = images::encodePNG(image(1920, 1080, 40));
        ASSERT_TRUE(png);
        ASSERT_TRUE(web().answer("MW.openNote", "data:image/png;base64," + base64(*png)));
        runMain();
        json message = payload;
        message["type"] = "note";
        message["action"] = "save";
        app->noteFinished(message);
    }

    // The one image file the library holds, as an absolute path.
    std::string savedFile()
    {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(libraryFolder))
            if (e.is_regular_file() && e.path().extension() == ".png") found.push_back(e.path().string());
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::string() : found[0];
    }

    FakeNotifications& notices() { return fake.notifications; }
};

TEST_F(SaveNoticeTest, Save_NamesTheFileAndItsFolderWithItsActions)
{
    struct Case {
        const char* kind;
        json payload;
        const char* folderName;  // the folder the notice names
        const char* prefix;
    };
    const std::vector<Case> cases = {
        {"screenshot", {{"note", "n"}, {"folder", "Work"}}, "Work", "Screenshot "},
        {"drawing", {{"note", "sketch"}}, "Glimmer Dock", "Drawing "},  // the library root itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        notices().shown.clear();
        fs::remove_all(libraryFolder);
        fs::create_directories(libraryFolder);
        if (std::string(c.kind) == "screenshot")
            saveScreenshot(c.payload);
        else
            saveDrawing(c.payload);
        const std::string file = savedFile();
        const std::string name = fs::path(file).filename().string();
        EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << name;
        ASSERT_EQ(notices().shown.size(), 1u);
        const auto& notice = notices().shown[0].notice;
        EXPECT_EQ(notice.summary, "Saved " + name + " in " + c.folderName);
        EXPECT_EQ(notice.body, fs::path(file).parent_path().string());
        EXPECT_EQ(notices().actionIDs(0), (std::vector<std::string>{"default", "open", "show", "edit"}));
        if (std::string(c.kind) == "drawing") {
            app->hide();
            finishHide();
        }
    }
}

TEST_F(SaveNoticeTest, OpenAndShow_ReachTheSavedFile)
{
    saveScreenshot({{"folder", "Work"}});
    const std::string file = savedFile();
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    const std::string fileURI = uri;
    g_free(uri);
    EXPECT_NE(fileURI.find("Glimmer%20Dock/Work/Screenshot%20"), std::string::npos) << fileURI;

    ASSERT_TRUE(notices().invoke(0, "open"));
    ASSERT_TRUE(notices().invoke(0, "default"));
    EXPECT_EQ(fake.desktop.openedURLs, (std::vector<std::string>{fileURI, fileURI}));
    ASSERT_TRUE(notices().invoke(0, "show"));
    EXPECT_EQ(notices().fileManagerPaths, std::vector<std::string>{file});
    EXPECT_FALSE(app->isShown) << "neither brings the overlay up";
}

TEST_F(SaveNoticeTest, Edit_OpensTheNoteOfTheSavedFileFilledIn)
{
    saveScreenshot({{"note", "the bug"}, {"folder", "Work"}, {"tags", json::array({"ui", "crash"})}});
    const std::string file = savedFile();
    const std::string key = "Work/" + fs::path(file).filename().string();
    Library::shared().drainForTesting();  // the recognised text is in, as it would be by the time a user clicks
    runMain();
    const size_t before = web().countCalls("MW.openNote");

    ASSERT_TRUE(notices().invoke(0, "edit"));
    runMainWaiting([&] { return web().countCalls("MW.openNote") > before; });
    ASSERT_GT(web().countCalls("MW.openNote"), before) << "the edit flow never asked for the dialog";
    EXPECT_TRUE(app->isShown);
    EXPECT_TRUE(app->captureOnly);
    EXPECT_EQ(app->editPath, std::optional<std::string>(key));
    const FakeWebView::Call* call = web().find("MW.openNote");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->arguments->at("kind"), "edit");
    EXPECT_EQ(call->arguments->at("prefill"),
              (json{{"note", "the bug"}, {"folder", "Work"}, {"tags", json::array({"ui", "crash"})}}));
    EXPECT_EQ(frozen().contents.width(), 64) << "the overlay holds the saved file";
}

TEST_F(SaveNoticeTest, FailedSave_SaysSoWithoutActions)
{
    // A file where the typed folder would go: the folder cannot be made, nothing is written.
    writeFile(libraryFolder + "/Notes", "a file, not a folder");
    saveScreenshot({{"folder", "Notes"}});
    EXPECT_TRUE(logs.containsPrefix("Glimmerdock: could not create " + libraryFolder + "/Notes: "));
    ASSERT_EQ(notices().shown.size(), 1u);
    const auto& notice = notices().shown[0].notice;
    EXPECT_EQ(notice.summary, "Could not save the screenshot");
    EXPECT_EQ(notice.body.rfind(libraryFolder + "/Notes: ", 0), 0u) << notice.body;
    EXPECT_TRUE(notice.actions.empty()) << "there is no file to open";
    EXPECT_FALSE(notices().invoke(0, "edit"));
}

// The overlay of a drawing stays up after the save, and the page shows the outcome over it.
TEST_F(SaveNoticeTest, DrawingSaved_PageToldTheNameAndFolder)
{
    struct Case {
        json payload;
        const char* folderName;
    };
    const std::vector<Case> cases = {
        {{{"folder", "Work"}}, "Work"},
        {json::object(), "Glimmer Dock"},  // the library root itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folderName);
        fs::remove_all(libraryFolder);
        fs::create_directories(libraryFolder);
        saveDrawing(c.payload);
        const std::string name = fs::path(savedFile()).filename().string();
        ASSERT_EQ(web().countCalls("MW.saved("), 1u);
        const FakeWebView::Call* call = web().find("MW.saved(");
        ASSERT_NE(call, nullptr);
        ASSERT_TRUE(call->arguments);
        EXPECT_EQ(*call->arguments, (json{{"name", name}, {"folder", c.folderName}, {"error", ""}}));
        EXPECT_TRUE(app->isShown) << "the drawing stays on screen";
        ASSERT_TRUE(web().answer("MW.saved("));
        app->hide();
        finishHide();
    }
}

TEST_F(SaveNoticeTest, DrawingNotSaved_PageToldTheFailure)
{
    writeFile(libraryFolder + "/Notes", "a file, not a folder");
    saveDrawing({{"folder", "Notes"}});
    const FakeWebView::Call* call = web().find("MW.saved(");
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(call->arguments);
    EXPECT_EQ(call->arguments->at("name"), "");
    EXPECT_EQ(call->arguments->at("folder"), "");
    const std::string error = call->arguments->at("error").get<std::string>();
    EXPECT_EQ(error.rfind(libraryFolder + "/Notes: ", 0), 0u) << error;
    EXPECT_EQ(error, notices().shown.at(0).notice.body) << "the page and the notice say the same";

    // A page that could not show it leaves a line, and nothing else changes.
    ASSERT_TRUE(web().answer("MW.saved(", std::nullopt, "TypeError: MW.saved is not a function"));
    EXPECT_TRUE(logs.contains("Glimmerdock: could not confirm the save in the overlay: TypeError: MW.saved is not a function"));
    EXPECT_TRUE(app->isShown);
}

TEST_F(SaveNoticeTest, ScreenshotSaved_PageNotCalled)
{
    // The overlay closed with the screenshot's note: the notice alone tells of it.
    saveScreenshot({{"folder", "Work"}});
    ASSERT_EQ(notices().shown.size(), 1u);
    EXPECT_EQ(web().countCalls("MW.saved("), 0u);
}

TEST_F(SaveNoticeTest, DrawingSaved_OverlayGoneMeanwhile_PageNotCalled)
{
    struct Case {
        const char* name;
        bool showAgain;
    };
    for (const Case c : {Case{"hidden", false}, Case{"hidden and shown again", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(libraryFolder);
        fs::create_directories(libraryFolder);
        startDrawingSave({{"folder", "Work"}});
        app->hide();
        finishHide();
        if (c.showAgain) {
            app->show();
            runMain();
        }
        Library::shared().drainQueueForTesting();
        runMain();
        savedFile();
        EXPECT_EQ(notices().shown.size(), 1u) << "the notice still tells of the save";
        EXPECT_EQ(web().countCalls("MW.saved("), 0u) << "the drawing it was about is no longer on screen";
        notices().shown.clear();
        if (c.showAgain) {
            app->hide();
            finishHide();
        }
    }
}

TEST_F(SaveNoticeTest, DrawingSaved_FolderNotUTF8_PageGetsText)
{
    // A library folder named in another encoding: JSON cannot carry its bytes as they are.
    const std::string latin1 = home + "/Bilder \xe9t\xe9";
    fs::create_directories(latin1);
    defaultsStore.setString("libraryPath", latin1);
    libraryFolder = latin1;
    saveDrawing(json::object());
    const FakeWebView::Call* call = web().find("MW.saved(");
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(call->arguments);
    EXPECT_EQ(call->arguments->at("folder"), "Bilder \uFFFDt\uFFFD");
    EXPECT_NO_THROW(call->arguments->dump()) << "the web view sends the arguments as JSON text";
}

}  // namespace
}  // namespace gd::test
