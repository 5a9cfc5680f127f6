// The library's index paths on libraries of several sizes. Each item is what a real one holds:
// kind, note (often empty, sometimes a few sentences, some not ASCII), up to four tags from a
// vocabulary of forty, a creation time, a pixel size and the recognised text of a screenshot
// (a few hundred bytes to several kilobytes of menu, dialog and document words, one line per
// recognised line). About 2.4 KB an item, so 50,000 items make an index of about 118 MB.
//
// suggestions() and entry(forFile:) run on the main thread while a note dialog opens, so each
// must stay within one frame. A save job is timed on the queue with a PNG of a few pixels. The
// backfill reads 100 real screenshots of text with Tesseract, once beside an empty index and
// once beside a large one, so the ratio is what the index's writes add.
//
//   build/bench/library_index [items ...] [--backfill-beside items]   (defaults 1000 10000 50000, 10000)

#include "fakes/ManualMainQueue.h"
#include "fakes/MemoryDefaults.h"
#include "library/Library.h"
#include "platform/Image.h"
#include "platform/Log.h"

#include <nlohmann/json.hpp>

#include <malloc.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

template <typename F>
double medianMs(int runs, F&& f)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        times.push_back(msSince(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

const char* kVocabulary[] = {
    "File", "Edit", "View", "Window", "Help", "Save", "changes", "before", "closing", "Cancel", "Open", "Recent",
    "Projects", "Downloads", "items", "available", "Settings", "Privacy", "Security", "Search", "messages", "the",
    "of", "and", "to", "in", "is", "for", "on", "with", "Reply", "Forward", "Archive", "Delete", "yesterday",
    "at", "14:07", "3.2", "GB", "Battery", "87%", "remaining", "invoice", "total", "€12.50", "Straße", "naïve",
    "build", "failed:", "error", "line", "42", "Commit", "branch", "main", "Merge", "request", "approved",
    "Calendar", "Meeting", "notes", "Q3", "roadmap", "design", "review", "\"quoted\"", "path/to/file.txt",
    "C:\\Users\\me", "tab\there", "日本語", "テキスト", "emoji", "😀", "OK", "Apply", "Close"};
const char* kFolders[] = {"Work",     "Home",    "Design Reviews", "Bugs",    "Receipts", "Travel",
                          "Recipes",  "Archive", "Client – Acme",  "Taxes",   "Ideas",    "Screenshots 2023",
                          "Meetings", "Code",    "Café",           "Reading", "Games",    "Shopping"};
const char* kTags[] = {"ui",      "api",      "bug",     "design", "draft",   "final",    "meeting",  "todo",
                       "receipt", "idea",     "urgent",  "later",  "docs",    "release",  "review",   "error",
                       "crash",   "login",    "payment", "travel", "hotel",   "flight",   "recipe",   "dinner",
                       "tax",     "2024",     "Q3",      "client", "acme",    "reference","inspiration","chart",
                       "mockup",  "feedback", "support", "ticket", "music",   "video",    "Ünïcode",  "read later"};
const char* kNotes[] = {"", "", "", "check this later", "The layout breaks when the window is narrow.",
                        "Receipt for the team lunch, to be filed with the March expenses.",
                        "Ask Anna about the \"export\" button — it does nothing on the second click.",
                        "Größe stimmt nicht", "first line\nsecond line", "todo: compare with build 1.4.2"};

std::string recognisedText(std::mt19937& rng, size_t bytes)
{
    std::string text;
    text.reserve(bytes + 32);
    while (text.size() < bytes) {
        text += kVocabulary[rng() % std::size(kVocabulary)];
        text += (rng() % 9 == 0) ? '\n' : ' ';
    }
    return text;
}

// An item as a save and a later recognition leave it. The text length varies from a small
// dialog's to a full page of a document's; its mean makes the 2.4 KB an item.
nlohmann::json realisticItem(std::mt19937& rng, int i)
{
    std::vector<std::string> tags;
    for (int n = int(rng() % 5); n > 0; --n) tags.push_back(kTags[rng() % std::size(kTags)]);
    std::uniform_int_distribution<size_t> textBytes(200, 3800);
    return {{"kind", rng() % 10 == 0 ? "drawing" : "screenshot"},
            {"note", kNotes[rng() % std::size(kNotes)]},
            {"tags", tags},
            {"createdAt", 1709644029000 + int64_t(i) * 61000},
            {"width", rng() % 3 ? 3840 : 1920},
            {"height", rng() % 3 ? 2160 : 1080},
            {"text", recognisedText(rng, textBytes(rng))}};
}

std::string keyOf(int i)
{
    char name[64];
    std::snprintf(name, sizeof name, "Screenshot 2024-%02d-%02d at %02d.%02d.%02d.png", 1 + i % 12, 1 + i % 28,
                  i / 3600 % 24, i / 60 % 60, i % 60);
    std::string file = name;
    if (i % 7 == 0) return file.substr(0, file.size() - 4) + " " + std::to_string(i) + ".png";  // some in the root
    return std::string(kFolders[i % std::size(kFolders)]) + "/" + file.substr(0, file.size() - 4) + " " +
           std::to_string(i) + ".png";
}

struct Library {
    std::string temp, root;
};

Library makeLibrary(gd::test::MemoryDefaults& defaults)
{
    std::string tmpl = (fs::temp_directory_path() / "gd-bench-library-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::exit(1);
    Library l{tmpl, tmpl + "/Library"};
    fs::create_directories(l.root);
    for (const char* f : kFolders) fs::create_directories(l.root + "/" + f);
    defaults.setString("libraryPath", l.root);
    return l;
}

// Writes the index as the program writes it (nlohmann's dump, the reference for our writer).
double writeIndex(const Library& l, int itemCount, bool touchFiles)
{
    std::mt19937 rng(7);
    nlohmann::json items = nlohmann::json::object();
    for (int i = 0; i < itemCount; ++i) {
        items[keyOf(i)] = realisticItem(rng, i);
        if (touchFiles) std::ofstream(l.root + "/" + keyOf(i)) << "x";
    }
    std::ofstream(l.root + "/.glimmerdock.json") << nlohmann::json{{"version", 1}, {"items", items}}.dump(2) << "\n";
    return double(fs::file_size(l.root + "/.glimmerdock.json")) / 1e6;
}

// A screenshot of a small window: UI words, a few lines, grey on white; every one different.
gd::Image windowImage(std::mt19937& rng)
{
    std::string words;
    for (int line = 0; line < 6; ++line) {
        for (int w = 0; w < 7; ++w) {
            const char* word = kVocabulary[rng() % 30];  // ASCII words only: vips_text reads markup
            words += word;
            words += ' ';
        }
        words += '\n';
    }
    static const bool started = vips_init("library_index") == 0;
    if (!started) return {};
    VipsImage* mask = nullptr;
    if (vips_text(&mask, words.c_str(), "font", "DejaVu Sans 14", "dpi", 96, "width", 760, nullptr) != 0) return {};
    const int mw = vips_image_get_width(mask), mh = vips_image_get_height(mask);
    size_t size = 0;
    auto* alpha = static_cast<uint8_t*>(vips_image_write_to_memory(mask, &size));
    g_object_unref(mask);
    const int width = 800, height = mh + 40;
    std::vector<uint8_t> rgba(size_t(width) * height * 4, 250);
    for (int y = 0; y < mh; ++y)
        for (int x = 0; x < mw && x + 20 < width; ++x) {
            uint8_t* p = &rgba[(size_t(y + 20) * width + x + 20) * 4];
            const int a = alpha[size_t(y) * mw + x];
            for (int c = 0; c < 3; ++c) p[c] = uint8_t((250 * (255 - a) + 60 * a) / 255);
        }
    g_free(alpha);
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    return gd::images::fromPixels(width, height, gd::PixelFormat::RGBA8, rgba.data());
}

// The process's resident memory now, in MB: what keeping the index in memory costs.
double residentMB()
{
    malloc_trim(0);  // what the benchmark itself freed is not the library's
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
    return 0;
}

void verdict(const char* what, double value, double target, const char* unit)
{
    std::printf("  %-44s %9.2f %s   (target < %g %s: %s)\n", what, value, unit, target, unit,
                value < target ? "met" : "MISSED");
}

void measureIndex(gd::test::MemoryDefaults& defaults, int itemCount)
{
    Library l = makeLibrary(defaults);
    const double indexMB = writeIndex(l, itemCount, false);
    const std::string lastKey = keyOf(itemCount - 1);
    std::ofstream(l.root + "/" + lastKey) << "x";

    gd::Library& library = gd::Library::shared();
    // The first reader after another program wrote the file parses it.
    auto start = Clock::now();
    size_t folderCount = library.suggestions()["folders"].size();
    const double firstSuggestions = msSince(start);
    const double suggestions = medianMs(31, [&] { folderCount = library.suggestions()["folders"].size(); });
    std::string note;
    size_t tagCount = 0;
    const double entry = medianMs(31, [&] {
        auto e = library.entry(l.root + "/" + lastKey);
        note = e->note;
        tagCount = e->tags.size();
    });

    // Save jobs, their PNG a few pixels: the rest is resolving the folder and the tags,
    // changing the index and writing it. The recogniser is held so that only save jobs are on
    // the queue while they are timed. The first job reads the index the queue has not seen.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    library.setRecognizerForTesting([&](const gd::Image&) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        return std::string("File Edit View\nSave changes before closing?");
    });
    std::vector<uint8_t> pixels(8 * 6 * 4, 255);
    gd::Image tiny = gd::images::fromPixels(8, 6, gd::PixelFormat::RGBA8, pixels.data());
    std::vector<double> saves;
    for (int i = 0; i < 6; ++i) {
        start = Clock::now();
        library.save(tiny, "screenshot", "bench", std::string("work"), {"UI", "new tag"});
        library.drainQueueForTesting();
        saves.push_back(msSince(start));
    }
    const double firstSave = saves[0];
    std::sort(saves.begin() + 1, saves.end());
    const double save = saves[1 + (saves.size() - 1) / 2];
    const double suggestionsAfterSave = medianMs(11, [&] { library.suggestions(); });

    start = Clock::now();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    library.drainForTesting();
    const double storeJobs = msSince(start);
    library.setRecognizerForTesting({});

    std::printf("library index: %d items, %.1f MB on disk, %zu folders, last entry's note \"%s\" with %zu tags\n",
                itemCount, indexMB, folderCount, note.c_str(), tagCount);
    verdict("suggestions() on the main thread, median", suggestions, 16, "ms");
    verdict("entry(forFile:) on the main thread, median", entry, 16, "ms");
    verdict("one save job without the PNG, median of 5", save, 400, "ms");
    std::printf("  %-44s %9.2f ms   (no target)\n", "suggestions() right after the saves, median", suggestionsAfterSave);
    std::printf("  %-44s %9.2f ms   (no target: the scan after launch reads it first)\n",
                "suggestions() first after another's write", firstSuggestions);
    std::printf("  %-44s %9.2f ms   (no target: the scan after launch reads it first)\n",
                "first save job (the queue parses the index)", firstSave);
    std::printf("  %-44s %9.2f ms   (no target)\n", "six store jobs of the saves' texts", storeJobs);
    std::printf("  %-44s %9.0f MB   (no target; the benchmark's own copy of the items is freed)\n",
                "resident memory of the process", residentMB());

    std::error_code ec;
    fs::remove_all(l.temp, ec);
}

double backfillSeconds(gd::test::MemoryDefaults& defaults, int besideItems, const std::vector<gd::Image>& shots,
                       double* indexMB)
{
    Library l = makeLibrary(defaults);
    *indexMB = besideItems > 0 ? writeIndex(l, besideItems, true) : 0;
    for (size_t i = 0; i < shots.size(); ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "Inbox/Screenshot 2024-06-01 at 10.%02zu.%02zu.png", i / 60, i % 60);
        fs::create_directories(l.root + "/Inbox");
        if (!gd::images::writePNG(shots[i], l.root + "/" + name)) std::exit(1);
    }
    gd::Library& library = gd::Library::shared();
    auto start = Clock::now();
    library.readMissingText();
    library.drainForTesting();
    const double seconds = msSince(start) / 1000;
    // The backfill must have read every image: otherwise the figure times nothing.
    std::ifstream in(l.root + "/.glimmerdock.json");
    nlohmann::json top = nlohmann::json::parse(in);
    size_t read = 0, words = 0;
    for (const auto& [key, item] : top["items"].items())
        if (key.rfind("Inbox/", 0) == 0 && item.contains("text")) {
            ++read;
            words += std::count(item["text"].get_ref<const std::string&>().begin(),
                                item["text"].get_ref<const std::string&>().end(), ' ');
        }
    if (read != shots.size() || words < shots.size() * 10) {
        std::printf("backfill beside %d items stored %zu texts of %zu (%zu words)\n", besideItems, read, shots.size(),
                    words);
        std::exit(1);
    }
    std::error_code ec;
    fs::remove_all(l.temp, ec);
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    int backfillBeside = 10000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--backfill-beside") == 0 && i + 1 < argc) backfillBeside = std::atoi(argv[++i]);
        else sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) sizes = {1000, 10000, 50000};

    gd::test::ManualMainQueue mainQueue;
    gd::setMainQueue(&mainQueue);
    gd::test::MemoryDefaults defaults;
    gd::setDefaults(&defaults);
    gd::setLogSink([](const std::string&) {});

    for (int n : sizes) measureIndex(defaults, n);

    if (backfillBeside > 0) {
        std::mt19937 rng(11);
        std::vector<gd::Image> shots;
        for (int i = 0; i < 100; ++i) shots.push_back(windowImage(rng));
        double mb = 0;
        backfillSeconds(defaults, 0, {shots[0]}, &mb);  // Tesseract's first start is not the index's cost
        const double empty = backfillSeconds(defaults, 0, shots, &mb);
        const double beside = backfillSeconds(defaults, backfillBeside, shots, &mb);
        std::printf("backfill of 100 screenshots: %.2f s beside an empty index, %.2f s beside %d items (%.1f MB)\n",
                    empty, beside, backfillBeside, mb);
        verdict("ratio", beside / empty, 1.2, "x");
    }
    return 0;
}
