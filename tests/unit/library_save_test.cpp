/*
 * Saves images through the library and checks what reaches the folder, the JSON index, the log and
 * the completion callback. A save only queues its work, so a test calls `save`, drains the
 * library, and then reads `items()` or the files. The later tests make the index write fail, by a
 * process-wide file size limit or a nearly full small disk, and check that the old index survives
 * and nothing is reported as saved. File names carry the local time to the second, so expected
 * names are rebuilt from each item's stored `createdAt`.
 */
#include "library_fixture.h"

#include "fakes/SmallDisk.h"

#include <sys/resource.h>

#include <csignal>
#include <ctime>
#include <regex>
#include <thread>

namespace gd::test {
namespace {

using nlohmann::json;

Image solidImage(int width, int height, uint8_t grey = 230)
{
    // Widening `width` first makes the whole product a `size_t`, so large sizes do not overflow
    // `int`.
    std::vector<uint8_t> pixels(size_t(width) * height * 4, grey);
    // Alpha is every fourth byte, starting at index 3; setting it to 255 keeps the image opaque
    // whatever grey was asked for.
    for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    return images::fromPixels(width, height, PixelFormat::RGBA8, pixels.data());
}

// The name a save at `createdAt` (milliseconds) gets before any collision.
std::string baseName(const std::string& prefix, double createdAt)
{
    // Dividing and truncating drops the milliseconds: 1700000000999 becomes 1700000000, so all
    // times within one second share a name.
    std::time_t t = std::time_t(createdAt / 1000);
    std::tm local {};
    localtime_r(&t, &local);
    char text[64];
    // The pattern always gives 22 characters for a four-digit year, well inside the 64-byte
    // buffer. It uses local time, so the library must format in the same zone for the names to
    // agree.
    std::strftime(text, sizeof text, "%Y-%m-%d at %H.%M.%S", &local);
    return prefix + " " + text;
}

// Finds what a save added by comparing the index keys before and after it. A save that only
// rewrites an existing key therefore counts as adding nothing, and a failed save gives an empty
// list.
class SaveTest : public LibraryTest {
protected:
    // Saves and waits; answers the keys the index gained.
    std::vector<std::string> saveAndWait(const std::string& kind, std::optional<std::string> folder,
                                         std::vector<std::string> tags = {}, Image image = solidImage(8, 6),
                                         std::shared_ptr<const PreparedPNG> prepared = nullptr)
    {
        // The first save into a new library has no index file to read yet, so its absence counts
        // as no items.
        json before = fs::exists(at(".glimmerdock.json")) ? items() : json::object();
        library().save(image, kind, "note", std::move(folder), std::move(tags), {}, std::move(prepared));
        library().drainForTesting();
        std::vector<std::string> added;
        if (!fs::exists(at(".glimmerdock.json"))) return added;
        // Kept in a named variable because the key and value pairs looped over below refer into
        // it.
        json after = items();
        for (const auto& [key, value] : after.items())
            if (!before.contains(key)) added.push_back(key);
        return added;
    }
};

TEST_F(SaveTest, Save_WritesPNGAndItemIntoANewRoot)
{
    ASSERT_FALSE(fs::exists(root));
    // The clock is read in whole seconds, so the bounds are widened: this one is rounded down and
    // `after` gets a second more. A save at 1700000000500 ms falls between 1700000000000 and
    // 1700000001000.
    const double before = double(std::time(nullptr)) * 1000;
    library().save(solidImage(40, 30), "screenshot", "  a note,\nkept as typed ", std::nullopt, {"one", "two"});
    // Must be checked before the drain, which is what waits for the queued write to finish.
    EXPECT_FALSE(library().pendingWrites.isEmpty());
    library().drainForTesting();
    const double after = double(std::time(nullptr) + 1) * 1000;

    json all = items();
    // Stops the test here on a failure, since `begin()` of an empty index has no key or value to
    // read.
    ASSERT_EQ(all.size(), 1u) << all.dump();
    const std::string key = all.begin().key();
    const json& item = all.begin().value();
    EXPECT_TRUE(std::regex_match(key, std::regex(R"(Screenshot \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d\.png)"))) << key;
    ASSERT_TRUE(item["createdAt"].is_number_integer()) << item.dump();
    const double created = item["createdAt"].get<double>();
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    // The name and `createdAt` must come from one reading of the clock; two readings could fall on
    // either side of a second and disagree.
    EXPECT_EQ(key, baseName("Screenshot", created) + ".png");
    EXPECT_EQ(item["kind"], "screenshot");
    EXPECT_EQ(item["note"], "  a note,\nkept as typed ");
    EXPECT_EQ(item["tags"], json({"one", "two"}));
    EXPECT_EQ(item["width"], 40);
    EXPECT_EQ(item["height"], 30);
    EXPECT_EQ(item["text"], "") << "a blank image has no text, and recognition ran after the write";

    Image written = images::decodeFile(at(key));
    ASSERT_TRUE(written);
    EXPECT_EQ(written.width(), 40);
    EXPECT_EQ(written.height(), 30);
    EXPECT_TRUE(logs.contains("Glimmerdock: saved " + key));
}

TEST_F(SaveTest, Save_PrefixFollowsKind)
{
    // The kind is compared exactly, so "Drawing" with a capital falls back to the "Screenshot"
    // prefix, as the empty kind does. The index still stores the kind as it was given.
    const std::pair<std::string, std::string> cases[] = {
        {"drawing", "Drawing"}, {"screenshot", "Screenshot"}, {"Drawing", "Screenshot"}, {"", "Screenshot"}};
    for (const auto& [kind, prefix] : cases) {
        auto added = saveAndWait(kind, std::nullopt);
        ASSERT_EQ(added.size(), 1u) << kind;
        // `rfind` with position 0 can match only at the start, so a result of 0 means the key
        // begins with the prefix.
        EXPECT_EQ(added[0].rfind(prefix + " ", 0), 0u) << kind << " gave " << added[0];
        EXPECT_EQ(items()[added[0]]["kind"], kind);
    }
}

TEST_F(SaveTest, Save_SameSecondGetsNumberedNames)
{
    // No wait between the calls, so the saves tend to land in one second. Each note holds its call
    // number, which is how the loop below recovers the order.
    for (int i = 0; i < 3; ++i) library().save(solidImage(8, 6), "drawing", std::to_string(i), std::string("Work"), {});
    library().drainForTesting();
    json all = items();
    ASSERT_EQ(all.size(), 3u);
    // Saves in one second share a base name; the second gets " (2)", the third " (3)".
    std::map<std::string, int> perSecond;
    std::vector<std::tuple<std::string, double, std::string>> inOrder;  // note (the call order), time, key
    for (const auto& [key, item] : all.items()) inOrder.emplace_back(item["note"], item["createdAt"].get<double>(), key);
    // Tuples compare by note first, and the notes are single digits, so text order is call order.
    std::sort(inOrder.begin(), inOrder.end());
    for (const auto& [note, created, key] : inOrder) {
        const std::string base = baseName("Drawing", created);
        // A new base starts at 0 and becomes 1, which means no suffix. If the second turns before
        // the third save, the counts run 1, 2, 1 and the expected names still hold.
        const int n = ++perSecond[base];
        EXPECT_EQ(key, "Work/" + base + (n == 1 ? "" : " (" + std::to_string(n) + ")") + ".png");
        EXPECT_TRUE(fs::is_regular_file(at(key))) << key;
    }
}

TEST_F(SaveTest, Save_FolderResolution)
{
    // These two must exist before the loop: the cases that differ only in case, spaces, dashes or
    // underscores are expected to reuse them instead of making a new folder.
    fs::create_directories(at("my_project"));
    fs::create_directories(at("Work"));
    // Three bytes per character, so 64 of them take 192 bytes and the 64-character limit decides
    // the cut.
    const std::string e = "e\xCC\x81";                                         // e + combining acute: one character
    // Here the byte limit decides instead: 23 characters take 253 bytes, and a 24th would make
    // 264, over 255. The cut must fall between whole characters, not inside a joined sequence.
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ girl: one character
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // Slashes and colons become dashes and leading dots are dropped, so "../../escape" turns into
    // "..-..-escape" and then "-..-escape", a plain name inside the library. A name with nothing
    // left, such as "...", means the root.
    struct Case {
        std::optional<std::string> typed;
        std::optional<std::string> folder;  // absent: the root
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
        {"My project", "my_project"},
        {"MY - PROJECT", "my_project"},
        {"work", "Work"},
        {"  New Folder  ", "New Folder"},
        {"a/b:c", "a-b-c"},
        {".hidden", "hidden"},
        {"...", std::nullopt},
        {"../../escape", "-..-escape"},
        {"/etc", "-etc"},
        {repeat("x", 70), repeat("x", 64)},
        {repeat(e, 70), repeat(e, 64)},
        {repeat(family, 70), repeat(family, 23)},  // 11 bytes each: as many as fit in a 255-byte name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed ? "\"" + *c.typed + "\"" : "(absent)");
        auto added = saveAndWait("screenshot", c.typed);
        ASSERT_EQ(added.size(), 1u);
        const std::string& key = added[0];
        if (c.folder) {
            // With no slash in the key, `find` gives `npos` and the whole key is compared, so a
            // save that landed in the root fails here.
            EXPECT_EQ(key.substr(0, key.find('/')), *c.folder);
            EXPECT_TRUE(fs::is_directory(at(*c.folder)));
        } else {
            EXPECT_EQ(key.find('/'), std::string::npos) << key;
        }
        EXPECT_TRUE(fs::is_regular_file(at(key))) << key;
    }
    // Nothing was made outside the library.
    std::vector<std::string> inTemp;
    for (const auto& entry : fs::directory_iterator(temp)) inTemp.push_back(entry.path().filename().string());
    EXPECT_EQ(inTemp, std::vector<std::string>{"Library"});
}

TEST_F(SaveTest, Save_FolderNameIsAFile)
{
    // A regular file already holds the name, so the folder cannot be created. The save must give
    // up without writing an index or touching that file.
    touch("Notes", "a file in the way");
    auto added = saveAndWait("screenshot", std::string("Notes"));
    EXPECT_TRUE(added.empty());
    EXPECT_FALSE(fs::exists(at(".glimmerdock.json")));
    EXPECT_TRUE(logs.containsPrefix("Glimmerdock: could not create " + root + "/Notes: ")) << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: saved"));
    EXPECT_EQ(readFile(at("Notes")), "a file in the way");
}

TEST_F(SaveTest, Save_ImageThatCannotBeEncoded)
{
    auto added = saveAndWait("screenshot", std::string("Work"), {}, Image());
    EXPECT_TRUE(added.empty());
    EXPECT_TRUE(logs.contains("Glimmerdock: could not save the screenshot"));
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: saved"));
    // Only regular files count, so a "Work" folder made before the encoding failed is allowed to
    // remain.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        EXPECT_FALSE(entry.is_regular_file()) << "left behind: " << entry.path();
}

TEST_F(SaveTest, Save_TagsTakeTheIndexSpelling)
{
    writeItems({{"old.png", {{"tags", {"UI fix"}}, {"createdAt", 1}}}});
    // " design " is trimmed and kept, "Design" is dropped as a repeat of it, and the two blank
    // tags vanish. "ui-FIX" matches the stored "UI fix" despite case and dash, and takes that
    // spelling.
    auto added = saveAndWait("screenshot", std::nullopt, {" design ", "Design", "", "ui-FIX", "  "});
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(items()[added[0]]["tags"], json({"design", "UI fix"}));
}

TEST_F(SaveTest, Save_BestRankedSpellingWins)
{
    // "design" leads "Design" both in uses, two to one, and in the newest `createdAt`, and the
    // typed "DESIGN" equals neither.
    writeItems({
        {"a.png", {{"tags", {"Design"}}, {"createdAt", 1}}},
        {"b.png", {{"tags", {"design"}}, {"createdAt", 2}}},
        {"c.png", {{"tags", {"design"}}, {"createdAt", 3}}},
    });
    auto added = saveAndWait("screenshot", std::nullopt, {"DESIGN"});
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(items()[added[0]]["tags"], json({"design"}));
}

// Pixels that compress into many PNG rows of every filter kind, with alpha and a profile
// other than sRGB: the bytes a PNG holds depend on all of it.
Image gradientImage(int width, int height, uint8_t seed)
{
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
            // The casts wrap at 256, so with seed 1 the red at x = 40 is 281 - 256 = 25. The seed
            // changes only red and blue, which is enough to make two images of equal size differ.
            p[0] = uint8_t(x * 7 + seed), p[1] = uint8_t(y * 3 + x), p[2] = uint8_t((x ^ y) + seed), p[3] = uint8_t(128 + y);
        }
    return images::fromPixels(width, height, PixelFormat::RGBA8, pixels.data(), 0, images::displayP3Profile());
}

// A PNG encoded ahead is written only for the image it was made from, and the file is exactly
// what encoding the saved image afresh gives.
TEST_F(SaveTest, Save_PreparedPNGOnlyForItsOwnImage)
{
    // Same size and profile, different seeds: only the pixels tell the two apart, so a check by
    // dimensions alone would let the wrong PNG through.
    const Image saved = gradientImage(120, 90, 1), other = gradientImage(120, 90, 77);
    const auto fresh = images::encodePNG(saved);
    ASSERT_TRUE(fresh);
    struct Case {
        const char* what;
        std::shared_ptr<const PreparedPNG> prepared;
    } cases[] = {
        {"prepared from the saved image", PreparedPNG::start(saved)},
        {"prepared from another image", PreparedPNG::start(other)},
        {"none", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto added = saveAndWait("screenshot", std::nullopt, {}, saved, c.prepared);
        ASSERT_EQ(added.size(), 1u);
        // Compared inside `EXPECT_TRUE` so that a mismatch does not print the binary contents of
        // both files.
        EXPECT_TRUE(readFile(at(added[0])) == std::string(fresh->begin(), fresh->end()));
    }
}

// The bytes are encodePNG's, whether the pool or the first caller makes them, and every
// caller at once gets the same ones.
TEST(PreparedPNG, BytesAreAFreshEncodeForEveryCaller)
{
    // An empty image has nothing to encode, so `start` answers null instead of an object without
    // bytes.
    EXPECT_FALSE(PreparedPNG::start(Image()));
    const Image image = gradientImage(300, 200, 5);
    const auto fresh = images::encodePNG(image);
    ASSERT_TRUE(fresh);
    // Which thread gets to the encoding first varies from run to run, so several rounds give
    // different orders a chance to occur.
    for (int round = 0; round < 4; ++round) {
        auto prepared = PreparedPNG::start(image);
        ASSERT_TRUE(prepared);
        // Sized before the threads start and never resized, so each thread can write its own slot
        // without a lock. The joins come before the first read.
        std::vector<const std::vector<uint8_t>*> seen(4, nullptr);
        std::vector<std::thread> callers;
        for (size_t i = 0; i < seen.size(); ++i)
            callers.emplace_back([&, i] {
                const auto& bytes = prepared->bytes();
                if (bytes) seen[i] = &*bytes;
            });
        for (auto& t : callers) t.join();
        for (const auto* bytes : seen) {
            ASSERT_TRUE(bytes);
            // Compares addresses, not contents: equal bytes from two separate encodes would fail.
            EXPECT_EQ(bytes, seen[0]) << "one encode, shared";
            EXPECT_TRUE(*bytes == *fresh);
        }
    }
}

// Lowers the largest file size the whole process may write, for as long as the object lives, so
// writes from the library's own threads fail too.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with "File too large", the error the tests expect. It stays ignored after
        // the object is gone.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit changes. The hard limit stays as it was, so the destructor may raise
        // the soft one again without special rights.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

// What the caller hears, on the main queue, once the job is over: the file written, or why
// there is none to show. A PNG without its item is not a save: its note and tags are gone.
TEST_F(SaveTest, Save_DoneSaysWhatBecameOfTheSave)
{
    // `arrange` runs after the library folder has been emptied and made again, and before any size
    // limit applies, so it can write an index larger than the limit.
    struct Case {
        const char* what;
        std::optional<std::string> folder;
        std::function<void()> arrange;
        rlim_t fileSizeLimit;  // 0: none
        bool written;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"written", std::string("Work"), [] {}, 0, true, ""},
        {"a file where the folder goes", std::string("Notes"),
         [this] { std::ofstream(root + "/Notes") << "a file"; }, 0, false, root + "/Notes: Not a directory"},
        {"the index too large to write", std::nullopt,
         [this] { writeItems({{"big.png", {{"note", std::string(6000, 'n')}}}}); }, 4096, false,
         "the image is in " + root + ", but its note and tags could not be written: File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty library, so a file or index from the case before cannot
        // affect it.
        fs::remove_all(root);
        fs::create_directories(root);
        c.arrange();
        // The callback writes here by reference, so this must outlive the block in which the save
        // is made.
        std::optional<Library::Saved> heard;
        {
            // Lives only in this block, so the limit covers the save's job and is lifted before
            // the callback runs.
            std::optional<FileSizeLimit> limit;
            if (c.fileSizeLimit) limit.emplace(c.fileSizeLimit);
            library().save(solidImage(8, 6), "screenshot", "n", c.folder, {},
                           [&](const Library::Saved& saved) { heard = saved; });
            // Finishes the library's own queue but does not run the main queue, which is why
            // nothing has been heard yet just below.
            library().drainQueueForTesting();
        }
        EXPECT_FALSE(heard) << "heard before the main queue ran";
        mainQueue.runUntilIdle();
        ASSERT_TRUE(heard);
        if (c.written) {
            EXPECT_EQ(heard->error, "");
            EXPECT_TRUE(fs::is_regular_file(heard->path)) << heard->path;
            EXPECT_EQ(heard->path.rfind(root + "/Work/Screenshot ", 0), 0u) << heard->path;
        } else {
            EXPECT_EQ(heard->path, "");
            EXPECT_EQ(heard->error, c.error);
        }
        // Waits for work that follows the save, such as text recognition, so none of it runs on
        // while the next case removes the folder.
        library().drainForTesting();
    }
}

TEST_F(SaveTest, Save_IndexCannotBeWritten)
{
    // The small PNG fits under the limit; the index, with a long note in it, does not.
    writeItems({{"big.png", {{"note", std::string(6000, 'n')}}}});
    const std::string before = indexText();
    {
        // The limit ends with this block; the update further down then writes the index without
        // it.
        FileSizeLimit limit(4096);
        library().save(solidImage(8, 6), "screenshot", "n", std::nullopt, {});
        library().drainForTesting();
    }
    EXPECT_TRUE(indexText() == before) << "the old index stays whole";
    EXPECT_TRUE(logs.contains("Glimmerdock: could not save the library index: File too large"))
        << ::testing::PrintToString(logs.lines());
    // The note is lost with the item: the save must not be reported as done.
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: saved ")) << ::testing::PrintToString(logs.lines());
    std::vector<std::string> pngs;
    for (const auto& e : fs::directory_iterator(root))
        if (e.path().extension() == ".png") pngs.push_back(e.path().filename().string());
    ASSERT_EQ(pngs.size(), 1u) << "the PNG is in place without its item";
    const std::string key = pngs[0];
    EXPECT_TRUE(images::decodeFile(at(key))) << "and it is whole";

    // Once the disk has room, the next job's write keeps everything.
    library().update(key, "later", std::nullopt, {});
    library().drainForTesting();
    EXPECT_EQ(items()["big.png"]["note"], std::string(6000, 'n'));
    // The PNG had no item, so the update had to create one, and it did so beside the existing
    // "big.png".
    EXPECT_EQ(items()[key]["note"], "later");
}

// A real full disk at the worst moment: room for the PNG, none for the index. Neither the
// save nor a following edit may be reported as done, the PNG stays whole, and once there is
// room again nothing earlier has been lost.
TEST_F(SaveTest, Save_DiskFullBetweenThePNGAndTheIndex)
{
    SmallDisk disk(1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    // The setting gets the same path as `root`, so the checks below look in the folder the library
    // writes to.
    root = disk.path() + "/Library";
    defaults.setString("libraryPath", root);
    writeItems({{"big.png", {{"note", std::string(100000, 'n')}}}, {"a.png", {{"note", "old"}}}});
    touch("a.png");
    const std::string before = indexText();
    // The index holds a 100000-byte note and does not fit in the 49152 bytes left, while the tiny
    // PNG does. This must come after the index and "a.png" are written, as they need the space
    // themselves.
    disk.leaveFree(48 * 1024);

    library().save(solidImage(8, 6), "screenshot", "lost", std::nullopt, {});
    library().update("a.png", "lost too", std::nullopt, {});
    library().drainForTesting();

    // The save, the edit, and the recognised text of the new PNG: each write fails alike.
    EXPECT_EQ(logs.count("Glimmerdock: could not save the library index: No space left on device"), 3u)
        << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: saved ")) << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: edited ")) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(indexText() == before) << "the old index stays whole";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    // Directory order is unspecified. Sorting by byte value puts "." before "S" and "S" before
    // "a", which fixes the three positions checked below.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names) << ": nothing else, no temporary";
    EXPECT_EQ(names[0], ".glimmerdock.json");
    EXPECT_EQ(names[1].rfind("Screenshot ", 0), 0u) << names[1];
    EXPECT_EQ(names[2], "a.png");
    const std::string key = names[1];
    EXPECT_TRUE(images::decodeFile(at(key))) << "the PNG is whole";

    fs::remove(disk.path() + "/.filler");
    library().update(key, "again", std::nullopt, {});
    library().drainForTesting();
    EXPECT_TRUE(logs.contains("Glimmerdock: edited " + key));
    EXPECT_TRUE(items()["big.png"]["note"] == std::string(100000, 'n'));
    // The failed edit must not linger in memory and slip into this later write, so the note is
    // still the old one.
    EXPECT_EQ(items()["a.png"]["note"], "old");
    EXPECT_EQ(items()[key]["note"], "again");
}

TEST_F(SaveTest, SaveThenUpdate_BothChangesKept)
{
    touch("old.png");
    library().save(solidImage(8, 6), "screenshot", "new", std::string("Work"), {"a"});
    // Queued behind the save, which creates "Work", so the typed "work" resolves to that folder
    // and the file moves there.
    library().update("old.png", "edited", std::string("work"), {"b"});
    library().drainForTesting();
    json all = items();
    // Two items show that neither job wrote an index read before the other's change.
    ASSERT_EQ(all.size(), 2u) << all.dump(2);
    EXPECT_EQ(all["Work/old.png"]["note"], "edited");
    EXPECT_EQ(all["Work/old.png"]["tags"], json({"b"}));
    EXPECT_TRUE(fs::exists(at("Work/old.png")));
    for (const auto& [key, item] : all.items())
        if (key != "Work/old.png") EXPECT_EQ(item["note"], "new") << key;
}

}  // namespace
}  // namespace gd::test
