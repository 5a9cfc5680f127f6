/*
 * Runs searchCommand as main would, with a program name and an argument vector, and compares its
 * status and the text it prints. The fixture fills a library with two files and three index items,
 * one of them without a file, so that matches which must not be printed are covered too. A status
 * of 0 goes with printed matches, 1 with none, and no status at all means the arguments were not a
 * search.
 */
#include "app/SearchCommand.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace gd::test {
namespace {

class SearchCommandTest : public LibraryTest {
protected:
    struct Answer {
        std::optional<int> status;
        std::string out;
    };
    static Answer call(std::vector<std::string> args)
    {
        // The program name goes in before any pointer is taken: inserting later could move the
        // strings and leave argv dangling.
        args.insert(args.begin(), "glimmerdock");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::FILE* out = std::tmpfile();
        Answer answer{searchCommand(int(args.size()), argv.data(), out), ""};
        // The stream was just written to; it has to be repositioned before it can be read, and
        // reading must start at the first byte.
        std::rewind(out);
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) answer.out.append(buffer, n);
        std::fclose(out);
        return answer;
    }

    void SetUp() override
    {
        LibraryTest::SetUp();
        touch("Work/old.png");
        touch("new.png");
        writeItems({
            {"Work/old.png", {{"text", "Invoice total 12"}, {"createdAt", 1000}, {"kind", "screenshot"}}},
            {"new.png", {{"note", "invoice"}, {"createdAt", 500}}},
            {"gone.png", {{"note", "invoice"}, {"createdAt", 9000}}},  // its file was deleted
        });
    }
};

TEST_F(SearchCommandTest, Search_PrintsExistingMatchesBestFirst)
{
    // In the first case new.png leads although its createdAt is the smaller, so the order is not
    // simply newest first. In the second, every word has to match: "tot" is found in "total",
    // which only Work/old.png has.
    struct Case {
        std::vector<std::string> args;
        std::optional<int> status;
        std::string out;
    } cases[] = {
        {{"--search", "INVOICE"}, 0, at("new.png") + "\n" + at("Work/old.png") + "\n"},
        {{"--search", "invoice", "tot"}, 0, at("Work/old.png") + "\n"},
        {{"--search", "nothing"}, 1, ""},
        {{"--search", "gone"}, 1, ""},  // matches only an item whose file has gone
        {{"--search"}, 1, ""},
        {{"--search", "--", "--json"}, 1, ""},  // after "--" every argument is a word
        {{"glimmerdock://edit?file=/x.png"}, std::nullopt, ""},
        {{}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        Answer answer = call(c.args);
        std::string shown;
        for (auto& a : c.args) shown += a + " ";
        EXPECT_EQ(answer.status, c.status) << shown;
        EXPECT_EQ(answer.out, c.out) << shown;
    }
}

TEST_F(SearchCommandTest, SearchJson_PrintsEachPathWithItsIndexItem)
{
    Answer answer = call({"--search", "--json", "total"});
    EXPECT_EQ(answer.status, 0);
    // With exceptions off, output that is not JSON becomes a discarded value, which fails the
    // comparison instead of throwing.
    nlohmann::json printed = nlohmann::json::parse(answer.out, nullptr, false);
    nlohmann::json expected = nlohmann::json::array(
        {{{"path", at("Work/old.png")},
          {"item", {{"text", "Invoice total 12"}, {"createdAt", 1000}, {"kind", "screenshot"}}}}});
    EXPECT_EQ(printed, expected) << answer.out;

    answer = call({"--json", "--search", "total"});  // --search must come first
    EXPECT_EQ(answer.status, std::nullopt);
    // Here --json follows the word and still counts as an option. No match prints an empty array,
    // not nothing, so a reader can parse the output either way.
    answer = call({"--search", "nothing", "--json"});
    EXPECT_EQ(answer.status, 1);
    EXPECT_EQ(nlohmann::json::parse(answer.out, nullptr, false), nlohmann::json::array());
}

}  // namespace
}  // namespace gd::test
