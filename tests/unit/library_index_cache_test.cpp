#include "library_fixture.h"

#include "library/LibraryInternal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>

namespace gd::test {
namespace {

using nlohmann::json;

// ---- the written form

// The writer the program used before its own: nlohmann's dump after turning whole doubles
// into integers. Its bytes are the format other programs and people already read.
std::string referenceText(json items)
{
    std::function<void(json&)> wholeNumbers = [&](json& value) {
        if (value.is_object() || value.is_array()) {
            for (auto& child : value) wholeNumbers(child);
        } else if (value.is_number_float()) {
            double d = value.get<double>();
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) value = static_cast<int64_t>(d);
        }
    };
    json top = json::object();
    top["version"] = 1;
    top["items"] = std::move(items);
    wholeNumbers(top["items"]);
    return top.dump(2) + "\n";
}

json variedItems()
{
    return json::parse(R"({
      "Work/Screenshot 2024-03-05 at 14.07.09.png": {
        "kind": "screenshot", "note": "first line\nsecond \"quoted\" back\\slash\ttab é 日本語 😀",
        "tags": ["ui", "Ünïcode", "a/b", ""], "createdAt": 1709644029000.0, "width": 3840, "height": 2160,
        "text": "File Edit View\nSave changes before closing?\r\n\u0001\u001f\u007f\b\f end"},
      "a.png": {"text": ""},
      "é/ü.png": {"note": "", "tags": [], "zeta": {"nested": [1, -2, 0.5, 1e-7, 1e300, 2.5e15, 1e16, -0.0, 640.0,
                  true, false, null, {}, [], [[]], {"b": 1, "a": {"c": "d"}}], "": "empty name"}},
      "big.png": {"max": 9223372036854775807, "min": -9223372036854775808, "unsigned": 18446744073709551615,
                  "ratio": 0.1, "third": 0.3333333333333333},
      "string item.png": "carried along",
      "array item.png": [1, "two", {"three": 3}],
      "number item.png": 42, "null item.png": null, "empty object.png": {}, "empty array.png": []
    })");
}

TEST(IndexText, SameBytesAsTheReferenceWriter)
{
    const json cases[] = {json::object(), variedItems(), json{{"only.png", {{"note", "x"}}}}};
    for (const auto& items : cases) {
        Result<std::string> text = lib::indexText(items);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, referenceText(items));
    }
}

// A write copies the text of every item it did not change from the one before; after each
// kind of change the bytes are still those of the whole index written afresh.
TEST(IndexText, UnchangedItemsCopiedChangedOnesWrittenAfresh)
{
    lib::Index index;
    index.replaceAll(variedItems());
    ASSERT_TRUE(index.text());
    const struct {
        const char* what;
        std::function<void(lib::Index&)> change;
    } steps[] = {
        {"a member set", [](lib::Index& i) { i.item("a.png")["text"] = "recognised \"now\""; }},
        {"a new item", [](lib::Index& i) { i.item("Work/new.png")["tags"] = json::array({"ui"}); }},
        {"an item removed", [](lib::Index& i) { EXPECT_TRUE(i.erase("big.png")); }},
        {"a non-object item made an object", [](lib::Index& i) { i.item("string item.png")["note"] = "n"; }},
        {"an item put under a new key",
         [](lib::Index& i) {
             json moved = i.items()["é/ü.png"];
             i.erase("é/ü.png");
             i.put("Home/ü.png", moved);
         }},
        {"nothing", [](lib::Index&) {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(index);
        Result<std::string> text = index.text();
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, referenceText(index.items()));
    }
}

// What lands in the file, written in pieces straight from the kept texts: the reference
// writer's bytes after every kind of change, a text longer than the writer's stretches
// included. The expected items are changed beside the index, never read back from it.
TEST_F(LibraryTest, IndexFile_SameBytesAsTheReferenceWriterAfterEachWrite)
{
    json expected = variedItems();
    writeIndexText(referenceText(expected));
    std::string longText;
    for (int i = 0; longText.size() < (size_t(9) << 20); ++i)
        longText += "line " + std::to_string(i) + (i % 5 ? " plain words\n" : " \"q\" \\ \t\u0001 é 😀\n");
    const struct {
        const char* what;
        std::function<void(json&)> change;
    } steps[] = {
        {"nothing", [](json&) {}},
        {"a member with escapes", [](json& i) { i["a.png"]["text"] = "tab\t\"q\"\\ \u0001\u007f é 日本語 😀\r\n"; }},
        {"a new item of numbers",
         [](json& i) {
             i["Work/n.png"] = {{"createdAt", 1709644029000.5}, {"width", 3840}, {"z", -0.0}, {"tiny", 1e-7}};
         }},
        {"an item removed", [](json& i) { i.erase("big.png"); }},
        {"a text longer than a stretch", [&](json& i) { i["Work/Screenshot 2024-03-05 at 14.07.09.png"]["text"] = longText; }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        lib::Index& index = lib::readIndex(root);
        ASSERT_FALSE(index.damaged);
        json before = expected;
        step.change(expected);
        // The same change, made through the index's own verbs.
        for (auto it = before.begin(); it != before.end(); ++it)
            if (!expected.contains(it.key())) index.erase(it.key());
        for (auto it = expected.begin(); it != expected.end(); ++it)
            if (!before.contains(it.key()) || before[it.key()] != *it) index.put(it.key(), *it);
        Outcome written = lib::writeItems(root, index);
        ASSERT_TRUE(written) << written.error();
        EXPECT_TRUE(indexText() == referenceText(expected));
    }
}

TEST(IndexText, InvalidUTF8Fails)
{
    for (const char* bad : {"caf\xe9", "\xff", "cut \xe6\x97"}) {
        json items = {{"a.png", {{"note", bad}}}};
        EXPECT_FALSE(lib::indexText(items)) << bad;
        json inKey = {{std::string("k") + bad, json::object()}};
        EXPECT_FALSE(lib::indexText(inKey)) << bad;
    }
}

// ---- another program's changes between two operations

// Returns once the clock the kernel stamps files with has moved past the file's change time,
// so that what the library reads next can be kept: a change after it has a later time.
void waitForClockToPass(const std::string& path)
{
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    for (int spins = 0;; ++spins) {
        const timespec now = lib::coarseNow();
        if (now.tv_sec > st.st_ctim.tv_sec + 2 ||
            (st.st_ctim.tv_nsec != 0 && (now.tv_sec > st.st_ctim.tv_sec ||
                                         (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))))
            return;
        ASSERT_LT(spins, 100000000) << "the clock did not move";
    }
}

std::string indexWith(const std::string& note, const std::string& tag)
{
    return json{{"version", 1},
                {"items", {{"a.png", {{"note", note}, {"tags", {tag}}}}, {"b.png", {{"note", "b"}}}}}}
        .dump(2);
}

enum class Rewrite { InPlace, InPlaceTimeKept, RenamedOver };

// Another program writes `text`, of the same size as what is there, in its own way.
void rewrite(const std::string& path, const std::string& text, Rewrite how)
{
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(size_t(before.st_size), text.size()) << "the test needs a rewrite of the same size";
    if (how == Rewrite::RenamedOver) {
        const std::string tmp = path + ".theirs";
        std::ofstream(tmp, std::ios::binary) << text;
        ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
    } else {
        std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << text;
        if (how == Rewrite::InPlaceTimeKept) {
            // As a program that puts the old modification time back: only the change time,
            // which no program can set, tells.
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
    }
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    if (how != Rewrite::RenamedOver) {
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    if (how == Rewrite::InPlaceTimeKept) {
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

TEST_F(LibraryTest, OtherProgramsRewrite_SeenByTheNextOperation)
{
    const struct {
        const char* what;
        Rewrite how;
    } cases[] = {
        {"in place", Rewrite::InPlace},
        {"in place, modification time put back", Rewrite::InPlaceTimeKept},
        {"renamed over", Rewrite::RenamedOver},
    };
    touch("a.png");
    touch("b.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeIndexText(indexWith("AAAA", "tag-1"));
        waitForClockToPass(at(".glimmerdock.json"));
        // Both kinds of reader have the first version in memory: the main thread's view and
        // the queue's items (by a write of its own, which it keeps).
        EXPECT_EQ(library().entry(at("a.png"))->note, "AAAA");
        EXPECT_EQ(library().suggestions()["tags"], std::vector<std::string>{"tag-1"});
        library().update("b.png", "mine", std::nullopt, {});
        library().drainForTesting();
        const json mine = items();
        ASSERT_EQ(mine["b.png"]["note"], "mine");
        waitForClockToPass(at(".glimmerdock.json"));
        EXPECT_EQ(library().entry(at("a.png"))->note, "AAAA");

        json theirs = mine;
        theirs["a.png"]["note"] = "BBBB";
        theirs["a.png"]["tags"] = {"tag-2"};
        rewrite(at(".glimmerdock.json"), lib::indexText(theirs).value(), c.how);

        EXPECT_EQ(library().entry(at("a.png"))->note, "BBBB");
        EXPECT_EQ(library().suggestions()["tags"], std::vector<std::string>{"tag-2"});
        // The next write starts from their version, not from the queue's copy of the old one.
        library().update("b.png", "mine again", std::nullopt, {});
        library().drainForTesting();
        EXPECT_EQ(items()["a.png"]["note"], "BBBB");
        EXPECT_EQ(items()["b.png"]["note"], "mine again");
    }
}

// The readers and the writer never see a copy of the index that the file no longer holds,
// whatever took its place.
TEST_F(LibraryTest, IndexReplacedByOtherKinds_SeenByTheNextOperation)
{
    touch("a.png");
    library().update("a.png", "kept", std::nullopt, {"t"});
    library().drainForTesting();
    ASSERT_EQ(library().entry(at("a.png"))->note, "kept");

    fs::remove(at(".glimmerdock.json"));
    EXPECT_EQ(library().entry(at("a.png"))->note, "");
    EXPECT_TRUE(library().suggestions()["tags"].empty());

    writeIndexText(indexWith("AAAA", "tag-1"));
    fs::rename(at(".glimmerdock.json"), at("Work.json"));
    fs::create_symlink("Work.json", at(".glimmerdock.json"));
    EXPECT_EQ(library().entry(at("a.png"))->note, "AAAA") << "a link inside the library is read";
    std::ofstream(at("Work.json"), std::ios::binary) << indexWith("CCCC", "tag-3");
    EXPECT_EQ(library().entry(at("a.png"))->note, "CCCC") << "the link's target changed";
}

// ---- the backfill's writes

// Texts are stored a batch at a time: the index is not rewritten for every image, and a crash
// loses no more than one batch (which the next scan reads again).
TEST_F(LibraryTest, Backfill_StoresTextsInBatches)
{
    const int images = 20;
    for (int i = 0; i < images; ++i) writeImage("shot " + std::to_string(100 + i) + ".png", 4 + i, 4);
    std::mutex mutex;
    std::vector<size_t> storedBefore;  // texts in the index as each recognition begins
    library().setRecognizerForTesting([&](const Image& image) {
        library().drainQueueForTesting();  // whatever was handed to the queue is written
        size_t stored = 0;
        const json now = items();
        for (const auto& [key, item] : now.items()) stored += item.contains("text");
        std::lock_guard lock(mutex);
        storedBefore.push_back(stored);
        return "text of " + std::to_string(image.width());
    });
    library().readMissingText();
    library().drainForTesting();

    ASSERT_EQ(storedBefore.size(), size_t(images));
    // Never more unwritten texts than a batch, and fewer writes than images.
    size_t writes = 0;
    for (size_t i = 0; i < storedBefore.size(); ++i) {
        EXPECT_LE(i - storedBefore[i], 16u) << "recognition " << i;
        if (i > 0 && storedBefore[i] != storedBefore[i - 1]) ++writes;
    }
    EXPECT_LT(writes, 3u) << ::testing::PrintToString(storedBefore);
    const json all = items();
    for (int i = 0; i < images; ++i)
        EXPECT_EQ(all["shot " + std::to_string(100 + i) + ".png"]["text"], "text of " + std::to_string(4 + i));
}

}  // namespace
}  // namespace gd::test
