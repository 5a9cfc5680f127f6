#include "library_fixture.h"
#include "fakes/TextMask.h"
#include "fakes/WordAccuracy.h"

#include <sys/stat.h>
#include <vips/vips.h>

#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

namespace gd::test {
namespace {

using nlohmann::json;

// ---- fixtures the tests draw themselves

struct Label {
    std::string text;
    int px;  // text size in pixels at scale 1
};

// UI-like labels, one per line, grey on a flat background, as a screen at `scale` shows them.
Image renderLabels(const std::vector<Label>& labels, uint8_t background, uint8_t ink, int scale)
{
    EXPECT_EQ(vips_init("library_text_test"), 0);
    const int width = 900 * scale;
    int height = 20 * scale;
    for (const auto& l : labels) height += l.px * 2 * scale;
    std::vector<uint8_t> rgba(size_t(width) * height * 4, background);
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;

    int y = 10 * scale;
    for (const auto& l : labels) {
        // At 72 dpi a size in points is a size in pixels.
        const gd::testing::TextMask mask = gd::testing::textMask(l.text, "DejaVu Sans " + std::to_string(l.px), 72 * scale);
        if (!mask) {
            ADD_FAILURE() << vips_error_buffer();
            return {};
        }
        for (int row = 0; row < mask.height && y + row < height; ++row)
            for (int col = 0; col < mask.width && 20 * scale + col < width; ++col) {
                const int a = mask.at(col, row);
                uint8_t* p = &rgba[(size_t(y + row) * width + 20 * scale + col) * 4];
                for (int c = 0; c < 3; ++c) p[c] = uint8_t((background * (255 - a) + ink * a) / 255);
            }
        y += l.px * 2 * scale;
    }
    return images::fromPixels(width, height, PixelFormat::RGBA8, rgba.data());
}

const std::vector<Label> kLabels = {
    {"File Edit View Window Help", 13},
    {"Save changes to the document before closing?", 14},
    {"Cancel", 12},
    {"Open Recent Projects", 16},
    {"Downloads: 24 items, 3.2 GB available", 11},
    {"Settings Privacy Security Notifications", 12},
    {"Search messages and contacts", 15},
    {"Last updated yesterday at 14:07", 11},
    {"Reply Forward Archive Delete", 13},
    {"Battery 87% remaining on power adapter", 12},
};

// A PNG whose header claims 30000 × 30000 pixels: the decoder must refuse it unread.
std::string hugePNGHeader()
{
    auto crc = [](const std::string& bytes) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(uint32_t(data.size())) + type + data + be32(crc(type + data));
    };
    std::string ihdr = be32(30000) + be32(30000) + std::string{8, 0, 0, 0, 0};
    std::string idat("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// Holds every recognition until the test lets it finish, and says which image is being read.
class RecognizerGate {
public:
    // A test that stops early still lets every held recognition finish before the gate goes.
    ~RecognizerGate()
    {
        allow(std::numeric_limits<int>::max());
        Library::shared().drainForTesting();
        Library::shared().setRecognizerForTesting({});
    }
    std::string operator()(const Image& image)
    {
        std::unique_lock lock(mutex_);
        const int me = ++started_;
        widths_.push_back(image.width());
        changed_.notify_all();
        changed_.wait(lock, [&] { return allowed_ >= me; });
        return "text of " + std::to_string(image.width());
    }
    // Waits (really: recognition runs on its own threads) until `n` recognitions have begun.
    bool waitStarted(int n)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return started_ >= n; });
    }
    void allow(int n)
    {
        std::lock_guard lock(mutex_);
        allowed_ = n;
        changed_.notify_all();
    }
    int started()
    {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int widthOf(int n)
    {
        std::lock_guard lock(mutex_);
        return widths_.at(size_t(n - 1));
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0, allowed_ = 0;
    std::vector<int> widths_;
};

// ---- the backfill

TEST_F(LibraryTest, Backfill_ReadsEveryImageMissingItsText)
{
    writeImage("new.png");
    writeImage("Work/saved.png");
    writeImage("Work/unknown.png");
    writeImage("done.png");
    writeItems({
        {"Work/saved.png", {{"note", "kept"}, {"kind", "screenshot"}}},
        {"done.png", {{"text", ""}}},  // empty text is not missing
        {"Work/unknown.png", {{"text", 0}}},  // text of any type is there
    });
    writeImage("Work/unknown2.png");
    library().readMissingText();
    library().drainForTesting();
    EXPECT_TRUE(logs.contains("Glimmerdock: reading text in 3 images")) << ::testing::PrintToString(logs.lines());

    json after = items();
    EXPECT_EQ(after["new.png"], json({{"text", ""}})) << "an image the program did not save gets text alone";
    EXPECT_EQ(after["Work/saved.png"], json({{"note", "kept"}, {"kind", "screenshot"}, {"text", ""}}));
    EXPECT_EQ(after["Work/unknown2.png"], json({{"text", ""}}));
    EXPECT_EQ(after["Work/unknown.png"]["text"], 0);
    EXPECT_EQ(after["done.png"], json({{"text", ""}}));

    logs.clear();
    library().readMissingText();
    library().drainForTesting();
    EXPECT_TRUE(logs.lines().empty()) << "nothing left to read, nothing logged";
}

TEST_F(LibraryTest, Backfill_WhichNamesAreImages)
{
    for (const char* name : {"SHOT.PNG", "Work/photo.JPEG", "Work/b.TiFf", ".hidden.png", "Work/.x.png",
                             "Work/Old/a.png", ".cache/c.png"})
        writeImage(name);
    touch("notes.txt", "text");
    touch("png", "no extension");
    library().readMissingText();
    library().drainForTesting();
    std::set<std::string> keys;
    json all = items();
    for (const auto& [key, value] : all.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"SHOT.PNG", "Work/photo.JPEG", "Work/b.TiFf"}));
}

TEST_F(LibraryTest, Backfill_UndecodableFilesCountedAndSkippedEveryTime)
{
    writeImage("good.png");
    touch("broken.png", "this is not a PNG");
    touch("Work/huge.png", hugePNGHeader());
    ASSERT_EQ(mkfifo(at("Work/pipe.png").c_str(), 0600), 0);  // would block a reader forever
    for (int scan = 0; scan < 2; ++scan) {
        SCOPED_TRACE(scan);
        logs.clear();
        library().readMissingText();
        library().drainForTesting();
        EXPECT_TRUE(logs.contains("Glimmerdock: reading text in " + std::string(scan == 0 ? "4" : "3") + " images"))
            << ::testing::PrintToString(logs.lines());
        json after = items();
        EXPECT_FALSE(after.contains("broken.png"));
        EXPECT_FALSE(after.contains("Work/huge.png"));
        EXPECT_FALSE(after.contains("Work/pipe.png"));
        EXPECT_EQ(after["good.png"]["text"], "");
    }
}

// Links in the library never bring a file from outside into the index, whether the link is
// a file, a folder or a file in a folder; a link to a library file does not read it twice.
// Each picture has its own width, so the recogniser tells which files it was given.
TEST_F(LibraryTest, Backfill_NeverFollowsLinksOutOfTheLibrary)
{
    std::mutex mutex;
    std::multiset<int> widths;
    library().setRecognizerForTesting([&](const Image& image) {
        std::lock_guard lock(mutex);
        widths.insert(image.width());
        return std::string("read");
    });
    const std::string outside = temp + "/Outside";
    writeImage("own.png", 10);
    writeImage("Work/own.png", 11);
    writeImage("../Outside/secret.png", 20);
    writeImage("../Outside/Folder/secret.png", 21);
    fs::create_symlink(outside + "/secret.png", at("link out.png"));
    fs::create_symlink(outside + "/Folder", at("Linked folder"));
    fs::create_symlink(outside + "/secret.png", at("Work/link out.png"));
    fs::create_symlink(at("own.png"), at("link in.png"));

    library().readMissingText();
    library().drainForTesting();
    EXPECT_TRUE(logs.contains("Glimmerdock: reading text in 2 images")) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(widths, (std::multiset<int>{10, 11}));
    std::set<std::string> keys;
    const json all = items();
    for (const auto& [key, value] : all.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"own.png", "Work/own.png"}));
}

TEST_F(LibraryTest, Backfill_SecondCallWhileReadingDoesNothing)
{
    RecognizerGate gate;
    library().setRecognizerForTesting(std::ref(gate));
    writeImage("a.png", 11, 5);
    writeImage("b.png", 13, 5);

    library().readMissingText();
    ASSERT_TRUE(gate.waitStarted(1));
    library().readMissingText();
    library().drainQueueForTesting();  // the second scan has run
    EXPECT_EQ(logs.count("Glimmerdock: reading text in 2 images"), 1u);
    EXPECT_EQ(logs.lines().size(), 1u) << ::testing::PrintToString(logs.lines());

    // The second image goes away while its text is being read: its text is dropped.
    gate.allow(1);
    ASSERT_TRUE(gate.waitStarted(2));
    const std::string first = gate.widthOf(1) == 11 ? "a.png" : "b.png";
    const std::string second = first == "a.png" ? "b.png" : "a.png";
    fs::remove(at(second));
    gate.allow(2);
    library().drainForTesting();

    json after = items();
    EXPECT_EQ(after[first]["text"], "text of " + std::to_string(gate.widthOf(1)));
    EXPECT_FALSE(after.contains(second)) << after.dump();

    // The backfill is over, so the next scan runs again (and finds nothing).
    writeImage("c.png", 17, 5);
    gate.allow(3);
    library().readMissingText();
    library().drainForTesting();
    EXPECT_EQ(items()["c.png"]["text"], "text of 17");
}

TEST_F(LibraryTest, Save_RecognitionStoresTextAfterTheWrite)
{
    RecognizerGate gate;
    library().setRecognizerForTesting(std::ref(gate));
    library().save(renderLabels({{"x", 12}}, 250, 40, 1), "screenshot", "n", std::nullopt, {});
    ASSERT_TRUE(gate.waitStarted(1));
    library().drainQueueForTesting();
    json before = items();
    ASSERT_EQ(before.size(), 1u);
    const std::string key = before.begin().key();
    EXPECT_FALSE(before[key].contains("text")) << "the item is written before its text is read";
    EXPECT_TRUE(fs::exists(at(key)));
    gate.allow(1);
    library().drainForTesting();
    EXPECT_EQ(items()[key]["text"], "text of 900");
    EXPECT_EQ(items()[key]["note"], "n");
}

// Saved screenshots are read one at a time, each from its file when its turn comes: what a
// burst leaves waiting is names, not decoded screens. A file changed meanwhile is read as it
// is then; one gone by then is not read at all.
TEST_F(LibraryTest, Save_BurstIsReadInTurnFromTheFiles)
{
    RecognizerGate gate;
    library().setRecognizerForTesting(std::ref(gate));
    for (int width : {11, 13, 17}) {
        std::vector<uint8_t> grey(size_t(width) * 5, 200);
        library().save(images::fromPixels(width, 5, PixelFormat::Grey8, grey.data()), "screenshot", std::to_string(width),
                       std::nullopt, {});
    }
    ASSERT_TRUE(gate.waitStarted(1));
    library().drainQueueForTesting();
    std::map<std::string, std::string> keyOf;  // note → key
    const json saved = items();
    for (const auto& [key, item] : saved.items()) keyOf[item["note"].get<std::string>()] = key;
    ASSERT_EQ(keyOf.size(), 3u);
    EXPECT_EQ(gate.widthOf(1), 11);
    EXPECT_EQ(gate.started(), 1) << "the next waits for its turn";

    writeImage(keyOf["13"], 23, 5);
    fs::remove(at(keyOf["17"]));
    gate.allow(3);
    library().drainForTesting();
    EXPECT_EQ(gate.widthOf(2), 23) << "the file as it is at its turn";
    EXPECT_EQ(gate.started(), 2) << "nothing read for a file that is gone";
    const json after = items();
    EXPECT_EQ(after[keyOf["11"]]["text"], "text of 11");
    EXPECT_EQ(after[keyOf["13"]]["text"], "text of 23");
    EXPECT_FALSE(after[keyOf["17"]].contains("text")) << after.dump();
}

// ---- real recognition

TEST_F(LibraryTest, Recognition_ReadsUILabels)
{
    std::vector<std::string> expected;
    for (const auto& l : kLabels) {
        auto w = words(l.text);
        expected.insert(expected.end(), w.begin(), w.end());
    }
    struct Case {
        const char* what;
        uint8_t background, ink;
        int scale;
    } cases[] = {
        {"grey on light", 245, 96, 1},
        {"grey on dark", 38, 188, 1},
        {"scale 2", 250, 70, 2},
    };
    for (const auto& c : cases) library().save(renderLabels(kLabels, c.background, c.ink, c.scale), c.what, "", std::string(c.what), {});
    library().drainForTesting();
    json all = items();
    ASSERT_EQ(all.size(), std::size(cases));
    for (const auto& [key, item] : all.items()) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(item["text"].is_string());
        const std::string text = item["text"];
        EXPECT_GE(wordsInOrder(expected, words(text)), 0.95) << text;
        EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 5) << "one line per text line";
    }
}

TEST_F(LibraryTest, Recognition_ImageWithoutTextGivesEmptyText)
{
    std::vector<uint8_t> white(4, 255);
    const Image cases[] = {
        renderLabels({}, 236, 0, 1),                                    // a blank screen
        images::fromPixels(1, 1, PixelFormat::RGBA8, white.data()),     // too small to hold a letter
    };
    for (const auto& image : cases) library().save(image, "screenshot", "", std::nullopt, {});
    library().drainForTesting();
    json all = items();
    ASSERT_EQ(all.size(), std::size(cases));
    for (const auto& [key, item] : all.items()) EXPECT_EQ(item["text"], "") << key << " must not be tried again";

    logs.clear();
    library().readMissingText();
    library().drainForTesting();
    EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());
}

}  // namespace
}  // namespace gd::test
