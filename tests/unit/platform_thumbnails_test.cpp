/*
 * Runs thumbnails::make and thumbnails::isFresh against real files in a throwaway folder. The
 * fixture points XDG_CACHE_HOME into that folder, so a test can work out where a thumbnail must
 * land: a folder per size, then the MD5 of the source's file URI. What was written is judged from
 * outside, by walking the PNG's chunks byte by byte and by asking the file system for mode, inode
 * and modification time.
 */
#include "platform/Image.h"
#include "platform/Thumbnails.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace gd::test {
namespace {

namespace fs = std::filesystem;
using thumbnails::Size;

// A file that cannot be opened gives an empty string; pngFacts then reports 0x0 and no text, so a
// missing file shows up as a failed check.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each byte goes through uint8_t first, because a signed char of 0x80 or more would spread its
// sign over the higher bits. The bytes 00 00 02 58 give 600. The caller must make sure that four
// bytes follow `at`.
uint32_t bigEndian(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint32_t(uint8_t(b[at + 3]));
}

// The PNG's size and its text chunks (plain, deflated or international), read straight from the bytes, as a file
// manager's reader would.
struct PngFacts {
    uint32_t width = 0, height = 0;
    std::map<std::string, std::string> text;
};
PngFacts pngFacts(const std::string& bytes)
{
    PngFacts facts;
    // Skips the eight signature bytes in front of the first chunk.
    size_t at = 8;
    // A chunk is its data plus 12 bytes: length, type and a trailing checksum, which is not
    // verified here.
    while (at + 12 <= bytes.size()) {
        uint32_t length = bigEndian(bytes, at);
        std::string type = bytes.substr(at + 4, 4);
        std::string data = bytes.substr(at + 8, length);
        if (type == "IHDR") facts.width = bigEndian(data, 0), facts.height = bigEndian(data, 4);
        size_t nul = data.find('\0');
        if (type == "tEXt" && nul != std::string::npos) facts.text[data.substr(0, nul)] = data.substr(nul + 1);
        if (type == "zTXt" && nul != std::string::npos) {  // keyword, method 0, deflated text
            // The text starts two bytes past the keyword's NUL, after the method byte. Text that
            // unpacks to more than 64 KiB makes uncompress fail, and its keyword is then left out.
            std::string packed = data.substr(nul + 2), text(64 * 1024, '\0');
            uLongf length = text.size();
            if (uncompress(reinterpret_cast<Bytef*>(text.data()), &length,
                           reinterpret_cast<const Bytef*>(packed.data()), packed.size()) == Z_OK)
                facts.text[data.substr(0, nul)] = text.substr(0, length);
        }
        // Compressed international text is left out. The flag sits at nul + 1 and the method at
        // nul + 2, so the language tag starts at nul + 3.
        if (type == "iTXt" && nul != std::string::npos && data[nul + 1] == 0) {
            // keyword, compression flag, method, language tag, translated keyword, text
            size_t lang = data.find('\0', nul + 3), translated = data.find('\0', lang + 1);
            facts.text[data.substr(0, nul)] = data.substr(translated + 1);
        }
        // IHDR has 13 bytes of data, so the second chunk starts at 8 + 12 + 13 = 33.
        at += 12 + length;
    }
    return facts;
}

class ThumbnailsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so it needs a string it may change.
        std::string tmpl = (fs::temp_directory_path() / "gd-thumbs-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        temp = tmpl;
        const char* old = std::getenv("XDG_CACHE_HOME");
        // Copied before setenv, which may invalidate getenv's pointer. It stays unset when the
        // variable was, so TearDown can tell unset from empty.
        if (old) savedCache = old;
        setenv("XDG_CACHE_HOME", (temp + "/cache").c_str(), 1);
    }
    void TearDown() override
    {
        if (savedCache) setenv("XDG_CACHE_HOME", savedCache->c_str(), 1);
        else unsetenv("XDG_CACHE_HOME");
        std::error_code ec;
        fs::remove_all(temp, ec);
    }
    std::string writeImage(const std::string& name, int width, int height, uint8_t shade = 120)
    {
        std::vector<uint8_t> rgb(size_t(width) * height * 3, shade);
        std::string path = temp + "/" + name;
        Outcome written = images::writePNG(images::fromPixels(width, height, PixelFormat::RGB8, rgb.data()), path);
        EXPECT_TRUE(written) << written.error();
        return path;
    }
    // The path must be absolute, or GLib returns null. Spaces and non-ASCII bytes are escaped: a
    // space becomes %20.
    static std::string uri(const std::string& path)
    {
        char* u = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        std::string out = u;
        g_free(u);
        return out;
    }
    static int64_t mtime(const std::string& path)
    {
        struct stat info {};
        stat(path.c_str(), &info);
        return info.st_mtim.tv_sec;
    }

    std::string temp;
    std::optional<std::string> savedCache;
};

TEST_F(ThumbnailsTest, Make_WritesTheStandardNameSizeAndTags)
{
    const std::string source = writeImage("Shot with space é.png", 600, 400);
    // The height is rounded to the nearest pixel: 400 * 128 / 600 = 85.3 gives 85, and 400 * 256 /
    // 600 = 170.7 gives 171.
    struct Case {
        Size size;
        const char* folder;
        uint32_t width, height;
    } cases[] = {{Size::Normal, "normal", 128, 85}, {Size::Large, "large", 256, 171}};
    for (const auto& c : cases) {
        Result<std::string> made = thumbnails::make(source, c.size);
        ASSERT_TRUE(made) << made.error();
        char* md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri(source).c_str(), -1);
        EXPECT_EQ(*made, temp + "/cache/thumbnails/" + c.folder + "/" + md5 + ".png");
        g_free(md5);
        PngFacts facts = pngFacts(readFile(*made));
        EXPECT_EQ(facts.width, c.width);
        EXPECT_EQ(facts.height, c.height);
        EXPECT_EQ(facts.text["Thumb::URI"], uri(source));
        EXPECT_EQ(facts.text["Thumb::MTime"], std::to_string(mtime(source)));
        EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(thumbnails::isFresh(source, c.size));
    }
    // Never enlarged.
    const std::string small = writeImage("small.png", 50, 40);
    Result<std::string> made = thumbnails::make(small, Size::Large);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(pngFacts(readFile(*made)).width, 50u);
}

TEST_F(ThumbnailsTest, Make_KeepsAFreshThumbnailAndRemakesAStaleOne)
{
    const std::string source = writeImage("a.png", 400, 300, 10);
    Result<std::string> first = thumbnails::make(source, Size::Normal);
    ASSERT_TRUE(first) << first.error();
    struct stat before {};
    stat(first->c_str(), &before);
    ASSERT_TRUE(thumbnails::make(source, Size::Normal));
    struct stat again {};
    stat(first->c_str(), &again);
    EXPECT_EQ(again.st_ino, before.st_ino) << "a fresh thumbnail was made again";

    // The file changes (another picture, a later time): its thumbnail follows.
    writeImage("a.png", 400, 100, 250);
    // Thirty seconds are added because the tag holds whole seconds: a rewrite within the same
    // second would leave the time equal. UTIME_OMIT leaves the access time alone.
    timespec times[2] = {{0, UTIME_OMIT}, {mtime(source) + 30, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    EXPECT_FALSE(thumbnails::isFresh(source, Size::Normal));
    Result<std::string> remade = thumbnails::make(source, Size::Normal);
    ASSERT_TRUE(remade) << remade.error();
    PngFacts facts = pngFacts(readFile(*remade));
    EXPECT_EQ(facts.text["Thumb::MTime"], std::to_string(mtime(source)));
    EXPECT_EQ(facts.height, 32u);  // 400x100 at 128 wide
}

TEST_F(ThumbnailsTest, Make_RefusesWhatIsNotAnImageFile)
{
    std::ofstream(temp + "/broken.png") << "not a png at all";
    // Nothing ever writes to this fifo, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo((temp + "/fifo.png").c_str(), 0600), 0);
    fs::create_directory(temp + "/folder.png");
    for (const char* name : {"broken.png", "fifo.png", "folder.png", "missing.png"}) {
        Result<std::string> made = thumbnails::make(temp + "/" + name, Size::Normal);
        EXPECT_FALSE(made) << name;
        EXPECT_FALSE(thumbnails::isFresh(temp + "/" + name, Size::Normal)) << name;
    }
    // The folder may have been created, but a refused source must leave no entry in it, not even a
    // partial file.
    EXPECT_FALSE(fs::exists(temp + "/cache/thumbnails/normal") && !fs::is_empty(temp + "/cache/thumbnails/normal"));
}

}  // namespace
}  // namespace gd::test
