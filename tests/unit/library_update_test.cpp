/*
 * Checks how edits and removals of library items keep the index and the image files in step. Each
 * test lays out files, and mostly an index, under a temporary root, then calls the library and
 * drains it before looking at the result, since the work may still be pending when the call
 * returns. Results are read back from disk, and the log lines tell a completed edit, a refused one
 * and a silent no-op apart.
 */
#include "library_fixture.h"

#include "platform/FileInfo.h"

#include <ctime>

namespace gd::test {
namespace {

using nlohmann::json;

// Has more fields than an edit passes in, so a move that dropped the text or the creation time
// would show.
const json kSaved = {{"kind", "screenshot"}, {"width", 8}, {"height", 6}, {"text", "words"}, {"createdAt", 1000},
                     {"note", "old"}, {"tags", {"old"}}};

TEST_F(LibraryTest, Update_MoveTable)
{
    // "New" is left out on purpose: the move of j.png has to create its folder.
    fs::create_directories(at("Work"));
    fs::create_directories(at("Home"));
    struct Case {
        std::string path;
        // No value, an empty string and blanks all mean the root. Case is ignored when matching a
        // folder, so "work" leaves a file of "Work" where it is.
        std::optional<std::string> folder;
        std::vector<std::string> alreadyThere;  // files in the way at the target
        // Equal to path when the file must stay put. A taken name gets the first free number from
        // 2 up: with d.png and d (2).png in Home, the result is d (3).png.
        std::string newKey;
    } cases[] = {
        {"a.png", std::nullopt, {}, "a.png"},
        {"b.png", "  ", {}, "b.png"},
        {"Work/c.png", "Home", {"Home/c.png"}, "Home/c (2).png"},
        {"Work/d.png", "Home", {"Home/d.png", "Home/d (2).png"}, "Home/d (3).png"},
        {"Work/e.png", std::nullopt, {}, "e.png"},
        {"Work/f.png", "", {"f.png"}, "f (2).png"},
        {"Work/g.png", "work", {}, "Work/g.png"},
        {"Work/h.png", "WORK", {}, "Work/h.png"},
        {"Work/i.png", "Work", {}, "Work/i.png"},
        {"j.png", "New", {}, "New/j.png"},
        {"Work/k", "Home", {}, "Home/k"},  // no extension
    };
    json index = json::object();
    for (const auto& c : cases) {
        // The content names the original path, so after a move it proves which file arrived.
        touch(c.path, "image " + c.path);
        for (const auto& other : c.alreadyThere) touch(other, "other");
        index[c.path] = kSaved;
    }
    writeItems(index);

    // All edits are queued before one drain and share one tree, so a new row needs paths and a
    // target that no other row uses.
    for (const auto& c : cases) library().update(c.path, "new note", c.folder, {"t1", "t2"});
    library().drainForTesting();

    json after = items();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        json expected = kSaved;
        expected["note"] = "new note";
        expected["tags"] = {"t1", "t2"};
        EXPECT_EQ(after[c.newKey], expected);
        EXPECT_EQ(readFile(at(c.newKey)), "image " + c.path);
        if (c.newKey != c.path) {
            EXPECT_FALSE(after.contains(c.path));
            EXPECT_FALSE(fs::exists(at(c.path)));
        }
        for (const auto& other : c.alreadyThere) EXPECT_EQ(readFile(at(other)), "other") << "never replaced";
        EXPECT_TRUE(logs.contains("Glimmerdock: edited " + c.newKey));
    }
}

// A file without an index entry gets one holding just the note, the tags and a creation time. The
// folder given is the one it is already in, so nothing moves.
TEST_F(LibraryTest, Update_HandCopiedFileGetsItsCreationDate)
{
    const double before = double(std::time(nullptr));
    touch("Work/copied.png");
    // std::time drops the fraction: a file made at 100.7 s may see 100 here, so the upper bound is
    // 101.
    const double after = double(std::time(nullptr)) + 1;
    library().update("Work/copied.png", "n", std::string("Work"), {"x"});
    library().drainForTesting();
    json item = items()["Work/copied.png"];
    EXPECT_EQ(item.size(), 3u) << item.dump();
    EXPECT_EQ(item["note"], "n");
    EXPECT_EQ(item["tags"], json({"x"}));
    ASSERT_TRUE(item["createdAt"].is_number_integer()) << item.dump();
    const double created = item["createdAt"].get<double>() / 1000;
    EXPECT_GE(created, before - 1);
    EXPECT_LE(created, after);
    // The index holds whole milliseconds, while creationDate gives seconds with a fraction.
    EXPECT_EQ(item["createdAt"].get<double>(), std::round(*files::creationDate(at("Work/copied.png")) * 1000));
}

TEST_F(LibraryTest, Update_FileGoneOrNotInTheLibrary)
{
    fs::create_directories(temp + "/Outside");
    std::ofstream(temp + "/Outside/x.png") << "outside";
    touch("Work/Old/deep.png", "deep");
    touch(".hidden/h.png", "hidden");
    writeItems({{"gone.png", {{"note", "old"}}}});
    const std::string before = indexText();

    // The entry exists but its file does not: the edit is dropped without a log line, and the
    // stale entry stays.
    library().update("gone.png", "n", std::string("Work"), {});  // deleted while the dialog was open
    library().drainForTesting();
    EXPECT_EQ(indexText(), before);
    EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());

    // Files count only in the root or one visible folder down. The last path starts inside the
    // library but resolves outside it.
    for (const std::string path : {"../Outside/x.png", "Work/Old/deep.png", ".hidden/h.png", "/etc/hostname", "Work/../../Outside/x.png"}) {
        library().update(path, "n", std::string("Moved"), {});
        library().drainForTesting();
        EXPECT_TRUE(logs.contains("Glimmerdock: could not move " + path + ": not a file of the library")) << path;
    }
    EXPECT_EQ(readFile(temp + "/Outside/x.png"), "outside");
    EXPECT_EQ(readFile(at("Work/Old/deep.png")), "deep");
    EXPECT_EQ(readFile(at(".hidden/h.png")), "hidden");
    // A refused edit must not leave its target folder behind.
    EXPECT_FALSE(fs::exists(at("Moved")));
    EXPECT_EQ(indexText(), before);
}

TEST_F(LibraryTest, Update_MoveFailsLeavesFileAndIndex)
{
    touch("a.png", "pixels");
    touch("Notes", "a file where the folder would go");
    writeItems({{"a.png", kSaved}});
    const std::string before = indexText();
    // A plain file holds the folder's name, so the move fails, and the new note and tags must be
    // dropped with it.
    library().update("a.png", "lost", std::string("Notes"), {"t"});
    library().drainForTesting();
    EXPECT_TRUE(logs.containsPrefix("Glimmerdock: could not move a.png: ")) << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: edited"));
    EXPECT_EQ(readFile(at("a.png")), "pixels");
    EXPECT_EQ(indexText(), before);
}

TEST_F(LibraryTest, ForgetMissing_RemovesOnlyItemsOfDeletedFiles)
{
    touch("here.png");
    fs::create_directories(temp + "/Outside");
    // Written compactly: a rewrite would pretty-print it, so unchanged bytes mean no write.
    writeItems({{"here.png", {{"note", "stays"}}}, {"Work/gone.png", {{"note", "goes"}}}, {"other.png", {{"note", "kept"}}}});
    const std::string before = indexText();

    // The first file still exists; the others match no key in the index. Draining after each call
    // ties an unwanted write to its path.
    for (const std::string file : {at("here.png"), temp + "/Outside/gone.png", at("never-indexed.png"), at(".x/gone.png"),
                                   at("Work/Old/gone.png")}) {
        library().forgetMissing(file);
        library().drainForTesting();
        EXPECT_EQ(indexText(), before) << file;
    }

    library().forgetMissing(at("Work/gone.png"));
    library().drainForTesting();
    json after = items();
    EXPECT_FALSE(after.contains("Work/gone.png"));
    EXPECT_EQ(after["here.png"]["note"], "stays");
    // This item has no file either, but a call drops only the item of the file it names.
    EXPECT_EQ(after["other.png"]["note"], "kept");
    EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());
}

}  // namespace
}  // namespace gd::test
