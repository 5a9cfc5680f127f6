/*
 * Checks path rules and the index file from the outside: tests put files and index text on disk,
 * call the library, then compare the returned entries, the stored bytes and the log lines. Lookups
 * such as entry() return their answer directly, while update(), forgetMissing() and
 * readMissingText() queue work, so a test calls drainForTesting() before it looks at their effect.
 * The cases go from locating the root, through reading and writing items, to damaged, linked and
 * unwritable indexes and leftover temporaries. Loops that count set-aside files or log lines first
 * clear those of the case before.
 */
#include "library_fixture.h"

#include "platform/Paths.h"
#include "platform/Result.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>

namespace gd::test {
namespace {

using nlohmann::json;

// An empty setting counts as unset, a leading "~" becomes the home folder, and a trailing slash is
// dropped, so "/srv/shots/" gives "/srv/shots". The same Library object is asked each time, so a
// root remembered from the previous setting would fail the next case.
TEST_F(LibraryTest, Root_FollowsLibraryPathDefault)
{
    struct Case {
        std::optional<std::string> setting;
        std::string expected;
    } cases[] = {
        {std::nullopt, paths::pictures() + "/Glimmer Dock"},
        {"", paths::pictures() + "/Glimmer Dock"},
        {"~/Shots", paths::home() + "/Shots"},
        {"~", paths::home()},
        {"/srv/shots/", "/srv/shots"},
    };
    for (const auto& c : cases) {
        // SetUp has already stored a path, so the unset case has to remove the key and not merely
        // skip setting it.
        if (c.setting) defaults.setString("libraryPath", *c.setting);
        else defaults.removeKey("libraryPath");
        EXPECT_EQ(library().root(), c.expected) << (c.setting ? *c.setting : "(unset)");
    }
}

// "~name" of a user that does not exist is not a folder "~name" wherever the program was
// started: every job that would write says so in one line and creates nothing.
TEST_F(LibraryTest, Root_UnknownUserCreatesNothing)
{
    const std::string setting = "~gd-no-such-user-q7/Shots";
    defaults.setString("libraryPath", setting);
    Result<std::string> located = library().locateRoot();
    ASSERT_FALSE(located);
    EXPECT_EQ(located.error(), "libraryPath " + setting + ": there is no user named gd-no-such-user-q7");

    // If the setting were taken as a relative path, its folder would appear under the working
    // folder. Working in the temporary folder, which is still empty because nothing has created
    // the root, makes such a folder visible to the is_empty check below. The drain comes before
    // the working folder is put back, since the queued jobs are what could create it.
    const fs::path startedIn = fs::current_path();
    fs::current_path(temp);
    std::vector<uint8_t> pixels(4 * 4 * 4, 200);
    library().save(images::fromPixels(4, 4, PixelFormat::RGBA8, pixels.data()), "screenshot", "n", std::nullopt, {});
    library().update("a.png", "n", std::string("Work"), {});
    library().forgetMissing(setting + "/gone.png");
    library().drainForTesting();
    fs::current_path(startedIn);

    // One line for each of the three jobs above: save, update and forgetMissing. The earlier
    // locateRoot() call returned its error to the caller and adds no line.
    EXPECT_EQ(logs.count("Glimmerdock: could not find the library folder: " + located.error()), 3u)
        << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(fs::is_empty(temp)) << "something was created in the working folder";
}

// An entry's path is relative to the root after links, "." and ".." are resolved, and has at most
// one folder in front of the name. "Work/../a.png" is therefore "a.png" with no folder, while
// "Work/Old/a.png" is too deep. A hidden name at either level, a place outside the root, the root
// itself and a file that does not exist give no entry.
TEST_F(LibraryTest, Entry_RelativePathRules)
{
    touch("a.png");
    touch("Work/a.png");
    touch("Work/Old/a.png");
    touch(".hidden/a.png");
    touch(".a.png");
    touch("Work/.b.png");
    fs::create_directories(temp + "/Outside");
    std::ofstream(temp + "/Outside/x.png") << "x";
    // Both links lie outside the root but lead into it, so a plain comparison of path prefixes
    // would reject files that belong to the library.
    fs::create_directory_symlink(root + "/Work", temp + "/LinkToWork");
    fs::create_symlink(root, temp + "/LinkToRoot");

    struct Case {
        std::string file;
        std::optional<std::string> path, folder;
    } cases[] = {
        {at("a.png"), "a.png", std::nullopt},
        {at("Work/a.png"), "Work/a.png", "Work"},
        {at("Work/../a.png"), "a.png", std::nullopt},
        {at("./Work//a.png"), "Work/a.png", "Work"},
        {temp + "/LinkToWork/a.png", "Work/a.png", "Work"},
        {temp + "/LinkToRoot/a.png", "a.png", std::nullopt},
        {at("Work/Old/a.png"), std::nullopt, std::nullopt},  // three levels
        {at(".hidden/a.png"), std::nullopt, std::nullopt},
        {at(".a.png"), std::nullopt, std::nullopt},
        {at("Work/.b.png"), std::nullopt, std::nullopt},
        {temp + "/Outside/x.png", std::nullopt, std::nullopt},
        {at("../Outside/x.png"), std::nullopt, std::nullopt},
        {root, std::nullopt, std::nullopt},
        {at("missing.png"), std::nullopt, std::nullopt},  // a library path, but no file
        {at("Work"), "Work", std::nullopt},               // a folder is an entry too
    };
    for (const auto& c : cases) {
        auto entry = library().entry(c.file);
        // No expected path means that no entry may come back. The loop goes on here because the
        // checks below read through the entry.
        if (!c.path) {
            EXPECT_FALSE(entry) << c.file << " gave " << entry->path;
            continue;
        }
        ASSERT_TRUE(entry) << c.file;
        EXPECT_EQ(entry->path, *c.path) << c.file;
        EXPECT_EQ(entry->folder, c.folder) << c.file;
        EXPECT_EQ(entry->note, "");
        EXPECT_TRUE(entry->tags.empty());
    }
}

// The file is named by its real path and the root by a link, the reverse of the links in the test
// above. They match only if the root is resolved as well as the file.
TEST_F(LibraryTest, Entry_RootThroughSymbolicLink)
{
    // The setting itself may name a link to the real folder.
    touch("Work/a.png");
    fs::create_symlink(root, temp + "/Alias");
    defaults.setString("libraryPath", temp + "/Alias");
    auto entry = library().entry(at("Work/a.png"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->path, "Work/a.png");
}

TEST_F(LibraryTest, Entry_ReadsItemMembersOfTheRightType)
{
    touch("Work/a.png");
    touch("b.png");
    touch("c.png");
    touch("d.png");
    // A member of the wrong type reads as if it were absent, and the entry itself survives because
    // the file exists. One wrong element is enough to drop a whole list: the tags "ok" and 7 give
    // no tags, not just "ok".
    writeItems({
        {"Work/a.png", {{"note", "first line\nsecond \"quoted\" é"}, {"tags", {"ui", "Design"}}, {"text", "long"}}},
        {"b.png", {{"note", 42}, {"tags", {"ok", 7}}}},  // numbers where strings belong
        {"c.png", {{"tags", "not an array"}}},
        {"d.png", "not an object"},
    });
    EXPECT_EQ(library().entry(at("Work/a.png")),
              (Library::Entry{"Work/a.png", "first line\nsecond \"quoted\" é", "Work", {"ui", "Design"}}));
    for (const char* name : {"b.png", "c.png", "d.png"})
        EXPECT_EQ(library().entry(at(name)), (Library::Entry{name, "", std::nullopt, {}})) << name;
}

TEST_F(LibraryTest, Entry_EscapedKeyMatchesFile)
{
    touch("Work/é.png");
    writeIndexText(R"({"items":{"Work\/\u00e9.png":{"note":"escaped"}}})");
    auto entry = library().entry(at("Work/é.png"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->note, "escaped");
}

TEST_F(LibraryTest, Entry_MissingRootOrDamagedIndex)
{
    // This has to come before the first touch(), which would create the root.
    EXPECT_FALSE(library().entry(at("a.png")));
    EXPECT_FALSE(fs::exists(root)) << "a lookup never creates the root";

    touch("a.png");
    // In turn: text cut short, items as an array, a byte that is not UTF-8, an array at the top,
    // and an empty file. The third is an ordinary literal because a raw string would keep "\xff"
    // as four characters. In each case the file still has its entry, only without a note or tags.
    for (const std::string damaged : {R"({"items":{"a.png":{"note":"x"})", R"({"items":[{"note":"x"}]})",
                                      "{\"items\":{\"a.png\":{\"note\":\"\xff\"}}}", "[]", ""}) {
        writeIndexText(damaged);
        EXPECT_EQ(library().entry(at("a.png")), (Library::Entry{"a.png", "", std::nullopt, {}})) << damaged;
    }
}

// The written form: pretty-printed, names sorted at every level, "/" as typed, whole numbers
// without a fraction, "version" 1 and nothing else at the top. Unknown members survive.
TEST_F(LibraryTest, Write_KeepsEveryMemberInTheWrittenForm)
{
    touch("Work/a.png");
    writeIndexText(R"({"version": 2, "extra": {"x": 1},
      "items": {
        "Work\/a.png": {"zeta": [3, {"b": 1, "a": 2}], "width": 640.0, "kind": "drawing", "createdAt": 1709644029000.0,
                        "height": 480, "text": "hello", "note": "old", "ratio": 0.5},
        "gone.png": {"note": "file deleted, item kept"}
      }})");
    // The folder passed is the one the file is already in, so the key stays "Work/a.png" and only
    // the note and tags change.
    library().update("Work/a.png", "new note", std::string("Work"), {"t"});
    library().drainForTesting();

    const std::string text = indexText();
    json written = json::parse(text);
    // Parsed numbers compare by value, so 640 and 640.0 are equal here. The searches in the raw
    // text below are what prove that whole numbers lost their fraction while 0.5 kept its own.
    EXPECT_EQ(written, json::parse(R"({"version": 1, "items": {
        "Work/a.png": {"zeta": [3, {"a": 2, "b": 1}], "width": 640, "kind": "drawing", "createdAt": 1709644029000,
                       "height": 480, "text": "hello", "note": "new note", "ratio": 0.5, "tags": ["t"]},
        "gone.png": {"note": "file deleted, item kept"}}})"));
    EXPECT_NE(text.find("\"Work/a.png\": {"), std::string::npos) << text;
    EXPECT_NE(text.find("\"createdAt\": 1709644029000,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"width\": 640,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ratio\": 0.5,"), std::string::npos) << text;
    // Sorted at every level, one member per line.
    const char* order[] = {"\"items\"", "\"Work/a.png\"", "\"createdAt\"", "\"height\"", "\"kind\"", "\"note\"",
                           "\"ratio\"", "\"tags\"", "\"text\"", "\"width\"", "\"zeta\"", "\"a\": 2", "\"b\": 1",
                           "\"gone.png\"", "\"version\""};
    // Each search starts where the previous name was found, so a name that is written too early is
    // not found again and the test stops. The nested "a" and "b" were given in the opposite order,
    // which shows that sorting reaches objects inside arrays.
    size_t last = 0;
    for (const char* name : order) {
        size_t at = text.find(name, last);
        ASSERT_NE(at, std::string::npos) << name << " out of order in\n" << text;
        last = at;
    }
    EXPECT_NE(text.find("\n  \"items\": {\n    \"Work/a.png\": {\n      \"createdAt\""), std::string::npos) << text;
}

struct DamagedCase {
    const char* what;
    std::string text;
};

// Each case goes through the same three stages: reading leaves the damaged bytes alone, the first
// write moves them aside and starts a new index, and a second write finds a good index and moves
// nothing.
TEST_F(LibraryTest, DamagedIndex_SetAsideBeforeTheFirstWrite)
{
    const DamagedCase cases[] = {
        {"cut short", R"({"version":1,"items":{"a.png":{"note":"kept"},"b.png":{"no)"},
        {"invalid UTF-8", "{\"version\":1,\"items\":{\"a.png\":{\"note\":\"caf\xe9\"}}}"},
        {"items is an array", R"({"version":1,"items":[{"note":"kept"}]})"},
        {"top level is an array", R"([{"a.png":{}}])"},
        {"empty file", ""},
        // Far deeper than any index: walking it again to write it would overflow the stack.
        {"nested too deep", R"({"version":1,"items":{"a.png":{"note":"kept","x":)" + std::string(1000000, '[') +
                                std::string(1000000, ']') + "}}}"},
    };
    touch("a.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one root, so a file set aside by the previous case would break the count
        // of exactly one below.
        for (const auto& e : fs::directory_iterator(root))
            if (e.path().filename().string().rfind(".glimmerdock.damaged-", 0) == 0) fs::remove(e.path());
        logs.clear();
        writeIndexText(c.text);

        // Readers see no items, and reading writes nothing.
        EXPECT_TRUE(library().suggestions()["tags"].empty());
        // There is no item to forget, since a damaged index reads as empty, so this job must end
        // without writing. If it wrote, the damaged bytes would be replaced before anything had
        // set them aside.
        library().forgetMissing(at("gone.png"));
        library().drainForTesting();
        EXPECT_EQ(indexText(), c.text);

        library().update("a.png", "after", std::nullopt, {});
        library().drainForTesting();

        std::vector<fs::path> setAside;
        for (const auto& e : fs::directory_iterator(root))
            if (e.path().filename().string().rfind(".glimmerdock.damaged-", 0) == 0) setAside.push_back(e.path());
        ASSERT_EQ(setAside.size(), 1u);
        const std::string name = setAside[0].filename().string();
        // The name carries eight digits, a dash and six digits, as in
        // ".glimmerdock.damaged-20240305-140709.json". It also begins with a dot, so it is hidden
        // like the index.
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.glimmerdock\.damaged-\d{8}-\d{6}\.json)"))) << name;
        EXPECT_EQ(readFile(setAside[0].string()), c.text) << "the damaged bytes are kept as they were";
        EXPECT_TRUE(logs.contains("Glimmerdock: the library index was damaged and was set aside as " + name));
        EXPECT_EQ(items()["a.png"]["note"], "after");

        // Only the first write sets anything aside.
        library().update("a.png", "again", std::nullopt, {});
        library().drainForTesting();
        EXPECT_EQ(logs.count("Glimmerdock: the library index was damaged and was set aside as " + name), 1u);
    }
}

// Opening a FIFO for reading normally waits until some process opens it for writing. Nothing here
// does, so a reader that opened it that way would hang the test and not merely fail it. The write
// then treats it like any damaged index: it is set aside and a regular file takes its place.
TEST_F(LibraryTest, DamagedIndex_FIFOInItsPlaceNeverBlocks)
{
    touch("a.png");
    ASSERT_EQ(mkfifo(at(".glimmerdock.json").c_str(), 0600), 0);
    EXPECT_EQ(library().entry(at("a.png")), (Library::Entry{"a.png", "", std::nullopt, {}}));
    EXPECT_TRUE(library().suggestions()["tags"].empty());
    library().update("a.png", "n", std::nullopt, {});
    library().drainForTesting();
    // Only the prefix is compared, because the rest of the name differs from run to run.
    EXPECT_TRUE(logs.containsPrefix("Glimmerdock: the library index was damaged and was set aside as .glimmerdock.damaged-"));
    EXPECT_EQ(items()["a.png"]["note"], "n");
}

// The index counts only where it resolves inside the library. One that is a link to a file
// elsewhere is not read through: none of that file's items reach the library's index, the
// file is never written, and the link is set aside (not what it points to) by the next write.
TEST_F(LibraryTest, IndexLink_ReadOnlyWhenItResolvesInside)
{
    const std::string outside = temp + "/Elsewhere/index.json";
    const std::string outsideText =
        json{{"version", 1}, {"items", {{"a.png", {{"note", "outside"}}}, {"theirs.png", {{"note", "t"}}}}}}.dump();
    fs::create_directories(temp + "/Elsewhere");
    std::ofstream(outside, std::ios::binary) << outsideText;
    touch("a.png");
    // The target inside the library has a note of its own for a.png, so the note that entry()
    // returns tells whether the link was followed.
    touch("Work/.kept.json", json{{"version", 1}, {"items", {{"a.png", {{"note", "inside"}}}}}}.dump());
    const struct {
        const char* what;
        std::string target;
        std::string note;  // as entry() reads it
        bool read;
    } cases[] = {
        {"to a file outside the library", outside, "", false},
        {"to a file inside the library", at("Work/.kept.json"), "inside", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The prefix covers the index as well as files set aside. The index written by the
        // previous case has to go too, or create_symlink would fail on a name that exists.
        for (const auto& e : fs::directory_iterator(root))
            if (e.path().filename().string().rfind(".glimmerdock", 0) == 0) fs::remove(e.path());
        logs.clear();
        fs::create_symlink(c.target, at(".glimmerdock.json"));

        EXPECT_EQ(library().entry(at("a.png")), (Library::Entry{"a.png", c.note, std::nullopt, {}}));
        // In both cases the write puts a regular file where the link was. They differ in what
        // happens to the link: one that leads outside is kept under a set-aside name, one that
        // leads inside is simply replaced.
        library().update("a.png", "mine", std::nullopt, {});
        library().drainForTesting();

        EXPECT_FALSE(fs::is_symlink(at(".glimmerdock.json"))) << "the link was written through";
        EXPECT_EQ(items()["a.png"]["note"], "mine");
        EXPECT_FALSE(items().contains("theirs.png")) << "an outside file's items were merged";
        EXPECT_EQ(readFile(outside), outsideText);
        // Only entries that are still symbolic links are counted, so a copy of the target's
        // contents under a set-aside name would not pass.
        int setAside = 0;
        for (const auto& e : fs::directory_iterator(root))
            setAside += e.path().filename().string().rfind(".glimmerdock.damaged-", 0) == 0 && fs::is_symlink(e.path());
        EXPECT_EQ(setAside, c.read ? 0 : 1);
        EXPECT_EQ(logs.contains("Glimmerdock: the library index is a link to a file outside the library; it is not read"),
                  !c.read)
            << ::testing::PrintToString(logs.lines());
    }
}

// An item that is not an object has no note or tags to read, but it does not make the index
// damaged. A write for another key has to keep it exactly, since the whole file is written again
// each time.
TEST_F(LibraryTest, NonObjectItem_CarriedAlongByWrites)
{
    touch("b.png");
    writeIndexText(R"({"items":{"a.png":"a string","n.png":[1,2],"b.png":{"note":"x"}}})");
    library().update("b.png", "y", std::nullopt, {});
    library().drainForTesting();
    json written = items();
    EXPECT_EQ(written["a.png"], "a string");
    EXPECT_EQ(written["n.png"], json::parse("[1,2]"));
    EXPECT_EQ(written["b.png"]["note"], "y");
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: the library index was damaged"));
}

// A file-size limit below the index's size: the PNG-sized files still fit but the index
// cannot be written, as on a full disk.
class FileSizeLimit {
public:
    // By default a write beyond the limit raises SIGXFSZ, which ends the process. With the signal
    // ignored the write fails with EFBIG instead, an error the library can report. Only the soft
    // limit is lowered: an ordinary process may raise that again up to the hard limit, which the
    // destructor depends on.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

TEST_F(LibraryTest, WriteFailure_LeavesTheOldIndexWhole)
{
    touch("a.png");
    // The note of 8000 characters alone puts the index above the limit of 4096 bytes. The edit is
    // to a.png, but the new file must carry b.png's note too, so it cannot fit.
    writeItems({{"a.png", {{"note", "old"}}}, {"b.png", {{"note", std::string(8000, 'n')}}}});
    const std::string before = indexText();
    {
        // The limit holds for the whole process, so it also reaches the queue's work. The drain
        // must stay inside this block, or the write could run after the old limit is back and
        // succeed.
        FileSizeLimit limit(4096);
        library().update("a.png", "lost", std::nullopt, {});
        library().drainForTesting();
    }
    EXPECT_TRUE(indexText() == before) << "the index changed";
    EXPECT_TRUE(logs.contains("Glimmerdock: could not save the library index: File too large"));
    // The new note is lost: the edit must not be reported as done.
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: edited ")) << ::testing::PrintToString(logs.lines());
    // The failed write must also clean up after itself. Only the touched file and the old index
    // may remain, and b.png is not expected because it exists only as an item.
    for (const auto& e : fs::directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "a.png" || name == ".glimmerdock.json") << name << " left behind";
    }
}

// A kill in the middle of a write leaves its temporary behind; the scan soon after launch
// removes those of ours, in the root and its folders, and nothing else.
TEST_F(LibraryTest, Scan_RemovesOnlyOurLeftoverTemporaries)
{
    // The scan also looks for images without text. An empty answer keeps real recognition out of a
    // test that is only about file names.
    library().setRecognizerForTesting([](const Image&) { return std::string(); });
    // A leftover is a dot, the final file name, ".tmp-" and six letters or digits. The index's own
    // name already begins with a dot, which is why its temporary has two. The last name follows
    // the older form, with the six characters directly after ".json.".
    const std::string ours[] = {
        ".Screenshot 2024-03-05 at 14.07.09.png.tmp-Ab12Cd",
        "Work/.Drawing 2024-03-05 at 14.07.09.png.tmp-zz99ZZ",
        "..glimmerdock.json.tmp-Q1w2E3",
        ".glimmerdock.json.a1B2c3",  // the index writer's name before these
    };
    // Each name misses the pattern in one respect. ".glimmerdock.json.tmp-1", for example, has one
    // character after the dash where six are needed, and the one under "Work/Old" has the right
    // form but lies too deep.
    const std::string notOurs[] = {
        "photo.png.tmp-Ab12Cd",  // not hidden
        ".glimmerdock.json.bak",
        ".glimmerdock.json.tmp-1",
        ".notes",
        "Work/Old/.a.png.tmp-Ab12Cd",  // below the library's one level of folders
        "photo.png",
    };
    for (const auto& rel : ours) touch(rel);
    for (const auto& rel : notOurs) touch(rel);
    const std::string outside = temp + "/Outside";
    fs::create_directories(outside);
    std::ofstream(outside + "/.b.png.tmp-Ab12Cd") << "not in the library";
    // The file behind this link has the exact form of a leftover, so it survives only if the scan
    // does not follow links to folders.
    fs::create_directory_symlink(outside, at("Linked"));

    library().readMissingText();
    library().drainForTesting();
    for (const auto& rel : ours) EXPECT_FALSE(fs::exists(at(rel))) << rel;
    for (const auto& rel : notOurs) EXPECT_TRUE(fs::exists(at(rel))) << rel;
    EXPECT_TRUE(fs::exists(outside + "/.b.png.tmp-Ab12Cd")) << "a linked folder is not entered";
}

// Three different kinds of job are queued, and pendingWrites must be empty before them, not empty
// while they wait, and empty again once the drain returns. Code that waits on it before quitting
// would otherwise stop too early or wait for ever.
TEST_F(LibraryTest, PendingWrites_HoldsEveryQueuedJob)
{
    touch("a.png");
    EXPECT_TRUE(library().pendingWrites.isEmpty());
    library().update("a.png", "n", std::nullopt, {});
    library().forgetMissing(at("gone.png"));
    library().readMissingText();
    EXPECT_FALSE(library().pendingWrites.isEmpty());
    library().drainForTesting();
    EXPECT_TRUE(library().pendingWrites.isEmpty());
}

}  // namespace
}  // namespace gd::test
