#include "library/LibrarySearch.h"
#include "library/LibraryInternal.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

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

// The library as a model beside the index file: every step changes both, then every query
// answered by the kept catalog must equal the answer of a catalog folded afresh.
class LibrarySearchChangesTest : public LibraryTest {
public:
    std::map<std::string, Item> model;

    static nlohmann::json jsonOf(const Item& item)
    {
        return {{"kind", "screenshot"}, {"note", item.note}, {"tags", item.tags}, {"text", item.text},
                {"createdAt", item.createdAt}};
    }
    // Through the writer, as a save, an edit or a recognition changes the index.
    void put(const Item& item)
    {
        model[item.path] = item;
        ASSERT_TRUE(lib::updateItem(root, item.path, [&](nlohmann::json& value) { value = jsonOf(item); }));
    }
    void remove(const std::string& path)
    {
        model.erase(path);
        lib::Index& index = lib::readIndex(root);
        index.erase(path);
        ASSERT_TRUE(lib::writeItems(root, index));
    }
    // As another program would: the whole file written anew, in place.
    void rewriteAll()
    {
        nlohmann::json items = nlohmann::json::object();
        for (const auto& [path, item] : model) items[path] = jsonOf(item);
        writeItems(items);
    }
    static std::vector<std::string> pathsOf(const search::Found& found)
    {
        std::vector<std::string> paths;
        for (size_t i = 0; i < found.size(); ++i) paths.push_back(found[i].path);
        return paths;
    }
    void expectSameAsFresh(const std::vector<std::string>& queries, const std::string& step)
    {
        std::vector<Item> items;
        for (const auto& [path, item] : model) items.push_back(item);
        Catalog fresh(items);
        for (const auto& query : queries)
            EXPECT_EQ(pathsOf(search::searchLibrary(library(), query)), pathsFound(fresh, query))
                << "after " << step << ", query \"" << query << "\"";
    }
    // The item under `path` as the kept catalog holds it: the same object while it is kept.
    const Item* kept(const std::string& path)
    {
        search::Found found = search::searchLibrary(library(), path.substr(0, path.find('.')));
        for (size_t i = 0; i < found.size(); ++i)
            if (found[i].path == path) return &found[i];
        return nullptr;
    }
};

TEST_F(LibrarySearchChangesTest, ChangedAddedAndRemovedItems_AnswerAsAFreshCatalog)
{
    for (const Item& item : gd::test::library()) put(item);
    const std::vector<std::string> queries = {"recei", "deploy", "deploy failed", "failed build", "total", "zoe",
                                              "ångström", "invoice", "inv", "refused", "work", "note", "e",
                                              "apples pears", "expenses", "café bill"};
    expectSameAsFresh(queries, "the first fold");

    struct Step {
        const char* what;
        std::function<void(LibrarySearchChangesTest&)> change;
    } steps[] = {
        {"recognised text stored", [](auto& t) { t.put({"empty.png", "", {}, "Invoice 7 total due", 0}); }},
        {"a note edited", [](auto& t) { t.put({"Screenshot one.png", "deploy fixed", {}, "error: connection refused", 1000}); }},
        {"tags changed", [](auto& t) { t.put({"Work/log.png", "", {"expenses", "note"}, "deploy step 3\nthe build failed at link", 4000}); }},
        {"a save", [](auto& t) { t.put({"Work/new.png", "apples", {}, "pears and apples", 5000}); }},
        {"the only item with a word removed", [](auto& t) { t.remove("Straße.png"); }},
        {"an item removed and one saved", [](auto& t) {
             t.remove("Receipt 2024.png");
             t.put({"Receipt 2025.png", "", {}, "Your receipt:\n(order #5522)", 2500});
         }},
        {"a save and its text stored before any search", [](auto& t) {
             t.put({"Work/shot.png", "", {}, "", 5500});
             t.put({"Work/shot.png", "", {}, "invoice refused", 5500});
         }},
        {"a save removed again before any search", [](auto& t) {
             t.put({"gone.png", "total", {}, "", 5600});
             t.remove("gone.png");
         }},
        {"the same item written again", [](auto& t) { t.put(t.model.at("Work/new.png")); }},
        {"a word back after its last item went", [](auto& t) { t.put({"Straße.png", "", {}, "Ångström", 600}); }},
        {"another program's rewrite", [](auto& t) {
             t.model["Screenshot one.png"].text = "refused twice";
             t.model.erase("Work/new.png");
             t.model["Later.png"] = {"Later.png", "note", {}, "deploy total", 6000};
             t.rewriteAll();
         }},
        {"a write after the rewrite", [](auto& t) { t.put({"Work/new.png", "pears", {}, "", 7000}); }},
        {"everything removed", [](auto& t) {
             for (auto path : {"Receipts/Café bill.png", "Receipt 2025.png", "Screenshot one.png", "Work/log.png",
                               "Straße.png", "empty.png", "Later.png", "Work/new.png", "Work/shot.png"})
                 t.remove(path);
         }},
        {"a save into an empty library", [](auto& t) { t.put({"a.png", "deploy", {}, "total", 1}); }},
    };
    for (const Step& step : steps) {
        step.change(*this);
        expectSameAsFresh(queries, step.what);
    }
}

TEST_F(LibrarySearchChangesTest, WordsCrowdingOneGap_AnswerAsAFreshCatalog)
{
    // Each new word sorts just after the last and before "mb": the room between the two is
    // halved every time, until every word has to be labelled again.
    put({"edge.png", "mb", {}, "m", 0});
    std::string word = "m";
    std::vector<std::string> queries = {"m", "mb", "ma", "edge", "maa mb", "m mb"};
    for (int i = 0; i < 48; ++i) {
        word += 'a';
        // The words apart by one, two or three: closeness tells them apart.
        std::string between;
        for (int k = 0; k < i % 3; ++k) between += "x ";
        put({"word" + std::to_string(i) + ".png", "", {}, word + " " + between + "mb", double(i % 2)});
        if (i % 8 == 7) queries.push_back(word);
        expectSameAsFresh(queries, "adding \"" + word + "\"");
    }
    remove("word3.png");
    put({"word40.png", "", {}, "mab", 0});
    expectSameAsFresh(queries, "the last changes");
}

TEST_F(LibrarySearchChangesTest, SearchesWhileTheWriterChangesItems_EndAsAFreshCatalog)
{
    for (const Item& item : gd::test::library()) put(item);
    std::atomic<bool> writing{true};
    std::atomic<size_t> answered{0};
    auto searcher = [&] {
        const char* queries[] = {"deploy", "total", "shot", "recei"};
        for (size_t i = 0; writing || i < 4; ++i) {
            search::Found found = search::searchLibrary(library(), queries[i % 4]);
            for (size_t k = 0; k < found.size(); ++k) ASSERT_FALSE(found[k].path.empty());
            ++answered;
        }
    };
    std::thread a(searcher), b(searcher);
    for (int i = 0; i < 60; ++i) {
        const std::string path = "shot" + std::to_string(i % 20) + ".png";
        if (i % 7 == 6) remove(path);
        else put({path, i % 2 ? "deploy" : "", {}, "total " + std::to_string(i), double(i)});
    }
    writing = false;
    a.join();
    b.join();
    EXPECT_GT(answered.load(), 0u);
    expectSameAsFresh({"deploy", "total", "shot", "shot1", "total 5", "recei"}, "the writes");
}

TEST_F(LibrarySearchChangesTest, AWriteOverAnIndexTheWriterFoundDamaged_AnswersAsAFreshCatalog)
{
    // Not JSON for the writer, who sets it aside and starts afresh; search, which never looks
    // at "kind", reads its items.
    writeIndexText(R"({"version": 1, "items": {"a.png": {"note": "alpha", "kind": tru}}})");
    // Past the clock tick it was written in, so that both sides trust its stamp.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(pathsOf(search::searchLibrary(library(), "alpha")), std::vector<std::string>{"a.png"});
    put({"b.png", "beta", {}, "alpha", 1});
    expectSameAsFresh({"alpha", "beta", "a"}, "the write");
}

TEST_F(LibrarySearchChangesTest, ItemsNotChanged_AreNotFoldedAgain)
{
    put({"a.png", "alpha", {}, "first", 1});
    put({"b.png", "beta", {}, "second", 2});
    const Item* a = kept("a.png");
    ASSERT_NE(a, nullptr);

    put({"b.png", "beta", {}, "second, edited", 3});  // through the writer
    EXPECT_EQ(kept("a.png"), a);
    model["b.png"].text = "another program";
    rewriteAll();  // read whole, but a.png is what it was
    EXPECT_EQ(kept("a.png"), a);
    put({"a.png", "alpha", {}, "changed", 1});
    ASSERT_NE(kept("a.png"), nullptr);
    EXPECT_EQ(kept("a.png")->text, "changed");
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
