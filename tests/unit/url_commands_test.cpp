// URL commands and reopen requests.

#include "fakes/ControllerHarness.h"
#include "library/Library.h"

#include <filesystem>

namespace gd::test {
namespace {

class URLTest : public ControllerHarness {
protected:
    void SetUp() override
    {
        ControllerHarness::SetUp();
        makeController();
    }
    size_t queued() const { return app->waitingForOverlay ? app->waitingForOverlay->size() : 0; }
};

// Texts that parse but name no command: one line with the text exactly as received.
TEST_F(URLTest, UnknownOrMissingHost_IsLoggedVerbatim)
{
    const char* texts[] = {
        "glimmerdock://Draw",
        "glimmerdock://CAPTURE",
        "glimmerdock://drawing",
        "glimmerdock:/tmp/a.png",   // no host
        "glimmerdock:",
        "glimmerdock:///draw",      // empty host
        "other://quit?file=%2Fetc%2Fpasswd",
        "glimmerdock:%25s%25n",     // never read as a format
        // Hosts that international-domain-name rules would fold into a command: the host
        // counts as written, so none of them is one.
        "glimmerdock://ＤＲＡＷ",                   // full width, upper case
        "glimmerdock://ｃａｐture",                 // full width in part
        "glimmerdock://Dr%C2%ADaw",               // a soft hyphen, dropped by the folding
        "glimmerdock://draw%C2%AD",
        "glimmerdock://dr%E2%80%8Baw",            // a zero-width space
        "glimmerdock://draw%EF%B8%8F",            // a variation selector
        "glimmerdock://Ⓓraw",                     // a circled letter
        "glimmerdock://ᴰraw",                     // a modifier letter
        "glimmerdock://draw%E3%80%82",            // an ideographic full stop
        "glimmerdock://ＦＯＲＧＥＴ?file=%2Ftmp%2Fgone.png",
        "glimmerdock://ｅｄｉｔ?file=%2Ftmp%2Fa.png",
    };
    for (const char* text : texts) {
        logs.clear();
        app->handleURL(text);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{std::string("Glimmerdock: unknown URL ") + text});
    }
    EXPECT_EQ(queued(), 0u);
}

TEST_F(URLTest, NotAURLOrNoFileArgument_IsSilent)
{
    const char* texts[] = {
        "",
        "not a url",
        "://draw",
        "glimmerdock://edit",
        "glimmerdock://edit?",
        "glimmerdock://edit?file",
        "glimmerdock://edit?file=",
        "glimmerdock://edit?name=/a.png",
        "glimmerdock://edit?files=/a.png&xfile=/b.png",
        "glimmerdock://edit?file=%zz",
        "glimmerdock://edit?file=%2Ftmp%00x",  // a NUL cannot be in a path
        "glimmerdock://forget",
        "glimmerdock://forget?file",
        "glimmerdock://forget?file=",
        "glimmerdock://edit?file&file=/a.png",  // the first "file" has no value
        // Control characters make no URL; logged as received, a line break would start a
        // second, forged log line.
        "glimmerdock://x\nGlimmerdock: hidden",
        "glimmerdock://draw\r",
        "glimmerdock://\x7f",
        "glimmerdock://edit?file=/a\tb.png",
    };
    for (const char* text : texts) app->handleURL(text);
    app->handleURL(std::string("glimmerdock://draw\0junk", 23));  // a NUL would cut the text short
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
    EXPECT_EQ(queued(), 0u);
}

// The unknown-URL line keeps its words; the URL in it is cut to a sane length with a mark,
// and what a terminal would act on or reorder is escaped.
TEST_F(URLTest, UnknownURL_LoggedTextIsCutAndEscaped)
{
    const std::string longURL = "glimmerdock://junk?" + std::string(70000, 'a');
    struct Case {
        const char* what;
        std::string url, logged;
    };
    const Case cases[] = {
        {"70 KB", longURL, longURL.substr(0, 1000) + "…(cut, " + std::to_string(longURL.size()) + " bytes)"},
        {"a right-to-left override", "glimmerdock://x?\u202Egnp.exe", "glimmerdock://x?\\u{202E}gnp.exe"},
        {"an isolate and a mark", "glimmerdock://x?\u2067a\u2069\u200F", "glimmerdock://x?\\u{2067}a\\u{2069}\\u{200F}"},
        {"bytes that are not UTF-8", "glimmerdock://x?a\xff\xfe", "glimmerdock://x?a\\xFF\\xFE"},
    };
    for (const Case& c : cases) {
        logs.clear();
        app->handleURL(c.url);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: unknown URL " + c.logged}) << c.what;
    }
}

// A path from an edit URL can be as long as the URL: the line still says what happened.
TEST_F(URLTest, Edit_LongPathIsCutAndTheLineKeepsItsWords)
{
    const std::string path = "/tmp/" + std::string(70000, 'p') + ".png";
    app->handleURL("glimmerdock://edit?file=" + path);
    pageReady();
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: " + path.substr(0, 1000) + "…(cut, " +
                                                     std::to_string(path.size()) + " bytes) isn't in the library"});
}

TEST_F(URLTest, Edit_WaitsForPageAndGetsFirstDecodedFile)
{
    const std::string path = libraryFolder + "/a b%.png";
    app->handleURL("glimmerdock://edit?x=1&file=" + libraryFolder + "/a%20b%25.png&file=/other.png");
    app->handleURL("glimmerdock://edit?file=%2Ftmp%2Fnot-in-library.png");
    EXPECT_EQ(queued(), 2u);
    EXPECT_TRUE(logs.lines().empty());
    pageReady();
    // Neither file is in the index, so edit() names each path it was given, in order.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"Glimmerdock: " + path + " isn't in the library",
                                                      "Glimmerdock: /tmp/not-in-library.png isn't in the library"}));
}

TEST_F(URLTest, Edit_PathIsDecodedExactlyOnce)
{
    // "%2541" decodes to "%41", never further to "A"; "+" stays a plus.
    app->handleURL("glimmerdock://edit?file=%2Ftmp%2F%2541+b.png");
    ASSERT_EQ(queued(), 1u);
    pageReady();
    // edit() refuses a file outside the library with a line naming the path it was given.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: /tmp/%41+b.png isn't in the library"});
}

TEST_F(URLTest, Edit_RelativePathIsTakenFromCurrentFolder)
{
    app->handleURL("glimmerdock://edit?file=some%20where.png");
    pageReady();
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: " + cwd + "/some where.png isn't in the library"});
}

// The index holds an item for a file deleted by hand; "forget" drops it without waiting for
// the page, and keeps the item of a file that still exists.
TEST_F(URLTest, Forget_RunsBeforePageIsReady)
{
    writeFile(libraryFolder + "/kept.png", "x");
    writeFile(libraryFolder + "/.glimmerdock.json",
              R"({"items": {"gone one.png": {"note": "a"}, "kept.png": {"note": "b"}}})");
    app->handleURL("glimmerdock://forget?file=" + libraryFolder + "/gone%20one.png");
    app->handleURL("glimmerdock://forget?file=" + libraryFolder + "/kept.png");
    EXPECT_EQ(queued(), 0u) << "forget never waits for the page";
    Library::shared().drainForTesting();
    auto index = nlohmann::json::parse(readFile(libraryFolder + "/.glimmerdock.json").value_or("{}"));
    ASSERT_TRUE(index.contains("items"));
    EXPECT_FALSE(index["items"].contains("gone one.png"));
    EXPECT_TRUE(index["items"].contains("kept.png"));
}

TEST_F(URLTest, DrawAndCapture_QueueUntilReadyThenRunInOrder)
{
    app->handleURL("glimmerdock://draw");
    app->handleURL("glimmerdock://draw?ignored=1");
    EXPECT_EQ(queued(), 2u);
    pageReady();
    // Shown, then hidden again by the second toggle.
    EXPECT_FALSE(app->isShown);
    EXPECT_EQ(web().countCalls("MW.show("), 1u);
    EXPECT_EQ(web().countCalls("MW.close()"), 1u);

    size_t captures = fake.capture.requests.size();
    app->handleURL("x-other-scheme://capture");
    EXPECT_EQ(fake.capture.requests.size(), captures + 1) << "the scheme is not examined";
}

TEST_F(URLTest, Draw_InCaptureOnlyTurnsScreenshotIntoDrawing)
{
    pageReady();
    app->isShown = true;
    app->captureOnly = true;
    app->snapshot = image(8, 8);
    app->shown = app->snapshot;
    app->handleURL("glimmerdock://draw");
    runMain();
    EXPECT_TRUE(app->isShown);
    EXPECT_FALSE(app->captureOnly);
}

TEST_F(URLTest, Reopen_TogglesThroughGateAndAnswersFalse)
{
    EXPECT_FALSE(app->applicationShouldHandleReopen(false));
    EXPECT_EQ(queued(), 1u);
    pageReady();
    EXPECT_TRUE(app->isShown) << "reopening while hidden shows the overlay";
    EXPECT_FALSE(app->applicationShouldHandleReopen(true));
    EXPECT_FALSE(app->isShown);
}

}  // namespace
}  // namespace gd::test
