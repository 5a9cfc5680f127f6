// The library view's native half: queries from the page answered off the main thread with
// only the latest one's answer sent, results described as plain pieces of text, and actions
// and thumbnails served only for results the page was shown. Real PNGs and a real index in
// the fixture's library; the page is the fake web view.

#include "fakes/ControllerHarness.h"
#include "library/Library.h"
#include "platform/Image.h"

#include <cstdlib>
#include <filesystem>

namespace gd::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SearchViewTest : public ControllerHarness {
protected:
    void SetUp() override
    {
        ControllerHarness::SetUp();
        // Thumbnails go to the throw-away home, never to the user's cache.
        const char* cache = std::getenv("XDG_CACHE_HOME");
        savedCache = cache ? std::optional<std::string>(cache) : std::nullopt;
        setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);

        for (const char* rel : {"Receipts/a.png", "b.png", "c.png"}) {
            fs::create_directories(fs::path(libraryFolder + "/" + rel).parent_path());
            ASSERT_TRUE(images::writePNG(image(320, 200, 40), libraryFolder + "/" + rel));
        }
        json items = {
            {"Receipts/a.png",
             {{"note", "Team lunch"}, {"tags", {"expenses"}}, {"text", "Café Müller\nTOTAL 12,50"}, {"createdAt", 1000}}},
            {"b.png", {{"note", "lunch invoice"}, {"createdAt", 2000}}},
            {"c.png", {{"text", "nothing to see"}, {"createdAt", 3000}}},
            // Indexed, but the file went: never offered.
            {"gone.png", {{"note", "lunch"}, {"createdAt", 4000}}},
        };
        writeFile(libraryFolder + "/.glimmerdock.json", json{{"version", 1}, {"items", items}}.dump(2));

        makeController();
        pageReady();
        app->toggle();
        runMain();
        ASSERT_TRUE(app->isShown);
    }
    void TearDown() override
    {
        ControllerHarness::TearDown();
        if (savedCache)
            setenv("XDG_CACHE_HOME", savedCache->c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
    }

    static constexpr const char* kResults = "MW.libraryResults";

    void ask(const json& seq, const json& query) { post({{"type", "librarySearch"}, {"seq", seq}, {"query", query}}); }
    // Waits for the page to be sent an answer, and takes it: its arguments, or null.
    json answered()
    {
        runMainWaiting([&] { return web().find(kResults) != nullptr; }, 10);
        const FakeWebView::Call* call = web().find(kResults);
        if (!call || !call->arguments) return nullptr;
        json args = *call->arguments;
        web().answer(kResults);
        return args;
    }
    // The ids of the answer to one query.
    std::vector<std::string> search(int seq, const std::string& query)
    {
        ask(seq, query);
        json args = answered();
        std::vector<std::string> ids;
        if (args.is_null()) {
            ADD_FAILURE() << "no answer to " << query;
            return ids;
        }
        EXPECT_EQ(args["seq"], seq);
        for (const auto& r : args["results"]) ids.push_back(r["id"]);
        return ids;
    }
    void act(const json& action, const json& id) { post({{"type", "libraryAction"}, {"action", action}, {"id", id}}); }
    // Lets background work settle without any answer being expected.
    void settle()
    {
        for (int i = 0; i < 5; ++i) {
            runMainWaiting([] { return false; }, 0.05);
        }
    }
    bool logged(const std::string& fragment) const
    {
        for (const auto& line : logs.lines())
            if (line.find(fragment) != std::string::npos) return true;
        return false;
    }

    std::optional<std::string> savedCache;
};

TEST_F(SearchViewTest, Search_AnswersWithTheMatchesDescribedBestFirst)
{
    // Both in the note: the newer first; the indexed file that has gone is left out.
    EXPECT_EQ(search(1, "LUNCH"), (std::vector<std::string>{"b.png", "Receipts/a.png"}));

    ask(2, "mull total");
    json args = answered();
    ASSERT_FALSE(args.is_null());
    ASSERT_EQ(args["results"].size(), 1u);
    const json& r = args["results"][0];
    EXPECT_EQ(r["id"], "Receipts/a.png");
    EXPECT_EQ(r["name"], "a.png");
    EXPECT_EQ(r["folder"], "Receipts");
    EXPECT_EQ(r["tags"], json::array({"expenses"}));
    EXPECT_EQ(r["time"], 1000);
    EXPECT_EQ(r["note"], json::array({{{"text", "Team lunch"}, {"hit", false}}}));
    // The first line holding a query word, with the words found marked.
    EXPECT_EQ(r["line"], json::array({{{"text", "Café "}, {"hit", false}}, {{"text", "Müller"}, {"hit", true}}}));

    EXPECT_EQ(search(3, "absent"), std::vector<std::string>{});
}

TEST_F(SearchViewTest, Search_IllFormedOrOutdatedQueriesGetNoAnswer)
{
    ASSERT_EQ(search(5, "lunch").size(), 2u);
    const json bad[] = {
        {{"type", "librarySearch"}, {"query", "lunch"}},                  // no number
        {{"type", "librarySearch"}, {"seq", "6"}, {"query", "lunch"}},    // a number as text
        {{"type", "librarySearch"}, {"seq", 6.5}, {"query", "lunch"}},    // not whole
        {{"type", "librarySearch"}, {"seq", -6}, {"query", "lunch"}},     // negative
        {{"type", "librarySearch"}, {"seq", 1e300}, {"query", "lunch"}},  // beyond what the page counts
        {{"type", "librarySearch"}, {"seq", 6}},                          // no query
        {{"type", "librarySearch"}, {"seq", 6}, {"query", 42}},
        {{"type", "librarySearch"}, {"seq", 6}, {"query", nullptr}},
        {{"type", "librarySearch"}, {"seq", 6}, {"query", {"lunch"}}},
        {{"type", "librarySearch"}, {"seq", 5}, {"query", "invoice"}},  // not newer than the last
        {{"type", "librarySearch"}, {"seq", 4}, {"query", "invoice"}},
    };
    for (const json& body : bad) {
        post(body);
        settle();
        EXPECT_EQ(web().find(kResults), nullptr) << body.dump();
        web().answer(kResults);
    }
    // The overlay is still up and the view still answers.
    EXPECT_EQ(search(6, "invoice"), std::vector<std::string>{"b.png"});
}

TEST_F(SearchViewTest, Search_WhileOneRunsOnlyTheLatestQueryIsAnswered)
{
    ask(1, "lunch");
    ask(2, "team");
    ask(3, "total");
    runMainWaiting([&] { return web().countCalls(kResults) > 0 && !app->searchRunning; }, 10);
    settle();
    ASSERT_EQ(web().countCalls(kResults), 1u);
    json args = *web().find(kResults)->arguments;
    EXPECT_EQ(args["seq"], 3);
    ASSERT_EQ(args["results"].size(), 1u);
    EXPECT_EQ(args["results"][0]["id"], "Receipts/a.png");
}

TEST_F(SearchViewTest, Search_HugeQueriesAreAnswered)
{
    std::string words;
    while (words.size() < (1u << 20)) words += "lunch ";
    EXPECT_EQ(search(1, words), (std::vector<std::string>{"b.png", "Receipts/a.png"}));
    // One long word of many accents: cut at a character's edge, it still folds and matches nothing.
    std::string accents;
    while (accents.size() < (1u << 20)) accents += "é";
    EXPECT_EQ(search(2, accents), std::vector<std::string>{});
    std::string letters;
    for (int i = 0; i < 5000; ++i) letters += "l ";
    EXPECT_EQ(search(3, letters), (std::vector<std::string>{"b.png", "Receipts/a.png"}));
}

TEST_F(SearchViewTest, Search_AnAnswerForAnEarlierShowingIsDropped)
{
    ask(1, "lunch");
    app->hide();
    finishHide();
    app->toggle();
    runMain();
    ASSERT_TRUE(app->isShown);
    settle();
    EXPECT_EQ(web().find(kResults), nullptr);
    // The new showing counts afresh: its first query may carry any number.
    EXPECT_EQ(search(1, "team"), std::vector<std::string>{"Receipts/a.png"});
}

TEST_F(SearchViewTest, Action_OnlyForResultsTheViewWasShown)
{
    act("edit", "b.png");
    EXPECT_TRUE(logged("Glimmerdock: the library view asked for b.png, which it was not shown"))
        << ::testing::PrintToString(logs.lines());
    ASSERT_EQ(search(1, "invoice"), std::vector<std::string>{"b.png"});
    logs.clear();
    act("edit", "Receipts/a.png");  // in the library, but not among the results
    act("edit", "../b.png");
    act("delete", "b.png");
    act(42, "b.png");
    act("edit", json::array({"b.png"}));
    runMain();
    EXPECT_TRUE(logged("asked for Receipts/a.png, which it was not shown"));
    EXPECT_TRUE(logged("asked for ../b.png, which it was not shown"));
    EXPECT_TRUE(logged("the library view asked for an unknown action delete"));
    EXPECT_EQ(logs.lines().size(), 3u) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(app->isShown);
    EXPECT_TRUE(fake.desktop.openedURLs.empty());

    // A result whose file has gone since it was shown is no longer acted on.
    fs::remove(libraryFolder + "/b.png");
    act("open", "b.png");
    runMain();
    EXPECT_TRUE(logged("Glimmerdock: b.png isn't in the library"));
    EXPECT_TRUE(fake.desktop.openedURLs.empty());
    EXPECT_TRUE(app->isShown);
}

TEST_F(SearchViewTest, Action_EditOpensTheNoteDialogFilledIn)
{
    ASSERT_EQ(search(1, "total"), std::vector<std::string>{"Receipts/a.png"});
    act("edit", "Receipts/a.png");
    runMain();
    EXPECT_FALSE(app->isShown) << "the drawing closes first";
    finishHide();
    advance(0.6);
    runMainWaiting([&] { return web().find("MW.openNote") != nullptr; });
    const FakeWebView::Call* call = web().find("MW.openNote");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ((*call->arguments)["kind"], "edit");
    EXPECT_EQ((*call->arguments)["prefill"],
              (json{{"note", "Team lunch"}, {"folder", "Receipts"}, {"tags", json::array({"expenses"})}}));
    ASSERT_TRUE(app->editPath);
    EXPECT_EQ(*app->editPath, "Receipts/a.png");
    // The results of the drawing's view are gone with it.
    EXPECT_TRUE(app->searchShown.empty());
}

TEST_F(SearchViewTest, Action_CopyPutsThePictureOnTheClipboardAndCloses)
{
    ASSERT_EQ(search(1, "lunch").size(), 2u);
    // A shown result that is no picture any more: said, with the bell, and the view stays.
    writeFile(libraryFolder + "/b.png", "not a png");
    act("copy", "b.png");
    runMainWaiting([&] { return logged("could not copy"); });
    EXPECT_TRUE(logged("Glimmerdock: could not copy b.png: it is not a readable image"));
    EXPECT_EQ(fake.desktop.beeps, 1);
    EXPECT_TRUE(app->isShown);

    fake.desktop.clipboardAccepts = false;
    act("copy", "Receipts/a.png");
    runMainWaiting([&] { return logged("refused"); });
    EXPECT_TRUE(logged("Glimmerdock: the clipboard refused Receipts/a.png"));
    EXPECT_TRUE(app->isShown);

    fake.desktop.clipboardAccepts = true;
    act("copy", "Receipts/a.png");
    runMainWaiting([&] { return fake.desktop.clipboardWrites > 0; });
    ASSERT_EQ(fake.desktop.clipboardWrites, 1);
    Image copied = images::decodeData(fake.desktop.clipboard.data(), fake.desktop.clipboard.size());
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied.width(), 320);
    EXPECT_EQ(copied.height(), 200);
    EXPECT_EQ(images::rgbaPixels(copied), images::rgbaPixels(images::decodeFile(libraryFolder + "/Receipts/a.png")));
    EXPECT_TRUE(logged("Glimmerdock: copied Receipts/a.png"));
    EXPECT_FALSE(app->isShown);
}

TEST_F(SearchViewTest, Action_OpenAndShowHandTheFileToTheDesktop)
{
    ASSERT_EQ(search(1, "lunch").size(), 2u);
    act("open", "Receipts/a.png");
    runMain();
    ASSERT_EQ(fake.desktop.openedURLs.size(), 1u);
    EXPECT_EQ(fake.desktop.openedURLs[0], "file://" + home + "/Pictures/Glimmer%20Dock/Receipts/a.png");
    EXPECT_FALSE(app->isShown);

    finishHide();
    app->toggle();
    runMain();
    ASSERT_EQ(search(1, "invoice"), std::vector<std::string>{"b.png"});
    act("show", "b.png");
    runMain();
    EXPECT_EQ(fake.notifications.fileManagerPaths, std::vector<std::string>{libraryFolder + "/b.png"});
    EXPECT_FALSE(app->isShown);
}

TEST_F(SearchViewTest, Thumbnail_ServedOnlyForResultsOnShow)
{
    auto thumbnail = [&](const std::string& id) {
        std::optional<std::optional<std::vector<uint8_t>>> got;
        web().thumbnailSource(id, [&](std::optional<std::vector<uint8_t>> png) { got = std::move(png); });
        runMainWaiting([&] { return got.has_value(); });
        EXPECT_TRUE(got.has_value()) << "no reply for " << id;
        return got ? *got : std::nullopt;
    };
    EXPECT_FALSE(thumbnail("b.png")) << "served before any result was shown";
    ASSERT_EQ(search(1, "invoice"), std::vector<std::string>{"b.png"});
    EXPECT_FALSE(thumbnail("c.png")) << "served a file the view did not show";
    EXPECT_FALSE(thumbnail("../Glimmer Dock/b.png"));

    std::optional<std::vector<uint8_t>> png = thumbnail("b.png");
    ASSERT_TRUE(png);
    Image thumb = images::decodeData(png->data(), png->size());
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb.width(), 256) << "a large thumbnail keeps the picture's shape";
    EXPECT_EQ(thumb.height(), 160);
    EXPECT_FALSE(fs::is_empty(home + "/.cache/thumbnails/large")) << "made in the shared cache";

    // Asked twice before the first is made (the page drew its list again): both answered.
    fs::remove_all(home + "/.cache/thumbnails");
    std::vector<std::optional<std::vector<uint8_t>>> replies;
    for (int i = 0; i < 2; ++i)
        web().thumbnailSource("b.png", [&](std::optional<std::vector<uint8_t>> png) { replies.push_back(std::move(png)); });
    runMainWaiting([&] { return replies.size() == 2; });
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& reply : replies) {
        ASSERT_TRUE(reply);
        EXPECT_EQ(images::decodeData(reply->data(), reply->size()).width(), 256);
    }

    // A shown result that is no picture gets no thumbnail, and says why.
    ASSERT_EQ(search(2, "lunch").size(), 2u);
    writeFile(libraryFolder + "/Receipts/a.png", "broken");
    EXPECT_FALSE(thumbnail("Receipts/a.png"));
    EXPECT_TRUE(logged("Glimmerdock: no thumbnail for"));

    app->hide();
    finishHide();
    EXPECT_FALSE(thumbnail("b.png")) << "served after the overlay closed";
}

}  // namespace
}  // namespace gd::test
