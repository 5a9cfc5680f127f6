// The durable writer: what it leaves under the final name after a success and after every
// kind of failure, what it does to links and files already there, and which leftovers it
// recognises as its own.

#include "fakes/SmallDisk.h"
#include "platform/DurableFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

namespace gd::test {
namespace {

namespace fs = std::filesystem;

class DurableFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "gd-durable-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        fs::create_directories(dir + "/in");
        fs::create_directories(dir + "/outside");
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string in(const std::string& name) const { return dir + "/in/" + name; }
    static std::string read(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::set<std::string> namesIn(const std::string& folder) const
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    }

    std::string dir;
};

TEST_F(DurableFileTest, CreateFile_WritesBytesAndLeavesOnlyTheFile)
{
    std::string bytes(100000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
    Outcome s = durable::createFile(in("a.png"), bytes);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(read(in("a.png")), bytes);
    EXPECT_EQ(namesIn(dir + "/in"), std::set<std::string>{"a.png"});
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(fs::status(in("a.png")).permissions(), fs::perms(0666 & ~mask));
}

// Whatever holds the name stays as it was, and nothing is written through a link.
TEST_F(DurableFileTest, CreateFile_NeverReplacesWhatIsThere)
{
    write(dir + "/outside/target", "outside");
    struct Case {
        const char* what;
        std::function<void(const std::string&)> put;
    } cases[] = {
        {"a file", [&](const std::string& p) { write(p, "mine"); }},
        {"a link to a file outside", [&](const std::string& p) { fs::create_symlink(dir + "/outside/target", p); }},
        {"a dangling link", [&](const std::string& p) { fs::create_symlink(dir + "/outside/none", p); }},
        {"a folder", [&](const std::string& p) { fs::create_directory(p); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = in("taken" + std::to_string(n++) + ".png");
        c.put(path);
        const fs::file_status before = fs::symlink_status(path);
        Outcome s = durable::createFile(path, std::string("new"));
        EXPECT_FALSE(s) << c.what;
        EXPECT_EQ(s.error(), "File exists") << c.what;
        EXPECT_EQ(fs::symlink_status(path).type(), before.type()) << c.what;
        if (fs::is_regular_file(fs::symlink_status(path))) {
            EXPECT_EQ(read(path), "mine") << c.what;
        }
    }
    EXPECT_EQ(read(dir + "/outside/target"), "outside");
    EXPECT_FALSE(fs::exists(dir + "/outside/none"));
    for (const auto& name : namesIn(dir + "/in")) EXPECT_FALSE(durable::isTemporaryName(name)) << name << " left behind";
}

TEST_F(DurableFileTest, ReplaceFile_KeepsPermissionsAndReplacesALinkAsALink)
{
    write(in("settings.ini"), "old");
    fs::permissions(in("settings.ini"), fs::perms(0600));
    ASSERT_TRUE(durable::replaceFile(in("settings.ini"), std::string("new")));
    EXPECT_EQ(read(in("settings.ini")), "new");
    EXPECT_EQ(fs::status(in("settings.ini")).permissions(), fs::perms(0600));

    // A link another program left under the name: the link goes, its target is not written.
    write(dir + "/outside/target", "outside");
    fs::create_symlink(dir + "/outside/target", in("index.json"));
    ASSERT_TRUE(durable::replaceFile(in("index.json"), std::string("index")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(in("index.json"))));
    EXPECT_EQ(read(in("index.json")), "index");
    EXPECT_EQ(read(dir + "/outside/target"), "outside");
    EXPECT_EQ(namesIn(dir + "/in"), (std::set<std::string>{"index.json", "settings.ini"}));
}

TEST_F(DurableFileTest, ReplaceFile_FolderInTheWayFailsAndLeavesIt)
{
    fs::create_directory(in("history.json"));
    write(in("history.json") + "/keep", "x");
    Outcome s = durable::replaceFile(in("history.json"), std::string("[]"));
    EXPECT_FALSE(s);
    EXPECT_EQ(s.error(), "Is a directory");
    EXPECT_EQ(read(in("history.json") + "/keep"), "x");
    EXPECT_EQ(namesIn(dir + "/in"), std::set<std::string>{"history.json"});
}

TEST_F(DurableFileTest, Write_MissingFolderFails)
{
    Outcome s = durable::replaceFile(dir + "/missing/a.json", std::string("{}"));
    EXPECT_FALSE(s);
    EXPECT_EQ(s.error(), "No such file or directory");
}

// A full disk fails the write, not the rename: the old file stays whole under its name and
// the temporary that could not be filled is gone.
TEST_F(DurableFileTest, Write_DiskFullKeepsTheOldFileAndRemovesTheTemporary)
{
    SmallDisk disk(256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string path = disk.path() + "/index.json";
    ASSERT_TRUE(durable::replaceFile(path, std::string(20000, 'o')));
    disk.leaveFree(8192);
    const std::string big(64 * 1024, 'n');
    struct Case {
        const char* what;
        std::function<Outcome()> write;
    } cases[] = {
        {"replacing", [&] { return durable::replaceFile(path, big); }},
        {"replacing from pieces",
         [&] {
             const std::vector<std::string_view> pieces{std::string_view(big).substr(0, 4000), "", big};
             return durable::replaceFile(path, pieces);
         }},
        {"creating", [&] { return durable::createFile(disk.path() + "/new.png", big); }},
    };
    for (const auto& c : cases) {
        Outcome s = c.write();
        EXPECT_FALSE(s) << c.what;
        EXPECT_EQ(s.error(), "No space left on device") << c.what;
    }
    EXPECT_EQ(read(path), std::string(20000, 'o'));
    EXPECT_EQ(namesIn(disk.path()), (std::set<std::string>{".filler", "index.json"}));
}

// Pieces are written as if joined, whatever their sizes: empty ones, more than one system
// call takes, and pieces that straddle the stretches the writer hands to the disk.
TEST_F(DurableFileTest, ReplaceFile_PiecesWrittenAsIfJoined)
{
    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) many.push_back(std::to_string(i) + std::string(size_t(i % 7), ',') + "\n");
    std::string large(size_t(9) << 20, '\0'), larger(size_t(17) << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = char('a' + i % 23);
    for (size_t i = 0; i < larger.size(); ++i) larger[i] = char('A' + i % 19);
    struct Case {
        const char* what;
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"no pieces", {}},
        {"empty pieces among others", {"", "a", "", "", "bc", ""}},
        {"more pieces than one call takes", std::vector<std::string_view>(many.begin(), many.end())},
        {"pieces across stretches", {large, "x", "", larger, "tail", large}},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (std::string_view p : c.pieces) joined += p;
        write(in("index.json"), "old");
        Outcome s = durable::replaceFile(in("index.json"), c.pieces);
        ASSERT_TRUE(s) << c.what << ": " << s.error();
        EXPECT_TRUE(read(in("index.json")) == joined) << c.what;
        EXPECT_EQ(namesIn(dir + "/in"), std::set<std::string>{"index.json"}) << c.what;
    }
}

// A large file that is replaced is let go of after the writer returns (its freeing is slow):
// it is never kept open for good, and a reader that had it open still reads it whole.
TEST_F(DurableFileTest, ReplaceFile_LargeOldFileReleased)
{
    auto openDescriptors = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const std::string old(size_t(6) << 20, 'o');
    write(in("index.json"), old);
    std::ifstream reader(in("index.json"), std::ios::binary);
    const size_t before = openDescriptors();
    for (int i = 0; i < 3; ++i) {
        const std::string next(size_t(5 + i) << 20, char('0' + i));
        ASSERT_TRUE(durable::replaceFile(in("index.json"), next));
        EXPECT_TRUE(read(in("index.json")) == next);
    }
    // The release runs on the shared pool; a watchdog, not a timing.
    for (int waited = 0; openDescriptors() > before && waited < 1000; ++waited) usleep(10000);
    EXPECT_EQ(openDescriptors(), before) << "a replaced file is still held";
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(reader), {}) == old);
    EXPECT_EQ(namesIn(dir + "/in"), std::set<std::string>{"index.json"});
}

// The longest name a file system takes still gets a temporary that fits beside it.
TEST_F(DurableFileTest, Write_LongestNameFits)
{
    std::string name;
    while (name.size() < 251) name += "\xC3\xA9";  // "é": the cut must not split one
    name = name.substr(0, 250) + ".png";
    ASSERT_EQ(name.size(), 254u);
    Outcome s = durable::createFile(in(name), std::string("x"));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(read(in(name)), "x");
}

TEST_F(DurableFileTest, IsTemporaryName_OnlyOurPattern)
{
    const std::string longName = std::string(250, 'a') + ".png";
    struct Case {
        std::string name, finalName;
        bool ours;
    } cases[] = {
        {".a.png.tmp-Ab3dE9", "", true},
        {".a.png.tmp-Ab3dE9", "a.png", true},
        {"..glimmerdock.json.tmp-000000", ".glimmerdock.json", true},
        {".a.png.tmp-Ab3dE9", "b.png", false},
        {".a.png.tmp-Ab3dE9", "a", false},
        {"a.png.tmp-Ab3dE9", "", false},     // not hidden
        {".a.png.tmp-Ab3dE", "", false},     // five random characters
        {".a.png.tmp-Ab3dE99", "", false},   // seven
        {".a.png.tmp-Ab3d-9", "", false},    // not alphanumeric
        {".a.png.tmp_Ab3dE9", "", false},
        {"..tmp-Ab3dE9", "", false},         // no name inside
        {".glimmerdock.json.Ab3dE9", "", false},
        {".notes.tmp-1", "", false},
        {"." + longName.substr(0, 243) + ".tmp-Ab3dE9", longName, true},  // cut to fit 255 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(durable::isTemporaryName(c.name, c.finalName), c.ours) << c.name << " / " << c.finalName;
}

TEST_F(DurableFileTest, RemoveTemporaries_OnlyOursAndNeverThroughALink)
{
    write(dir + "/outside/target", "outside");
    write(dir + "/outside/.b.png.tmp-XyZ123", "not ours to touch");
    write(in(".a.png.tmp-Ab3dE9"), "half a png");
    write(in(".notes.tmp-1"), "the user's");
    write(in("photo.png"), "the user's");
    fs::create_directory(in(".c.png.tmp-Folder"));  // a folder is never a leftover of ours
    fs::create_symlink(dir + "/outside/target", in(".d.png.tmp-LinkXX"));
    fs::create_directory(in("Work"));
    write(in("Work/.e.png.tmp-AAAAAA"), "half");
    write(in("Work/e.png"), "whole");
    fs::create_directory_symlink(dir + "/outside", in("Linked"));

    EXPECT_EQ(durable::removeTemporaries(dir + "/in", "", /*subfolders=*/false), 2u);
    EXPECT_EQ(namesIn(dir + "/in"), (std::set<std::string>{".c.png.tmp-Folder", ".notes.tmp-1", "Linked", "Work", "photo.png"}));
    EXPECT_TRUE(fs::exists(in("Work/.e.png.tmp-AAAAAA")));
    EXPECT_EQ(durable::removeTemporaries(dir + "/in", "", /*subfolders=*/true), 1u);
    EXPECT_EQ(namesIn(in("Work")), std::set<std::string>{"e.png"});
    EXPECT_EQ(namesIn(dir + "/outside"), (std::set<std::string>{".b.png.tmp-XyZ123", "target"}));
    EXPECT_EQ(read(dir + "/outside/target"), "outside");

    // Scoped to one file's name, others' temporaries stay.
    write(in(".x.ini.tmp-AAAAAA"), "");
    write(in(".y.ini.tmp-AAAAAA"), "");
    EXPECT_EQ(durable::removeTemporaries(dir + "/in", "x.ini"), 1u);
    EXPECT_TRUE(fs::exists(in(".y.ini.tmp-AAAAAA")));
}

}  // namespace
}  // namespace gd::test
