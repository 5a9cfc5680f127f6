// Library search on libraries of 1,000, 10,000 and 50,000 screenshots. Each item is what the
// program writes: a short note on some, a tag or two, a dated file name in a folder, and
// recognised text of a few hundred bytes to a few kilobytes drawn from a vocabulary of
// tens of thousands of words with a long tail (interface words, names, numbers, misread
// fragments), as text from real screens has. Queries are one, two and three words taken
// from the items themselves (the last one shortened, as when typing), so every query
// matches something and the answer has to be ranked. Then thumbnails for a page of 60
// results, with the cache empty and with it current. And the first search after the index
// changed: one item's recognised text stored or one screenshot saved (through the library's
// own writer), and one item changed by another program rewriting the whole file.
//
//   build/bench/search [largest item count]

#include "fakes/ManualMainQueue.h"
#include "fakes/MemoryDefaults.h"
#include "library/Library.h"
#include "library/LibraryInternal.h"
#include "library/LibrarySearch.h"
#include "platform/Image.h"
#include "platform/Log.h"
#include "platform/Thumbnails.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

struct Vocabulary {
    std::vector<std::string> words;
    // Zipf-like: word k is drawn with weight 1/(k+1).
    std::discrete_distribution<size_t> pick;

    explicit Vocabulary(std::mt19937& rng)
    {
        static const char* common[] = {"the", "File", "Edit", "View", "Save", "Cancel", "OK", "Settings", "Search",
                                       "error", "Total", "Invoice", "receipt", "Order", "Délai", "Müller", "café",
                                       "Download", "password", "account", "meeting", "deploy", "failed", "build"};
        for (const char* w : common) words.push_back(w);
        static const char* syllables[] = {"ka", "lo", "mi", "ter", "on", "ex", "ra", "pen", "sto", "vel", "qu",
                                          "and", "is", "ment", "tion", "ar", "bo", "ze", "ly", "ch", "ing", "é"};
        while (words.size() < 40000) {
            std::string w;
            int n = 1 + int(rng() % 4);
            for (int i = 0; i < n; ++i) w += syllables[rng() % std::size(syllables)];
            if (rng() % 7 == 0) w[0] = char(std::toupper(static_cast<unsigned char>(w[0])));
            if (rng() % 11 == 0) w += std::to_string(rng() % 1000);
            if (rng() % 13 == 0) w = "(" + w + "),";
            words.push_back(std::move(w));
        }
        std::vector<double> weights;
        for (size_t k = 0; k < words.size(); ++k) weights.push_back(1.0 / double(k + 1));
        pick = std::discrete_distribution<size_t>(weights.begin(), weights.end());
    }

    std::string text(std::mt19937& rng, size_t bytes)
    {
        std::string t;
        while (t.size() < bytes) {
            t += words[pick(rng)];
            t += (rng() % 8 == 0) ? '\n' : ' ';
        }
        return t;
    }
};

std::vector<gd::search::Item> makeItems(int count, std::mt19937& rng, Vocabulary& vocabulary)
{
    const char* folders[] = {"", "Work", "Home", "Design Reviews", "Bugs", "Receipts", "Travel", "Archive"};
    const char* tags[] = {"ui", "api", "bug", "design", "draft", "final", "meeting", "todo", "receipt", "idea"};
    std::vector<gd::search::Item> items;
    for (int i = 0; i < count; ++i) {
        gd::search::Item item;
        std::string folder = folders[rng() % std::size(folders)];
        item.path = (folder.empty() ? "" : folder + "/") + "Screenshot 2024-03-05 at 14.07." + std::to_string(i) + ".png";
        if (rng() % 3 == 0) item.note = vocabulary.text(rng, 10 + rng() % 40);
        for (unsigned t = rng() % 3; t > 0; --t) item.tags.push_back(tags[rng() % std::size(tags)]);
        item.text = vocabulary.text(rng, 200 + rng() % 2800);
        item.createdAt = 1709644029000.0 + double(i) * 60000;
        items.push_back(std::move(item));
    }
    return items;
}

// Words of an item's text, next to each other, the last cut to a prefix as while typing.
std::string queryFrom(const gd::search::Item& item, int wordCount, std::mt19937& rng)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : item.text + " ") {
        if (c == ' ' || c == '\n') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else word += c;
    }
    size_t start = rng() % (words.size() - size_t(wordCount));
    std::string query;
    for (int i = 0; i < wordCount; ++i) {
        std::string w = words[start + size_t(i)];
        if (i == wordCount - 1 && w.size() > 4) {
            size_t cut = 4 + rng() % (w.size() - 3);
            while (cut < w.size() && (static_cast<unsigned char>(w[cut]) & 0xC0) == 0x80) ++cut;  // whole letters
            w.resize(cut);
        }
        query += (i ? " " : "") + w;
    }
    return query;
}

void writeIndex(const std::string& root, const std::vector<gd::search::Item>& items)
{
    nlohmann::json json = nlohmann::json::object();
    for (const auto& item : items)
        json[item.path] = {{"kind", "screenshot"}, {"note", item.note},       {"tags", item.tags},
                           {"createdAt", item.createdAt}, {"width", 2560}, {"height", 1440}, {"text", item.text}};
    fs::create_directories(root);
    std::ofstream(root + "/.glimmerdock.json") << nlohmann::json{{"version", 1}, {"items", json}}.dump(2);
}

}  // namespace

int main(int argc, char** argv)
{
    const int largest = argc > 1 ? std::atoi(argv[1]) : 50000;
    gd::test::ManualMainQueue mainQueue;
    gd::setMainQueue(&mainQueue);
    gd::test::MemoryDefaults defaults;
    gd::setDefaults(&defaults);
    gd::setLogSink([](const std::string&) {});

    std::string tmpl = (fs::temp_directory_path() / "gd-bench-search-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;

    std::mt19937 rng(11);
    Vocabulary vocabulary(rng);
    std::printf("search: queries taken from the items, 41 per figure; target < 50 ms at 50,000 items\n");
    for (int count : {1000, 10000, 50000}) {
        if (count > largest) break;
        std::vector<gd::search::Item> items = makeItems(count, rng, vocabulary);
        size_t textBytes = 0;
        for (const auto& item : items) textBytes += item.text.size();

        const std::string root = tmpl + "/Library" + std::to_string(count);
        writeIndex(root, items);
        defaults.setString("libraryPath", root);
        gd::Library& library = gd::Library::shared();
        const double indexMB = double(fs::file_size(root + "/.glimmerdock.json")) / 1e6;

        // The first search reads and folds the whole index; later ones reuse it.
        auto start = Clock::now();
        size_t firstHits = gd::search::searchLibrary(library, queryFrom(items[0], 1, rng)).size();
        double cold = msSince(start);
        std::printf("\n%6d items, %.1f MB index, %.1f MB of text\n", count, indexMB, double(textBytes) / 1e6);
        std::printf("  first search (reads, folds)   %8.1f ms   (once per index change; no target)  %zu hits\n", cold,
                    firstHits);

        for (int words = 1; words <= 3; ++words) {
            std::vector<double> times;
            size_t hits = 0;
            std::string example, slowest;
            double slowestMs = 0;
            for (int q = 0; q < 41; ++q) {
                std::string query = queryFrom(items[rng() % items.size()], words, rng);
                if (q == 0) example = query;
                auto t = Clock::now();
                hits += gd::search::searchLibrary(library, query).size();
                times.push_back(msSince(t));
                if (times.back() > slowestMs) slowestMs = times.back(), slowest = query;
            }
            std::sort(times.begin(), times.end());
            std::printf("  %d-word query  median %7.2f ms  worst %7.2f ms   (target < 50 ms)  %6.0f hits on average, "
                        "e.g. \"%s\", slowest \"%s\"\n",
                        words, times[times.size() / 2], times.back(), double(hits) / double(times.size()),
                        example.c_str(), slowest.c_str());
        }

        // The worst a person (or something pasting into the field) can type: answered in the
        // same time limit, since the view searches on every key.
        std::string longQuery;  // every word of one item's text, again and again
        {
            const gd::search::Item& rich = *std::max_element(items.begin(), items.end(), [](const auto& a, const auto& b) {
                return a.text.size() < b.text.size();
            });
            while (longQuery.size() < 10000) longQuery += rich.text + " ";
            longQuery.resize(10000);
            if (size_t cut = longQuery.find_last_of(" \n"); cut != std::string::npos) longQuery.erase(cut);  // no cut word
        }
        std::string strangers;  // words no item holds
        while (strangers.size() < 10000) strangers += "qzxv" + std::to_string(strangers.size()) + " ";
        std::string letters;
        while (letters.size() < 10000) letters += "e ";
        const std::pair<const char*, std::string> worst[] = {
            {"10,000 characters, all of one item's words", longQuery},
            {"10,000 characters of words no item has", strangers},
            {"10,000 characters, one letter again and again", letters},
            {"12 one-letter prefixes", "a b c d e f i l m o s t"},
            {"6 one-letter prefixes", "a e i o s t"},
            {"1 one-letter prefix", "e"},
        };
        for (const auto& [what, query] : worst) {
            std::vector<double> times;
            size_t hits = 0;
            for (int q = 0; q < 9; ++q) {
                auto t = Clock::now();
                hits = gd::search::searchLibrary(library, query).size();
                times.push_back(msSince(t));
            }
            std::sort(times.begin(), times.end());
            std::printf("  worst case: %-46s median %7.2f ms  worst %7.2f ms   (target < 50 ms)  %zu hits\n", what,
                        times[times.size() / 2], times.back(), hits);
        }

        // The first search after a change, beside the whole fold above. The writer's own work
        // (its first read of the file, each write) is not timed: only the search that follows.
        // A generator of its own, so that the libraries and queries above stay the same as
        // without this part.
        std::mt19937 changeRng{unsigned(count)};
        auto json = [](const gd::search::Item& item) {
            return nlohmann::json{{"kind", "screenshot"}, {"note", item.note},       {"tags", item.tags},
                                  {"createdAt", item.createdAt}, {"width", 2560}, {"height", 1440}, {"text", item.text}};
        };
        auto afterChange = [&](const char* what, const char* target, const std::function<void(int)>& change) {
            std::vector<double> times, again;  // the same query answered once more: the query's own share
            size_t hits = 0;
            for (int round = 0; round < 9; ++round) {
                change(round);
                const std::string query = queryFrom(items[changeRng() % items.size()], 2, changeRng);
                auto t = Clock::now();
                hits += gd::search::searchLibrary(library, query).size();
                times.push_back(msSince(t));
                t = Clock::now();
                (void)gd::search::searchLibrary(library, query);
                again.push_back(msSince(t));
            }
            std::sort(times.begin(), times.end());
            std::sort(again.begin(), again.end());
            std::printf("  first search after %-38s median %7.2f ms  worst %7.2f ms   (%s; the whole fold: %.1f ms)  "
                        "%.0f hits on average; the same queries again: median %.2f ms\n",
                        what, times[times.size() / 2], times.back(), target, cold, double(hits) / double(times.size()),
                        again[again.size() / 2]);
        };
        const std::string libraryRoot = library.root();
        afterChange("one item's text stored", "target < 50 ms", [&](int) {
            gd::search::Item& item = items[changeRng() % items.size()];
            item.text = vocabulary.text(changeRng, 200 + changeRng() % 2800);
            (void)gd::lib::updateItem(libraryRoot, item.path, [&](nlohmann::json& value) { value = json(item); });
        });
        afterChange("one screenshot saved", "target < 50 ms", [&](int round) {
            gd::search::Item item;
            item.path = "Screenshot 2024-03-06 at 09.00." + std::to_string(round) + ".png";
            item.text = vocabulary.text(changeRng, 200 + changeRng() % 2800);
            item.createdAt = 1709712000000.0 + round;
            items.push_back(item);
            (void)gd::lib::updateItem(libraryRoot, item.path, [&](nlohmann::json& value) { value = json(item); });
        });
        afterChange("another program's rewrite of it", "no target: reads it all, folds one", [&](int) {
            items[changeRng() % items.size()].note = vocabulary.text(changeRng, 30);
            writeIndex(root, items);
        });
    }
    // A page of results: 60 screenshots of 2560x1440, UI-like (flat panels, rows of dark
    // "text" strokes on light ground, a few photos' worth of noise), thumbnailed at 256 on four
    // threads as a view would, first with an empty cache and then with every one current.
    const std::string shots = tmpl + "/Shots";
    fs::create_directories(shots);
    setenv("XDG_CACHE_HOME", (tmpl + "/cache").c_str(), 1);
    std::vector<std::string> files;
    for (int i = 0; i < 60; ++i) {
        const int w = 2560, h = 1440;
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
                bool panel = x < 300 || y < 60;
                bool stroke = !panel && (y % 24) < 12 && ((x / 7 + y / 24 + i) % 11) < 8 && (x / 400) % 3 != 2;
                bool photo = x > 1800 && y > 800;
                uint8_t v = panel ? 60 : stroke ? 30 : 245;
                if (photo) v = uint8_t(rng());
                p[0] = v, p[1] = uint8_t(v + (photo ? rng() % 40 : 0)), p[2] = uint8_t(panel ? 90 : v);
            }
        files.push_back(shots + "/Screenshot " + std::to_string(i) + ".png");
        (void)gd::images::writePNG(gd::images::fromPixels(w, h, gd::PixelFormat::RGB8, rgb.data()), files.back());
    }
    auto page = [&] {
        std::atomic<size_t> next{0}, made{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t)
            workers.emplace_back([&] {
                for (size_t i; (i = next++) < files.size();)
                    if (gd::thumbnails::make(files[i], gd::thumbnails::Size::Large)) ++made;
            });
        for (auto& worker : workers) worker.join();
        return made.load();
    };
    auto start = Clock::now();
    size_t madeCold = page();
    double cold = msSince(start);
    start = Clock::now();
    size_t madeWarm = page();
    double cached = msSince(start);
    std::printf("\nthumbnails for a page of 60 results (2560x1440 PNG -> 256, 4 threads)\n");
    std::printf("  cold cache  %8.1f ms  (%zu made; no target)\n", cold, madeCold);
    std::printf("  all cached  %8.1f ms  (%zu current; no target)\n", cached, madeWarm);

    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return 0;
}
