#include "library_fixture.h"

#include <set>

namespace gd::test {
namespace {

using nlohmann::json;
using Lists = std::map<std::string, std::vector<std::string>>;

TEST_F(LibraryTest, Suggestions_EmptyOrMissingLibrary)
{
    const Lists empty{{"folders", {}}, {"tags", {}}};
    EXPECT_EQ(library().suggestions(), empty);
    fs::create_directories(root);
    EXPECT_EQ(library().suggestions(), empty);
    writeItems(json::object());
    EXPECT_EQ(library().suggestions(), empty);
}

TEST_F(LibraryTest, Suggestions_FoldersByLastUseThenName)
{
    // Created in an order unlike the expected one, so the listing order cannot pass for it.
    for (const char* folder : {"Beta", "Home", "alpha", "Work", ".cache", "Empty Items"}) fs::create_directories(at(folder));
    touch("Notes");  // a file, not a folder
    writeItems({
        {"Work/a.png", {{"createdAt", 200}}},
        {"Work/b.png", {{"createdAt", 20}}},
        {"Home/a.png", {{"createdAt", 100.0}}},
        {"Gone/a.png", {{"createdAt", 900}, {"tags", {"kept"}}}},  // folder no longer on disk
        {"top.png", {{"createdAt", 5000}}},                         // in the root: no folder
        {".cache/x.png", {{"createdAt", 800}}},
        {"Empty Items/x.png", {{"note", "no time"}}},
        {"Empty Items/y.png", {{"createdAt", "yesterday"}}},  // not a number: time 0
    });
    EXPECT_EQ(library().suggestions()["folders"], (std::vector<std::string>{"Work", "Home", "alpha", "Beta", "Empty Items"}));
}

TEST_F(LibraryTest, Suggestions_TagsByCountThenLastUse)
{
    writeItems({
        {"a.png", {{"tags", {"ui"}}, {"createdAt", 10}}},
        {"b.png", {{"tags", {"ui", "api"}}, {"createdAt", 50}}},
        {"c.png", {{"tags", {"ui"}}, {"createdAt", 30}}},
        {"d.png", {{"tags", {"api", "api"}}, {"createdAt", 90}}},  // twice in one item counts twice
        {"e.png", {{"tags", {"x"}}, {"createdAt", 500}}},
        {"f.png", {{"tags", json::parse(R"(["x", 5])")}, {"createdAt", 600}}},  // not all strings: no tags
        {"g.png", {{"tags", {"Design"}}, {"createdAt", "soon"}}},
        {"h.png", {{"tags", {"design"}}}},
        {"i.png", {{"tags", "ui"}}},
    });
    std::vector<std::string> tags = library().suggestions()["tags"];
    ASSERT_EQ(tags.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(tags.begin(), tags.begin() + 3), (std::vector<std::string>{"api", "ui", "x"}));
    // Same count and last use: either order, but both spellings are there.
    EXPECT_EQ(std::set<std::string>(tags.begin() + 3, tags.end()), (std::set<std::string>{"Design", "design"}));
}

TEST_F(LibraryTest, Suggestions_DamagedIndexCountsAsEmpty)
{
    fs::create_directories(at("b"));
    fs::create_directories(at("A"));
    writeIndexText(R"({"items":{"b/x.png":{"createdAt":5,"tags":["t"]}}, "broken": )");
    EXPECT_EQ(library().suggestions(), (Lists{{"folders", {"A", "b"}}, {"tags", {}}}));
}

}  // namespace
}  // namespace gd::test
