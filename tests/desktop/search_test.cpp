// `glimmerdock --search` run as a user runs it, from a terminal: the same answer with the
// program running and without it, no display needed, and an exit status scripts can test.

#include "desktop/DesktopHarness.h"

#include <nlohmann/json.hpp>

namespace gd::desktop {
namespace {

namespace fs = std::filesystem;

class SearchCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* rel : {"Receipts/Screenshot 1.png", "Screenshot 2.png", "Screenshot 3.png"}) {
            fs::create_directories(fs::path(library + "/" + rel).parent_path());
            std::ofstream(library + "/" + rel) << "png bytes are not read by a search";
        }
        nlohmann::json items = {
            {"Receipts/Screenshot 1.png", {{"text", "Café Müller\nTOTAL 12,50"}, {"createdAt", 1000}}},
            {"Screenshot 2.png", {{"note", "lunch receipt"}, {"createdAt", 500}}},
            {"Screenshot 3.png", {{"text", "nothing to see"}, {"createdAt", 3000}}},
        };
        std::ofstream(library + "/.glimmerdock.json") << nlohmann::json{{"version", 1}, {"items", items}}.dump(2);
    }

    // The program run to its end in the test's home, as from a terminal there.
    CommandResult search(std::vector<std::string> words, std::map<std::string, std::string> extra = {}) const
    {
        std::vector<std::string> argv = {"env"};
        for (auto& kv : home.environment(extra)) argv.push_back(kv);
        argv.push_back(bundlePath() + "/bin/glimmerdock");
        argv.push_back("--search");
        for (auto& w : words) argv.push_back(w);
        return run(argv, 20);
    }

    Home home;
    const std::string library = home.defaultLibrary();
};

TEST_F(SearchCommand, Search_AnswersTheSameWithAndWithoutTheProgramRunning)
{
    const std::string expected = library + "/Screenshot 2.png\n" + library + "/Receipts/Screenshot 1.png\n";
    CommandResult alone = search({"RECEI"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.out, expected);
    // No display: a search must not need one.
    CommandResult headless = search({"cafe", "muller"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(headless.status, 0) << headless.err;
    EXPECT_EQ(headless.out, library + "/Receipts/Screenshot 1.png\n");
    CommandResult none = search({"invoice"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");

    // The first start's notice would add a line of its own to the transcript compared below.
    home.writeDefaults({{"didShowStartNotice", "true"}});
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    size_t from = app.mark();
    CommandResult running = search({"RECEI"});
    EXPECT_EQ(running.status, 0) << running.err;
    EXPECT_EQ(running.out, expected);
    CommandResult json = search({"--json", "total"});
    EXPECT_EQ(json.status, 0) << json.err;
    nlohmann::json printed = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(printed.is_array() && printed.size() == 1) << json.out;
    EXPECT_EQ(printed[0]["path"], library + "/Receipts/Screenshot 1.png");
    EXPECT_EQ(printed[0]["item"]["text"], "Café Müller\nTOTAL 12,50");
    // The search was not handed to the running copy: it printed nothing about it.
    waitQuiet(app);
    EXPECT_EQ(app.mark(), from) << app.transcript();
    EXPECT_TRUE(app.started());
}

}  // namespace
}  // namespace gd::desktop
