#include "library/LibrarySearch.h"
#include "library/LibraryInternal.h"

#include "platform/UnicodeText.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <bit>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace gd::search {

namespace {

enum Field : uint8_t { kNote = 1, kTags = 2, kFolder = 4, kName = 8, kText = 16 };

int weight(uint8_t fields)
{
    if (fields & (kNote | kTags)) return 4;
    if (fields & (kFolder | kName)) return 2;
    return fields ? 1 : 0;
}

// Positions of different fields lie this far apart, so that words close together in one
// field rank above words that only meet across a field boundary. The token sequence marks
// the end of each field with kBoundary, which no query word's range holds.
constexpr uint32_t kFieldGap = 1u << 20;
constexpr uint32_t kBoundary = std::numeric_limits<uint32_t>::max();

// Query words in their order, without repeats.
std::vector<std::string> queryWords(std::string_view query)
{
    std::vector<std::string> words;
    for (auto& word : text::searchWords(query))
        if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(std::move(word));
    return words;
}

std::string_view fileStem(std::string_view name)
{
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

Catalog::Catalog(std::vector<Item> items) : items_(std::move(items))
{
    std::unordered_map<std::string, uint32_t> ids;
    std::vector<std::string> byId;
    std::vector<std::pair<uint32_t, uint8_t>> itemWords;
    std::vector<uint32_t> tokenIds;  // ids before sorting the vocabulary

    distinct_.reserve(items_.size());
    sequence_.reserve(items_.size());
    for (const Item& item : items_) {
        itemWords.clear();
        Span sequence{uint32_t(tokenIds.size()), 0};
        auto add = [&](std::string_view text, Field field) {
            for (auto& word : text::searchWords(text)) {
                auto [it, added] = ids.try_emplace(std::move(word), uint32_t(byId.size()));
                if (added) byId.push_back(it->first);
                itemWords.emplace_back(it->second, field);
                tokenIds.push_back(it->second);
            }
            tokenIds.push_back(kBoundary);
        };
        add(item.note, kNote);
        for (auto& tag : item.tags) add(tag, kTags);
        std::vector<std::string> pieces = lib::pieces(item.path);
        if (pieces.size() == 2) add(pieces[0], kFolder);
        if (!pieces.empty()) add(fileStem(pieces.back()), kName);
        add(item.text, kText);
        sequence.end = uint32_t(tokenIds.size());
        sequence_.push_back(sequence);

        std::sort(itemWords.begin(), itemWords.end());
        Span distinct{uint32_t(words_.size()), 0};
        for (size_t i = 0; i < itemWords.size(); ++i) {
            if (i > 0 && itemWords[i].first == itemWords[i - 1].first) {
                fields_.back() |= itemWords[i].second;
                continue;
            }
            words_.push_back(itemWords[i].first);
            fields_.push_back(itemWords[i].second);
        }
        distinct.end = uint32_t(words_.size());
        distinct_.push_back(distinct);
    }

    // Sorted, the words that begin with a query word are one run of the vocabulary.
    std::vector<uint32_t> order(byId.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return byId[a] < byId[b]; });
    std::vector<uint32_t> rank(byId.size());
    vocabulary_.reserve(byId.size());
    for (uint32_t i = 0; i < order.size(); ++i) {
        rank[order[i]] = i;
        vocabulary_.push_back(byId[order[i]]);
    }
    for (auto& id : tokenIds)
        if (id != kBoundary) id = rank[id];
    tokens_ = std::move(tokenIds);
    for (const Span& span : distinct_) {
        // Re-sort each item's distinct words by their new ids, keeping fields beside them.
        std::vector<std::pair<uint32_t, uint8_t>> pairs;
        pairs.reserve(span.end - span.begin);
        for (uint32_t i = span.begin; i < span.end; ++i) pairs.emplace_back(rank[words_[i]], fields_[i]);
        std::sort(pairs.begin(), pairs.end());
        for (uint32_t i = span.begin; i < span.end; ++i) {
            words_[i] = pairs[i - span.begin].first;
            fields_[i] = pairs[i - span.begin].second;
        }
    }
}

std::vector<size_t> Catalog::find(std::string_view query) const
{
    std::vector<std::string> words = queryWords(query);
    if (words.empty()) return {};

    // Each query word as the run of vocabulary words that begin with it.
    std::vector<Span> ranges;
    for (const auto& word : words) {
        auto lo = std::lower_bound(vocabulary_.begin(), vocabulary_.end(), word);
        auto hi = std::partition_point(lo, vocabulary_.end(),
                                       [&](const std::string& v) { return v.starts_with(word); });
        if (lo == hi) return {};  // no item holds it
        ranges.push_back({uint32_t(lo - vocabulary_.begin()), uint32_t(hi - vocabulary_.begin())});
    }

    struct Hit {
        size_t index;
        int score;
        uint32_t spread;
        double createdAt;  // here rather than looked up, so that sorting stays in this array
    };
    std::vector<Hit> hits;
    for (size_t index = 0; index < items_.size(); ++index) {
        const Span& distinct = distinct_[index];
        auto begin = words_.begin() + distinct.begin, end = words_.begin() + distinct.end;
        int score = 0;
        bool all = true;
        for (const Span& range : ranges) {
            auto at = std::lower_bound(begin, end, range.begin);
            uint8_t fields = 0;
            for (; at != end && *at < range.end; ++at) fields |= fields_[size_t(at - words_.begin())];
            if (!fields) {
                all = false;
                break;
            }
            score += weight(fields);
        }
        if (all) hits.push_back({index, score, 0, items_[index].createdAt});
    }

    // How close together: the shortest stretch of the item's words that holds every query
    // word, found with the usual sliding window in one pass over the item's words. Tracked
    // as a bit per query word, so only the first 64 count.
    const size_t tracked = std::min<size_t>(ranges.size(), 64);
    if (tracked > 1) {
        // When no query word begins another, one word of the item stands for at most one of
        // them, so a stretch of `tracked` neighbours cannot be bettered and the scan stops there.
        uint32_t floor = uint32_t(tracked - 1);
        for (size_t a = 0; a < tracked; ++a)
            for (size_t b = 0; b < tracked; ++b)
                if (a != b && ranges[a].begin < ranges[b].end && ranges[b].begin < ranges[a].end) floor = 0;
        // Every hit is looked at, and a common word over a big library hits most items:
        // the hits are shared out over a few threads, each with its own scratch space.
        auto spreads = [&](size_t from, size_t to) {
            struct Seen {
                uint32_t position;
                uint64_t words;
            };
            std::vector<Seen> seen;
            std::vector<uint32_t> counts(tracked);
            for (size_t h = from; h < to; ++h) {
                Hit& hit = hits[h];
                seen.clear();
                std::fill(counts.begin(), counts.end(), 0);
                uint32_t best = std::numeric_limits<uint32_t>::max();
                size_t covered = 0, left = 0;
                uint32_t position = 0;
                const Span& sequence = sequence_[hit.index];
                for (uint32_t t = sequence.begin; t < sequence.end && best > floor; ++t) {
                    const uint32_t token = tokens_[t];
                    position += token == kBoundary ? kFieldGap : 1;
                    uint64_t mask = 0;
                    for (size_t w = 0; w < tracked; ++w)
                        mask |= uint64_t(token - ranges[w].begin < ranges[w].end - ranges[w].begin) << w;
                    if (!mask) continue;
                    seen.push_back({position, mask});
                    for (uint64_t bits = mask; bits; bits &= bits - 1)
                        if (counts[size_t(std::countr_zero(bits))]++ == 0) ++covered;
                    while (covered == tracked) {
                        best = std::min(best, seen.back().position - seen[left].position);
                        for (uint64_t bits = seen[left].words; bits; bits &= bits - 1)
                            if (--counts[size_t(std::countr_zero(bits))] == 0) --covered;
                        ++left;
                    }
                }
                hit.spread = best;
            }
        };
        const size_t threads = hits.size() < 4096 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
        std::vector<std::thread> helpers;
        const size_t chunk = (hits.size() + threads - 1) / threads;
        for (size_t i = 1; i < threads; ++i) {
            const size_t from = std::min(hits.size(), i * chunk), to = std::min(hits.size(), (i + 1) * chunk);
            try {
                helpers.emplace_back(spreads, from, to);
            } catch (const std::system_error&) {  // no thread to be had: this one does the share
                spreads(from, to);
            }
        }
        spreads(0, std::min(hits.size(), chunk));
        for (auto& helper : helpers) helper.join();
    }

    std::sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.spread != b.spread) return a.spread < b.spread;
        if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
        return items_[a.index].path < items_[b.index].path;
    });
    std::vector<size_t> answer;
    answer.reserve(hits.size());
    for (const Hit& hit : hits) answer.push_back(hit.index);
    return answer;
}

std::string matchingLine(const Item& item, std::string_view query)
{
    std::vector<std::string> words = queryWords(query);
    size_t start = 0;
    while (start <= item.text.size() && !words.empty()) {
        size_t end = item.text.find('\n', start);
        if (end == std::string::npos) end = item.text.size();
        std::string_view line(item.text.data() + start, end - start);
        for (const auto& lineWord : text::searchWords(line))
            for (const auto& word : words)
                if (lineWord.starts_with(word)) return text::trimmed(line);
        start = end + 1;
    }
    return {};
}

std::vector<Piece> highlighted(std::string_view text, std::string_view query)
{
    const std::vector<std::string> words = queryWords(query);
    std::vector<Piece> pieces;
    auto append = [&](std::string_view part, bool hit) {
        if (part.empty()) return;
        if (!pieces.empty() && pieces.back().hit == hit)
            pieces.back().text += part;
        else
            pieces.push_back({std::string(part), hit});
    };
    auto isEdge = [](char c) { return static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c)); };
    size_t i = 0;
    while (i < text.size()) {
        // A run of white space, then a run of anything else: one word as search splits them.
        size_t start = i;
        bool space = false;
        for (size_t at = i; at < text.size();) {
            size_t next = at;
            const bool isSpace = text::isSpace(text::nextCodePoint(text, next));
            if (at == start) space = isSpace;
            else if (isSpace != space) break;
            at = next;
            i = next;
        }
        std::string_view run = text.substr(start, i - start);
        if (space || words.empty()) {
            append(run, false);
            continue;
        }
        const std::vector<std::string> folded = text::searchWords(run);
        const bool hit = folded.size() == 1 && std::any_of(words.begin(), words.end(), [&](const std::string& w) {
                             return folded[0].starts_with(w);
                         });
        if (!hit) {
            append(run, false);
            continue;
        }
        size_t b = 0, e = run.size();
        while (b < e && isEdge(run[b])) ++b;
        while (e > b && isEdge(run[e - 1])) --e;
        append(run.substr(0, b), false);
        append(run.substr(b, e - b), true);
        append(run.substr(e), false);
    }
    return pieces;
}

namespace {

// Reads the index into search items; absent when the file is missing or damaged.
std::vector<Item> readItems(const std::string& root)
{
    std::vector<Item> items;
    bool readable = lib::forEachItem(root, [&](std::string_view key, simdjson::ondemand::object& object) {
        Item item;
        item.path = std::string(key);
        for (auto field : object) {
            std::string_view name;
            if (field.unescaped_key().get(name)) break;
            simdjson::ondemand::value value;
            if (field.value().get(value)) break;
            if (name == "note") {
                if (auto s = lib::stringValue(value)) item.note = *s;
            } else if (name == "tags") {
                if (auto list = lib::stringArray(value)) item.tags = std::move(*list);
            } else if (name == "text") {
                if (auto s = lib::stringValue(value)) item.text = *s;
            } else if (name == "createdAt") {
                double d;
                if (!value.get_double().get(d)) item.createdAt = d;
            }
        }
        items.push_back(std::move(item));
    });
    if (!readable) items.clear();
    return items;
}

// What identifies one version of the index file: the writer replaces it by renaming a new
// file over it, so a new version has a new inode even within one clock tick.
struct Version {
    std::string root;
    dev_t device = 0;
    ino_t inode = 0;
    int64_t seconds = 0, nanoseconds = 0;
    off_t size = -1;
    bool operator==(const Version&) const = default;
};

Version versionOf(const std::string& root)
{
    Version version{root};
    struct stat info {};
    if (stat((root + "/" + lib::kIndexName).c_str(), &info) == 0) {
        version.device = info.st_dev;
        version.inode = info.st_ino;
        version.seconds = info.st_mtim.tv_sec;
        version.nanoseconds = info.st_mtim.tv_nsec;
        version.size = info.st_size;
    }
    return version;
}

std::shared_ptr<const Catalog> catalogFor(const std::string& root)
{
    static std::mutex mutex;
    static Version cachedVersion;
    static std::shared_ptr<const Catalog> cached;
    Version version = versionOf(root);
    std::lock_guard lock(mutex);
    if (!cached || !(version == cachedVersion)) {
        cached = std::make_shared<const Catalog>(readItems(root));
        cachedVersion = version;
    }
    return cached;
}

}  // namespace

Found searchLibrary(const Library& library, std::string_view query)
{
    Found found{catalogFor(library.root()), {}};
    found.indices = found.catalog->find(query);
    return found;
}

std::vector<std::string> itemsJSON(const Library& library, const std::vector<std::string>& paths)
{
    std::unordered_map<std::string, std::string> byPath;
    for (const auto& path : paths) byPath.emplace(path, "{}");
    lib::forEachItem(library.root(), [&](std::string_view key, simdjson::ondemand::object& object) {
        auto it = byPath.find(std::string(key));
        if (it == byPath.end()) return;
        std::string_view raw;
        if (!object.raw_json().get(raw)) it->second = std::string(raw);
    });
    std::vector<std::string> answer;
    for (const auto& path : paths) answer.push_back(byPath[path]);
    return answer;
}

}  // namespace gd::search
