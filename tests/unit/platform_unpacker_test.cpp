// The tar unpacker on real archives made by tar: the member types the updater's rules rely
// on, unpacking from bytes alone, and what it says when tar disagrees with itself.

#include "platform/linux/UnpackerTar.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace gd::test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// True only when the program was found, ran and exited with 0. argv is taken by value because args
// only borrows pointers into its strings; they stay valid until the synchronous spawn returns.
bool run(std::vector<std::string> argv)
{
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // The spawn call finds the end of the arguments by this null.
    args.push_back(nullptr);
    gint status = 0;
    return g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                        &status, nullptr)
           && g_spawn_check_wait_status(status, nullptr);
}

class UnpackerTarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "gd-unpacker-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string root;
    UnpackerTar unpacker;
};

TEST_F(UnpackerTarTest, List_GivesEachMemberItsType)
{
    const std::string in = root + "/in/Glimmerdock.app";
    fs::create_directories(in + "/bin");
    std::ofstream(in + "/bin/glimmerdock") << "#!/bin/sh\n";
    // Holds the same " -> " that tar's verbose listing prints between a symbolic link and its
    // target, so cutting names at that mark would shorten this one.
    std::ofstream(in + "/name with spaces -> x") << "x";
    fs::create_symlink("/etc", in + "/link");
    fs::create_hard_link(in + "/bin/glimmerdock", in + "/hard");
    ASSERT_EQ(mkfifo((in + "/fifo").c_str(), 0600), 0);
    // Sorting puts bin/glimmerdock ahead of hard. Tar stores the first name it meets as the file
    // and the second as a hard link to it, so without a fixed order the '-' and 'h' expected below
    // could swap.
    ASSERT_TRUE(run({"tar", "-czf", root + "/a.tar.gz", "-C", root + "/in", "--sort=name", "Glimmerdock.app"}));

    std::vector<ArchiveMember> members;
    std::string error;
    ASSERT_TRUE(unpacker.list(readBytes(root + "/a.tar.gz"), members, &error)) << error;
    // Keyed by name, so the comparison does not depend on the order of the listing.
    std::map<std::string, char> types;
    for (const auto& m : members) types[m.name] = m.type;
    const std::map<std::string, char> expected = {
        {"Glimmerdock.app/", 'd'},
        {"Glimmerdock.app/bin/", 'd'},
        {"Glimmerdock.app/bin/glimmerdock", '-'},
        {"Glimmerdock.app/fifo", 'p'},
        {"Glimmerdock.app/hard", 'h'},
        {"Glimmerdock.app/link", 'l'},
        {"Glimmerdock.app/name with spaces -> x", '-'},
    };
    EXPECT_EQ(types, expected);
}

TEST_F(UnpackerTarTest, Extract_UnpacksTheBytesHandedOver)
{
    fs::create_directories(root + "/in/Glimmerdock.app/bin");
    std::ofstream(root + "/in/Glimmerdock.app/bin/glimmerdock") << "build 2";
    ASSERT_TRUE(run({"tar", "-czf", root + "/a.tar.gz", "-C", root + "/in", "Glimmerdock.app"}));
    auto bytes = readBytes(root + "/a.tar.gz");
    fs::remove(root + "/a.tar.gz");  // nothing is read from a path
    fs::create_directories(root + "/out");

    std::string error;
    ASSERT_TRUE(unpacker.extract(bytes, root + "/out", &error)) << error;
    std::ifstream out(root + "/out/Glimmerdock.app/bin/glimmerdock");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "build 2");
}

TEST_F(UnpackerTarTest, NotAnArchive_IsAnErrorFromTar)
{
    const std::string text = "not gzip at all";
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    std::vector<ArchiveMember> members;
    std::string error;
    EXPECT_FALSE(unpacker.list(bytes, members, &error));
    EXPECT_TRUE(error.starts_with("tar failed")) << error;
    fs::create_directories(root + "/out");
    // Cleared so that the second check cannot pass on the message left by list.
    error.clear();
    EXPECT_FALSE(unpacker.extract(bytes, root + "/out", &error));
    EXPECT_TRUE(error.starts_with("tar failed")) << error;
}

// A stand-in tar whose two listings disagree, as a name tar cannot print on one line would.
TEST_F(UnpackerTarTest, List_ListingsThatDisagreeAreRefused)
{
    fs::create_directories(root + "/bin");
    // The script drains its input first, so that whoever feeds it the archive is not cut off by a
    // closed pipe. With --verbose it prints one member, a; otherwise two names, a and b. One
    // against two is the disagreement.
    std::ofstream(root + "/bin/tar") << "#!/bin/sh\ncat >/dev/null\n"
                                        "case \"$*\" in *--verbose*) echo '-rw-r--r-- 0/0 1 2000-01-01 00:00 a';;\n"
                                        "*) echo a; echo b;; esac\n";
    // The PATH search takes only files that may be executed.
    fs::permissions(root + "/bin/tar", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Copied, since setenv may invalidate the pointer from getenv.
    const std::string saved = path ? path : "";
    setenv("PATH", (root + "/bin:" + saved).c_str(), 1);
    std::vector<ArchiveMember> members;
    std::string error;
    const std::vector<uint8_t> bytes{1, 2, 3};
    bool listed = unpacker.list(bytes, members, &error);
    // Put back before the checks, since the environment belongs to the whole process and the other
    // tests need the real tar.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(listed);
    EXPECT_EQ(error, "the archive's listing is inconsistent");
}

}  // namespace
}  // namespace gd::test
