// The library's index paths on a big library: 10,000 items with 2 KB of recognised text each
// (about 24 MB of index). suggestions() and entry(forFile:) run on the main thread while a
// note dialog opens, so each must stay within one frame.
//
//   build/bench/library_index [items]

#include "fakes/ManualMainQueue.h"
#include "fakes/MemoryDefaults.h"
#include "library/Library.h"
#include "platform/Image.h"
#include "platform/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

std::string words(std::mt19937& rng, size_t bytes)
{
    static const char* vocabulary[] = {"File", "Edit", "View", "Window", "Help", "Save", "changes", "before",
                                       "closing", "Cancel", "Open", "Recent", "Projects", "Downloads", "items",
                                       "available", "Settings", "Privacy", "Security", "Search", "messages"};
    std::string text;
    while (text.size() < bytes) {
        text += vocabulary[rng() % std::size(vocabulary)];
        text += (rng() % 9 == 0) ? '\n' : ' ';
    }
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    const int itemCount = argc > 1 ? std::atoi(argv[1]) : 10000;
    gd::test::ManualMainQueue mainQueue;
    gd::setMainQueue(&mainQueue);
    gd::test::MemoryDefaults defaults;
    gd::setDefaults(&defaults);
    gd::setLogSink([](const std::string&) {});

    std::string tmpl = (fs::temp_directory_path() / "gd-bench-library-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    const std::string root = tmpl + "/Library";
    defaults.setString("libraryPath", root);

    std::mt19937 rng(7);
    const char* folders[] = {"Work", "Home", "Design Reviews", "Bugs", "Receipts", "Travel", "Recipes", "Archive"};
    const char* tags[] = {"ui", "api", "bug", "design", "draft", "final", "meeting", "todo", "receipt", "idea"};
    nlohmann::json items = nlohmann::json::object();
    for (const char* f : folders) fs::create_directories(root + "/" + f);
    for (int i = 0; i < itemCount; ++i) {
        std::string folder = folders[i % std::size(folders)];
        std::string key = folder + "/Screenshot 2024-03-05 at 14.07." + std::to_string(i) + ".png";
        items[key] = {{"kind", "screenshot"}, {"note", "note " + std::to_string(i)},
                      {"tags", {tags[rng() % 10], tags[rng() % 10]}}, {"createdAt", 1709644029000 + int64_t(i) * 1000},
                      {"width", 3840}, {"height", 2160}, {"text", words(rng, 2048)}};
    }
    const std::string lastKey = std::string(folders[(itemCount - 1) % std::size(folders)]) +
                                "/Screenshot 2024-03-05 at 14.07." + std::to_string(itemCount - 1) + ".png";
    std::ofstream(root + "/" + lastKey) << "x";
    std::ofstream(root + "/.glimmerdock.json") << nlohmann::json{{"version", 1}, {"items", items}}.dump(2);
    const double indexMB = double(fs::file_size(root + "/.glimmerdock.json")) / 1e6;

    gd::Library& library = gd::Library::shared();
    size_t folderCount = 0;
    double suggestions = medianMs(31, [&] { folderCount = library.suggestions()["folders"].size(); });
    std::string note;
    double entry = medianMs(31, [&] { note = library.entry(root + "/" + lastKey)->note; });

    // One save job, its PNG a few pixels: the rest is resolving the folder and the tags
    // (one read of the index), reading it again and writing it. The recogniser is held so
    // that only the save job is on the queue while it is timed.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    library.setRecognizerForTesting([&](const gd::Image&) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        return std::string("recognised text");
    });
    std::vector<uint8_t> pixels(8 * 6 * 4, 255);
    gd::Image tiny = gd::images::fromPixels(8, 6, gd::PixelFormat::RGBA8, pixels.data());
    auto start = Clock::now();
    library.save(tiny, "screenshot", "bench", std::string("work"), {"UI", "new tag"});
    library.drainQueueForTesting();
    double saveJob = msSince(start);

    start = Clock::now();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    library.drainForTesting();
    double storeJob = msSince(start);
    library.setRecognizerForTesting({});

    std::printf("library index: %d items, %.1f MB, %zu folders, last note \"%s\"\n", itemCount, indexMB, folderCount,
                note.c_str());
    std::printf("suggestions()        median %7.2f ms   (target < 16 ms)\n", suggestions);
    std::printf("entry(forFile:)      median %7.2f ms   (target < 16 ms)\n", entry);
    std::printf("save job without PNG        %7.2f ms   (on the library queue; no target)\n", saveJob);
    std::printf("store job                   %7.2f ms   (on the library queue; no target)\n", storeJob);

    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return 0;
}
