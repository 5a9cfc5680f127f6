#include "library/LibrarySearch.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

namespace gd::test {
namespace {

using search::Catalog;
using search::Item;

std::vector<std::string> pathsFound(const Catalog& catalog, std::string_view query)
{
    std::vector<std::string> paths;
    for (size_t index : catalog.find(query)) paths.push_back(catalog.item(index).path);
    return paths;
}

// One small library whose items each exist to tell two matching rules apart.
std::vector<Item> library()
{
    return {
        {"Receipts/Café bill.png", "Lunch with Zoë", {"expenses"}, "TOTAL 12,50 €\nMerci!", 3000},
        {"Receipt 2024.png", "", {}, "Your receipt:\n(order #5521)", 2000},
        {"Screenshot one.png", "deploy failed", {}, "error: connection refused", 1000},
        {"Work/log.png", "", {"build"}, "deploy step 3\nthe build failed at link", 4000},
        {"Straße.png", "", {}, "ﬁnance Ångström", 500},
        {"empty.png", "", {}, "", 0},
    };
}

TEST(LibrarySearchTest, Find_MatchesByFoldedWordsAndPrefixes)
{
    Catalog catalog(library());
    struct Case {
        const char* query;
        std::vector<std::string> expected;
    } cases[] = {
        // Case and accents on either side, both ways round.
        {"CAFE", {"Receipts/Café bill.png"}},
        {"zoe", {"Receipts/Café bill.png"}},
        {"Zoë", {"Receipts/Café bill.png"}},
        {"mérci", {"Receipts/Café bill.png"}},
        {"angstrom", {"Straße.png"}},
        {"strasse", {"Straße.png"}},   // case folding, not just lower case
        {"finance", {"Straße.png"}},   // the "ﬁ" ligature decomposes
        // A word that begins a longer one finds it; the inside of a word does not.
        {"recei", {"Receipts/Café bill.png", "Receipt 2024.png"}},  // folder and name tie: newest first
        {"eceipt", {}},
        // Punctuation at word edges is not part of the word, on either side.
        {"order", {"Receipt 2024.png"}},
        {"(order", {"Receipt 2024.png"}},
        {"5521)", {"Receipt 2024.png"}},
        {"receipt:", {"Receipts/Café bill.png", "Receipt 2024.png"}},
        {"12,50", {"Receipts/Café bill.png"}},
        // Every word must occur, in any of the fields: here note and recognised text.
        {"lunch total", {"Receipts/Café bill.png"}},
        {"lunch refused", {}},
        {"expenses", {"Receipts/Café bill.png"}},   // tag
        {"receipts bill", {"Receipts/Café bill.png"}},  // folder and file name
        {"png", {}},  // the extension is not a word of the name
        // Queries without words.
        {"", {}},
        {"   \n\t", {}},
        {"!!! ...", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(pathsFound(catalog, c.query), c.expected) << "query: " << c.query;
}

TEST(LibrarySearchTest, Find_RanksNoteAndTagsAboveTextThenClosenessThenNewest)
{
    Catalog catalog({
        {"text-old.png", "", {}, "invoice march", 100},
        {"text-new.png", "", {}, "invoice march", 900},
        {"text-apart.png", "", {}, "invoice one two three four five march", 5000},
        {"tag.png", "", {"invoice"}, "march", 50},
        {"note.png", "the invoice", {}, "march", 10},
        {"name invoice.png", "", {}, "march", 20},
    });
    // Note and tag tie (the newer first), the file name next, then text: close together,
    // newest first among equally close, words far apart last.
    EXPECT_EQ(pathsFound(catalog, "invoice march"),
              (std::vector<std::string>{"tag.png", "note.png", "name invoice.png", "text-new.png", "text-old.png",
                                        "text-apart.png"}));
}

TEST(LibrarySearchTest, Find_LongAndOddQueriesAnswerSafely)
{
    Catalog catalog(library());
    std::string longWord(10000, 'a');
    EXPECT_TRUE(catalog.find(longWord).empty());
    std::string manyWords;
    while (manyWords.size() < 10000) manyWords += "deploy failed ";
    EXPECT_EQ(pathsFound(catalog, manyWords), (std::vector<std::string>{"Screenshot one.png", "Work/log.png"}));
    std::string distinctWords;
    for (int i = 0; distinctWords.size() < 10000; ++i) distinctWords += "w" + std::to_string(i) + " ";
    EXPECT_TRUE(catalog.find(distinctWords).empty());
    // Invalid UTF-8 in the query is folded byte by byte, never crashes.
    EXPECT_TRUE(catalog.find(std::string("\xff\xfe deploy", 9)).size() <= 2);
}

TEST(LibrarySearchTest, MatchingLine_IsTheFirstLineHoldingAQueryWord)
{
    Item item{"a.png", "", {}, "first line\n  The build FAILED at link  \nfailed again", 0};
    EXPECT_EQ(search::matchingLine(item, "fail"), "The build FAILED at link");
    EXPECT_EQ(search::matchingLine(item, "nothing"), "");
    EXPECT_EQ(search::matchingLine(item, ""), "");
}

TEST(LibrarySearchTest, Highlighted_MarksTheWordsTheQueryFound)
{
    using Pieces = std::vector<search::Piece>;
    struct Case {
        const char* text;
        const char* query;
        Pieces expected;
    };
    const Case cases[] = {
        {"TOTAL 12,50 due", "total", {{"TOTAL", true}, {" 12,50 due", false}}},
        // Prefixes, accents and case fold as in matching; the whole word is marked.
        {"Café Müller", "cafe mull", {{"Café", true}, {" ", false}, {"Müller", true}}},
        // Punctuation at the edges stays outside the mark, inside a word it stays in.
        {"see (receipt), re-sent", "recei re", {{"see (", false}, {"receipt", true}, {"), ", false}, {"re-sent", true}}},
        // A word that only ends with the query word is no hit.
        {"unreceipted", "receipt", {{"unreceipted", false}}},
        {"tabs\tand\u00a0spaces", "and", {{"tabs\t", false}, {"and", true}, {"\u00a0spaces", false}}},
        {"nothing here", "", {{"nothing here", false}}},
        {"", "word", {}},
        // Broken UTF-8 is cut byte by byte and given back unchanged.
        {"bad \xff\xfe word", "word", {{"bad \xff\xfe ", false}, {"word", true}}},
    };
    for (const Case& c : cases) {
        Pieces got = search::highlighted(c.text, c.query);
        EXPECT_EQ(got, c.expected) << "text: " << c.text << ", query: " << c.query;
        std::string joined;
        for (const auto& piece : got) joined += piece.text;
        EXPECT_EQ(joined, c.text);
    }
}

class LibrarySearchFileTest : public LibraryTest {};

TEST_F(LibrarySearchFileTest, SearchLibrary_ReadsTheIndexAndSeesItsChanges)
{
    // Members of the wrong type read as missing: the item is still found by what is valid.
    writeIndexText(R"({"version": 1, "items": {
        "a.png": {"note": "Quarterly report", "text": 42, "tags": ["q3", 7]},
        "Work/b.png": {"text": "quarterly numbers", "createdAt": "yesterday"},
        "c.png": "not an object",
        "d.png": {"tags": "report", "note": null}
    }})");
    auto paths = [&](std::string_view query) {
        std::vector<std::string> found;
        search::Found results = search::searchLibrary(library(), query);
        for (size_t i = 0; i < results.size(); ++i) found.push_back(results[i].path);
        return found;
    };
    EXPECT_EQ(paths("quarter"), (std::vector<std::string>{"a.png", "Work/b.png"}));
    EXPECT_EQ(paths("report"), (std::vector<std::string>{"a.png"}));
    EXPECT_EQ(paths("q3"), (std::vector<std::string>{}));

    writeIndexText(R"({"version": 1, "items": {"e.png": {"text": "quarterly"}}})");
    EXPECT_EQ(paths("quarter"), (std::vector<std::string>{"e.png"}));

    writeIndexText("{ damaged");
    EXPECT_EQ(paths("quarter"), (std::vector<std::string>{}));
}

TEST_F(LibrarySearchFileTest, ItemsJSON_AnswersTheItemsAsStored)
{
    writeIndexText(R"({"version": 1, "items": {"a.png": {"note": "x", "kind": "drawing"}}})");
    auto answer = search::itemsJSON(library(), {"a.png", "missing.png"});
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(answer[0]), nlohmann::json::parse(R"({"note": "x", "kind": "drawing"})"));
    EXPECT_EQ(answer[1], "{}");
}

}  // namespace
}  // namespace gd::test
