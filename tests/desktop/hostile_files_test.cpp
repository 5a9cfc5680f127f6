// Files in the library that are sized or shaped to hurt, given to the real program: a 2 GB
// sparse file named like a picture, a small PNG claiming 16384 x 16384 pixels, a FIFO, links
// out of the library. The text backfill and edit must refuse each without using gigabytes of
// memory or stopping; what counts is the program's own peak memory and its log.

#include "desktop/DesktopHarness.h"

#include "platform/Image.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <sys/stat.h>

namespace gd::desktop {
namespace {

namespace fs = std::filesystem;

// The largest resident size the process has had (VmHWM), in bytes; 0 when unknown.
uint64_t peakResident(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

void appendChunk(std::string& png, const char* type, const std::string& data)
{
    auto be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(char(v >> shift));
    };
    be32(uint32_t(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// A whole, valid PNG of `side` x `side` black RGB pixels: about a megabyte for 16384, which
// decodes to 800 MB.
void writeZeroPNG(const std::string& path, uint32_t side)
{
    std::string ihdr;
    for (uint32_t v : {side, side})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(char(v >> shift));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    std::string row(size_t(side) * 3 + 1, '\0'), idat, out(1 << 16, '\0');
    for (uint32_t y = 0; y < side; ++y) {
        z.next_in = reinterpret_cast<Bytef*>(row.data());
        z.avail_in = uInt(row.size());
        int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = uInt(out.size());
            deflate(&z, flush);
            idat.append(out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    appendChunk(png, "IHDR", ihdr);
    appendChunk(png, "IDAT", idat);
    appendChunk(png, "IEND", "");
    std::ofstream(path, std::ios::binary) << png;
}

void writePicture(const std::string& path, int width, int height)
{
    std::vector<uint8_t> rgb(size_t(width) * height * 3, 90);
    Outcome written = images::writePNG(images::fromPixels(width, height, PixelFormat::RGB8, rgb.data()), path);
    ASSERT_TRUE(written) << written.error();
}

class HostileFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x) << "no display: run through tests/desktop/session"; }

    XDisplay x;
    Home home;
    const std::string library = home.defaultLibrary();
};

// The safety line is the target of a gigabyte for the whole process: before these files were
// refused unread, the backfill alone went to 2.3 GB on the sparse file and to 3.3 GB on the
// pixel bomb.
constexpr uint64_t kPeakLimit = uint64_t(1) << 30;

TEST_F(HostileFiles, BackfillAndEdit_RefuseThemAndStayBelowAGigabyte)
{
    fs::create_directories(library + "/Work");
    const std::string outside = home.path() + "/Elsewhere";
    fs::create_directories(outside);
    {
        std::ofstream(library + "/x.png", std::ios::binary);
        fs::resize_file(library + "/x.png", uintmax_t(2) << 30);  // a hole: no disk space taken
    }
    writeZeroPNG(library + "/bomb.png", 16384);
    ASSERT_LT(fs::file_size(library + "/bomb.png"), uintmax_t(4) << 20);
    ASSERT_EQ(mkfifo((library + "/fifo.png").c_str(), 0600), 0);
    writePicture(outside + "/outside.png", 64, 64);
    fs::create_symlink(outside + "/outside.png", library + "/link out.png");
    fs::create_directory_symlink(outside, library + "/Linked");
    // The largest picture that is decoded at all, too large to be read for text.
    writePicture(library + "/Work/panorama.png", 8000, 8000);
    writePicture(library + "/small.png", 200, 100);

    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    // The first backfill runs 10 s after the start. It counts every name that looks like a
    // picture in the library itself, FIFO and sparse file included, and no link.
    EXPECT_TRUE(app.waitForLine("Glimmerdock: reading text in 5 images", 40));
    auto indexed = [&] {
        std::ifstream in(library + "/.glimmerdock.json");
        auto index = nlohmann::json::parse(in, nullptr, false);
        return index.is_object() ? index.value("items", nlohmann::json::object()) : nlohmann::json::object();
    };
    auto done = [&] {
        auto items = indexed();
        return items.contains("small.png") && items.contains("Work/panorama.png");
    };
    EXPECT_TRUE(XDisplay::waitUntil(done, 120))
        << "the backfill did not finish with the two real pictures; the program printed:\n" << app.transcript();
    auto items = indexed();
    EXPECT_EQ(items.size(), 2u) << items.dump();
    EXPECT_EQ(items["Work/panorama.png"], (nlohmann::json{{"text", ""}}));
    EXPECT_TRUE(app.findLine("Glimmerdock: image too large to open (16384x16384)", 0));
    EXPECT_TRUE(app.findLine("Glimmerdock: could not read text from the screenshot: the image is too large to read", 0));

    for (const char* name : {"x.png", "bomb.png", "fifo.png"}) {
        SCOPED_TRACE(name);
        size_t from = app.mark();
        Program::Options o;
        o.arguments = {"glimmerdock://edit?file=" + library + "/" + name};
        Program later(home, o);
        ASSERT_TRUE(later.waitForExit(10));
        waitQuiet(app, 0.5);
        EXPECT_FALSE(x.mappedWindowOf(app.pid())) << app.transcript(from);
    }
    const uint64_t peak = peakResident(app.pid());
    ASSERT_GT(peak, 0u);
    EXPECT_LT(peak, kPeakLimit) << "peak resident size " << peak / (1 << 20) << " MB";
    std::printf("peak resident size of the program: %llu MB (limit %llu MB)\n",
                static_cast<unsigned long long>(peak >> 20), static_cast<unsigned long long>(kPeakLimit >> 20));
    EXPECT_FALSE(app.hasExited());
}

}  // namespace
}  // namespace gd::desktop
