// The image and network modules as the program loads them: the real libexec/glimmerdock-media.so
// and glimmerdock-network.so of this build, linked into this process the way the program links
// them, and files that are not them.

#include "platform/Image.h"
#include "platform/Log.h"
#include "platform/linux/medialoader/MediaLoader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace gd::test {
namespace {

namespace fs = std::filesystem;

class LogLines {
public:
    LogLines()
    {
        setLogSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogLines() { setLogSink({}); }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class TempFolder {
public:
    TempFolder()
    {
        std::string tmpl = (fs::temp_directory_path() / "gd-media-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Pixels, PNG bytes and a thumbnail file made by the module, read back by this process's own
// copy of the library: the module's code runs, and what it takes from the program (the log,
// the pool, the durable writer, the home folder) reaches this process's.
TEST(MediaModule_RealModule, MakesImagesPNGAndThumbnails)
{
    TempFolder home;
    setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    const media::Table* table = media::loadModule(GD_MEDIA_MODULE);
    ASSERT_NE(table, nullptr);
    table->start();

    // 3 × 2, straight alpha, every pixel different.
    const std::vector<uint8_t> rgba = {
        255, 0, 0, 255,  0, 255, 0, 255,  0, 0, 255, 255,
        10, 20, 30, 128, 200, 100, 50, 0, 1, 2, 3, 4,
    };
    Image made = table->fromPixels(3, 2, PixelFormat::RGBA8, rgba.data(), 0, {});
    ASSERT_TRUE(made);
    EXPECT_EQ(table->imageWidth(made), 3);
    EXPECT_EQ(table->imageHeight(made), 2);
    std::string error;
    auto png = table->encodePNG(made, &error);
    ASSERT_TRUE(png) << error;
    Image decoded = images::decodeData(png->data(), png->size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(images::rgbaPixels(decoded), rgba);

    const std::string file = (home.path() / "shot.png").string();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    auto thumbnail = table->makeThumbnail(file, thumbnails::Size::Normal);
    ASSERT_TRUE(thumbnail) << thumbnail.error();
    EXPECT_EQ(*thumbnail, table->thumbnailPath(file, thumbnails::Size::Normal));
    EXPECT_TRUE(images::decodeFile(*thumbnail));
    EXPECT_TRUE(table->thumbnailIsFresh(file, thumbnails::Size::Normal));
    unsetenv("XDG_CACHE_HOME");
}

// Whatever stands where the module should be, the answer is no table and one line that names
// the file, never a crash.
TEST(MediaModule_NotAModule, NoTableAndALine)
{
    TempFolder folder;
    const std::string garbage = (folder.path() / "garbage.so").string();
    std::ofstream(garbage) << "not an ELF file at all";
    const std::string empty = (folder.path() / "empty.so").string();
    std::ofstream{empty};
    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"missing", (folder.path() / "glimmerdock-media.so").string()},
        {"not a shared object", garbage},
        {"empty", empty},
        {"a folder", folder.path().string()},
        {"a shared object that is not ours", "libz.so.1"},
    };
    for (const Case& c : cases) {
        LogLines log;
        EXPECT_EQ(media::loadModule(c.path), nullptr) << c.what;
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].rfind("Glimmerdock: cannot load the image library " + c.path + ": ", 0), 0u)
            << c.what << ": " << lines[0];
    }
}

// The network module's transfer reads URLs as libcurl does, and what is not the module gives
// no transfer and one line.
TEST(NetworkModule_RealModule, ReadsURLs)
{
    Transfer* transfer = media::loadNetworkModule(GD_NETWORK_MODULE);
    ASSERT_NE(transfer, nullptr);
    auto parts = transfer->parseURL("../feed.json", "https://example.org/a/b/");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->url, "https://example.org/a/feed.json");
    EXPECT_EQ(parts->host, "example.org");
    EXPECT_FALSE(transfer->parseURL("not a url"));
}

TEST(NetworkModule_NotAModule, NoTransferAndALine)
{
    TempFolder folder;
    const std::string missing = (folder.path() / "glimmerdock-network.so").string();
    for (const std::string& path : {missing, std::string("libz.so.1"), std::string(GD_MEDIA_MODULE)}) {
        LogLines log;
        EXPECT_EQ(media::loadNetworkModule(path), nullptr) << path;
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << path;
        EXPECT_EQ(lines[0].rfind("Glimmerdock: cannot load the network library " + path + ": ", 0), 0u) << lines[0];
    }
}

TEST(MediaModule_Path, BesideTheRunningProgram)
{
    const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(fs::path(media::modulePath()), folder / "glimmerdock-media.so");
    EXPECT_EQ(fs::path(media::networkModulePath()), folder / "glimmerdock-network.so");
}

}  // namespace
}  // namespace gd::test
