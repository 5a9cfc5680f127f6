#include "library/LibrarySearch.h"
#include "library/LibraryInternal.h"

#include "platform/UnicodeText.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <bit>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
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

struct Span {
    uint32_t begin = 0, end = 0;
};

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

struct Catalog::Entry {
    Item item;
    std::vector<uint32_t> words;   // its distinct words' labels, ascending
    std::vector<uint8_t> fields;   // beside `words`: the fields each occurs in
    std::vector<uint32_t> tokens;  // its words' labels in reading order, each field ended by kBoundary
};

const Item& Catalog::item(size_t index) const { return entries_[index]->item; }

// Makes catalogs one after another, keeping what a change leaves alone: the entries of the
// items that did not change and the labels of the words. Not shared between threads (its
// user locks); the catalogs it hands out are immutable and share entries and vocabularies
// that nothing changes again.
class Folding {
public:
    // The catalog of `items`, in place of the last one: an item equal to the one kept under its
    // path keeps its entry.
    std::shared_ptr<const Catalog> rebuild(std::vector<Item> items);
    // The last catalog with these changes, in order: the item now under a path, or none.
    using Changes = std::vector<std::pair<std::string, std::optional<Item>>>;
    std::shared_ptr<const Catalog> apply(const Changes& changes);

private:
    using EntryPtr = std::shared_ptr<const Catalog::Entry>;
    // The catalog of the `kept` entries and the `fresh` items folded, in place of the last one,
    // whose `dropped` entries go. `positionsKept`: position_ already holds the kept entries'.
    std::shared_ptr<const Catalog> commit(std::vector<EntryPtr> kept, std::vector<Item> fresh,
                                          const std::vector<EntryPtr>& dropped, bool positionsKept);

    std::shared_ptr<const Catalog> current_;
    std::vector<uint32_t> uses_;                        // beside current_'s vocabulary: items holding each word
    std::unordered_map<std::string, size_t> position_;  // path → index of its entry in current_
};

std::shared_ptr<const Catalog> Folding::rebuild(std::vector<Item> items)
{
    std::vector<EntryPtr> kept, dropped;
    std::vector<Item> fresh;
    std::vector<bool> claimed(current_ ? current_->entries_.size() : 0);
    for (Item& item : items) {
        auto at = position_.find(item.path);
        if (at != position_.end() && !claimed[at->second] && current_->entries_[at->second]->item == item) {
            claimed[at->second] = true;
            kept.push_back(current_->entries_[at->second]);
        } else {
            fresh.push_back(std::move(item));
        }
    }
    for (size_t i = 0; i < claimed.size(); ++i)
        if (!claimed[i]) dropped.push_back(current_->entries_[i]);
    return commit(std::move(kept), std::move(fresh), dropped, /*positionsKept=*/false);
}

std::shared_ptr<const Catalog> Folding::apply(const Changes& changes)
{
    std::unordered_map<std::string, const std::optional<Item>*> last;  // a path changed twice counts once
    for (const auto& [path, item] : changes) last[path] = &item;
    std::vector<size_t> gone;
    std::vector<EntryPtr> dropped;
    std::vector<Item> fresh;
    for (const auto& [path, item] : last) {
        auto at = position_.find(path);
        if (at != position_.end()) {
            if (*item && current_->entries_[at->second]->item == **item) continue;
            gone.push_back(at->second);
            dropped.push_back(current_->entries_[at->second]);
        }
        if (*item) fresh.push_back(**item);
    }
    if (dropped.empty() && fresh.empty() && current_) return current_;
    // Each entry that goes takes the last one's place, so that only the positions of the
    // entries that moved are written again: rebuilding the table for a large library would
    // cost more than the change.
    std::vector<EntryPtr> kept = current_ ? current_->entries_ : std::vector<EntryPtr>{};
    std::sort(gone.begin(), gone.end(), std::greater<>());
    for (size_t index : gone) {
        position_.erase(kept[index]->item.path);
        if (index + 1 != kept.size()) {
            kept[index] = std::move(kept.back());
            position_[kept[index]->item.path] = index;
        }
        kept.pop_back();
    }
    return commit(std::move(kept), std::move(fresh), dropped, /*positionsKept=*/true);
}

std::shared_ptr<const Catalog> Folding::commit(std::vector<EntryPtr> kept, std::vector<Item> fresh,
                                               const std::vector<EntryPtr>& dropped, bool positionsKept)
{
    using Word = Catalog::Word;
    static const std::vector<Word> none;
    const std::vector<Word>& old = current_ && current_->vocabulary_ ? *current_->vocabulary_ : none;
    std::vector<uint32_t> uses = uses_;
    auto byLabel = [&](uint32_t label) {
        return size_t(std::lower_bound(old.begin(), old.end(), label,
                                       [](const Word& w, uint32_t l) { return w.label < l; }) -
                      old.begin());
    };
    for (const EntryPtr& entry : dropped)
        for (uint32_t label : entry->words) --uses[byLabel(label)];

    // The fresh items folded into words numbered in the order first seen.
    struct Folded {
        std::vector<std::pair<uint32_t, uint8_t>> distinct;
        std::vector<uint32_t> tokens;
    };
    std::unordered_map<std::string, uint32_t> ids;
    std::vector<const std::string*> byId;
    std::vector<uint32_t> idUses;
    std::vector<Folded> folded(fresh.size());
    for (size_t f = 0; f < fresh.size(); ++f) {
        const Item& item = fresh[f];
        Folded& out = folded[f];
        auto add = [&](std::string_view text, Field field) {
            for (auto& word : text::searchWords(text)) {
                auto [it, added] = ids.try_emplace(std::move(word), uint32_t(byId.size()));
                if (added) {
                    byId.push_back(&it->first);
                    idUses.push_back(0);
                }
                out.distinct.emplace_back(it->second, field);
                out.tokens.push_back(it->second);
            }
            out.tokens.push_back(kBoundary);
        };
        add(item.note, kNote);
        for (auto& tag : item.tags) add(tag, kTags);
        std::vector<std::string> pieces = lib::pieces(item.path);
        if (pieces.size() == 2) add(pieces[0], kFolder);
        if (!pieces.empty()) add(fileStem(pieces.back()), kName);
        add(item.text, kText);
        std::sort(out.distinct.begin(), out.distinct.end());
        size_t unique = 0;
        for (size_t i = 0; i < out.distinct.size(); ++i) {
            if (unique > 0 && out.distinct[unique - 1].first == out.distinct[i].first) {
                out.distinct[unique - 1].second |= out.distinct[i].second;
                continue;
            }
            out.distinct[unique++] = out.distinct[i];
            ++idUses[out.distinct[i].first];
        }
        out.distinct.resize(unique);
    }

    // Where each fresh word stands in the old vocabulary: one there, or new.
    std::vector<size_t> oldIndex(byId.size(), std::numeric_limits<size_t>::max());
    std::vector<uint32_t> added;  // ids of the new words, sorted by word
    for (uint32_t id = 0; id < byId.size(); ++id) {
        auto at = std::lower_bound(old.begin(), old.end(), *byId[id],
                                   [](const Word& w, const std::string& s) { return w.text < s; });
        if (at != old.end() && at->text == *byId[id]) {
            oldIndex[id] = size_t(at - old.begin());
            uses[oldIndex[id]] += idUses[id];
        } else {
            added.push_back(id);
        }
    }
    std::sort(added.begin(), added.end(), [&](uint32_t a, uint32_t b) { return *byId[a] < *byId[b]; });

    // The merged vocabulary, without the words no item holds any more. New words take labels
    // between their neighbours'; where a gap is too narrow every word is labelled afresh,
    // evenly, and the kept entries are relabelled with them (rare: a first catalog spaces
    // its words thousands of labels apart).
    std::vector<Word> merged;
    std::vector<uint32_t> mergedUses;
    std::vector<long> fromOld;  // per merged word: its index in `old`, or -1 - its fresh id
    merged.reserve(old.size() + added.size());
    bool unchanged = added.empty();
    {
        size_t o = 0, n = 0;
        while (o < old.size() || n < added.size()) {
            if (n == added.size() || (o < old.size() && old[o].text < *byId[added[n]])) {
                if (uses[o] > 0) {
                    merged.push_back(old[o]);
                    mergedUses.push_back(uses[o]);
                    fromOld.push_back(long(o));
                } else {
                    unchanged = false;
                }
                ++o;
            } else {
                merged.push_back({*byId[added[n]], 0});
                mergedUses.push_back(idUses[added[n]]);
                fromOld.push_back(-1 - long(added[n]));
                ++n;
            }
        }
    }
    bool relabel = false;
    for (size_t i = 0; i < merged.size() && !relabel;) {
        if (fromOld[i] >= 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < merged.size() && fromOld[j] < 0) ++j;  // a run of new words between old ones
        const uint64_t low = i == 0 ? 0 : uint64_t(merged[i - 1].label) + 1;
        const uint64_t high = j == merged.size() ? kBoundary : merged[j].label;  // exclusive
        const uint64_t count = j - i;
        if (high - low < count + 1) {
            relabel = true;
            break;
        }
        for (size_t k = i; k < j; ++k) merged[k].label = uint32_t(low + (k - i + 1) * (high - low) / (count + 1));
        i = j;
    }
    std::vector<std::pair<uint32_t, uint32_t>> relabelled;  // old label → new, ascending
    if (relabel) {
        const uint64_t step = uint64_t(kBoundary) / (merged.size() + 1);
        for (size_t i = 0; i < merged.size(); ++i) {
            const uint32_t label = uint32_t(step * (i + 1));
            if (fromOld[i] >= 0) relabelled.emplace_back(merged[i].label, label);
            merged[i].label = label;
        }
        auto renamed = [&](uint32_t label) {
            if (label == kBoundary) return label;
            return std::lower_bound(relabelled.begin(), relabelled.end(), std::pair<uint32_t, uint32_t>(label, 0))->second;
        };
        for (EntryPtr& entry : kept) {
            auto copy = std::make_shared<Catalog::Entry>(*entry);
            for (auto& label : copy->words) label = renamed(label);
            for (auto& label : copy->tokens) label = renamed(label);
            entry = std::move(copy);
        }
    }
    std::vector<uint32_t> labelOf(byId.size());
    for (size_t i = 0; i < merged.size(); ++i)
        if (fromOld[i] < 0) labelOf[size_t(-1 - fromOld[i])] = merged[i].label;
    for (uint32_t id = 0; id < byId.size(); ++id)
        if (oldIndex[id] != std::numeric_limits<size_t>::max()) {
            const uint32_t label = old[oldIndex[id]].label;
            labelOf[id] = relabel ? std::lower_bound(relabelled.begin(), relabelled.end(),
                                                     std::pair<uint32_t, uint32_t>(label, 0))->second
                                  : label;
        }

    auto catalog = std::shared_ptr<Catalog>(new Catalog());
    catalog->entries_ = std::move(kept);
    catalog->entries_.reserve(catalog->entries_.size() + fresh.size());
    for (size_t f = 0; f < fresh.size(); ++f) {
        auto entry = std::make_shared<Catalog::Entry>();
        entry->item = std::move(fresh[f]);
        std::vector<std::pair<uint32_t, uint8_t>>& distinct = folded[f].distinct;
        for (auto& [id, fields] : distinct) id = labelOf[id];
        std::sort(distinct.begin(), distinct.end());
        entry->words.reserve(distinct.size());
        entry->fields.reserve(distinct.size());
        for (const auto& [label, fields] : distinct) {
            entry->words.push_back(label);
            entry->fields.push_back(fields);
        }
        entry->tokens = std::move(folded[f].tokens);
        for (auto& id : entry->tokens)
            if (id != kBoundary) id = labelOf[id];
        catalog->entries_.push_back(std::move(entry));
    }
    catalog->vocabulary_ = unchanged && !relabel && current_ && current_->vocabulary_
                               ? current_->vocabulary_
                               : std::make_shared<const std::vector<Word>>(std::move(merged));
    catalog->rows_.reserve(catalog->entries_.size());
    for (const EntryPtr& entry : catalog->entries_)
        catalog->rows_.push_back(
            {entry->words.data(), entry->fields.data(), uint32_t(entry->words.size()), entry->item.createdAt});
    uses_ = std::move(mergedUses);
    if (!positionsKept) position_.clear();
    for (size_t i = positionsKept ? catalog->entries_.size() - fresh.size() : 0; i < catalog->entries_.size(); ++i)
        position_[catalog->entries_[i]->item.path] = i;
    current_ = catalog;
    return catalog;
}

Catalog::Catalog(std::vector<Item> items)
{
    Folding folding;
    *this = *folding.rebuild(std::move(items));
}

std::vector<size_t> Catalog::find(std::string_view query) const
{
    std::vector<std::string> words = queryWords(query);
    if (words.empty()) return {};

    // Each query word as the run of vocabulary words that begin with it, as their labels.
    const std::vector<Word>& vocabulary = *vocabulary_;
    std::vector<Span> ranges;
    for (const auto& word : words) {
        auto lo = std::lower_bound(vocabulary.begin(), vocabulary.end(), word,
                                   [](const Word& v, const std::string& w) { return v.text < w; });
        auto hi = std::partition_point(lo, vocabulary.end(), [&](const Word& v) { return v.text.starts_with(word); });
        if (lo == hi) return {};  // no item holds it
        ranges.push_back({lo->label, std::prev(hi)->label + 1});
    }

    struct Hit {
        size_t index;
        int score;
        uint32_t spread;
        double createdAt;  // here rather than looked up, so that sorting stays in this array
    };
    std::vector<Hit> hits;
    for (size_t index = 0; index < rows_.size(); ++index) {
        const Row& row = rows_[index];
        const uint32_t *begin = row.words, *end = row.words + row.count;
        int score = 0;
        bool all = true;
        for (const Span& range : ranges) {
            auto at = std::lower_bound(begin, end, range.begin);
            uint8_t fields = 0;
            for (; at != end && *at < range.end; ++at) fields |= row.fields[at - begin];
            if (!fields) {
                all = false;
                break;
            }
            score += weight(fields);
        }
        if (all) hits.push_back({index, score, 0, row.createdAt});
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
                const std::vector<uint32_t>& tokens = entries_[hit.index]->tokens;
                for (size_t t = 0; t < tokens.size() && best > floor; ++t) {
                    const uint32_t token = tokens[t];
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
        return entries_[a.index]->item.path < entries_[b.index]->item.path;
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

// Reads the index into search items; absent when the file is missing or damaged. A path
// the file repeats keeps its last item, as the writer keeps it.
std::vector<Item> readItems(const std::string& root, std::optional<lib::FileStamp>& stamp)
{
    std::vector<Item> items;
    std::unordered_map<std::string, size_t> seen;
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
        auto [at, added] = seen.try_emplace(item.path, items.size());
        if (added) items.push_back(std::move(item));
        else items[at->second] = std::move(item);
    }, &stamp);
    if (!readable) items.clear();
    return items;
}

// The same item as readItems makes of it, from the writer's copy; none when it is not an object.
std::optional<Item> itemFrom(const std::string& key, const nlohmann::json& items)
{
    auto at = items.find(key);
    if (at == items.end() || !at->is_object()) return std::nullopt;
    Item item;
    item.path = key;
    if (auto note = at->find("note"); note != at->end() && note->is_string()) item.note = note->get<std::string>();
    if (auto tags = at->find("tags"); tags != at->end() && tags->is_array()) {
        std::vector<std::string> list;
        for (const auto& tag : *tags) {
            if (!tag.is_string()) {
                list.clear();
                break;
            }
            list.push_back(tag.get<std::string>());
        }
        item.tags = std::move(list);
    }
    if (auto text = at->find("text"); text != at->end() && text->is_string()) item.text = text->get<std::string>();
    if (auto created = at->find("createdAt"); created != at->end() && created->is_number())
        item.createdAt = created->get<double>();
    return item;
}

// Why searching on several threads while the queue writes is safe:
// - a catalog, its entries and its vocabulary never change once made; a new catalog shares
//   the old one's entries and vocabulary only where they stay as they are, and copies an
//   entry before relabelling it, so a thread still querying an older catalog (a Found keeps
//   it alive) reads nothing another thread writes;
// - the Folding's own tables (word uses, positions) are touched only under Kept's lock;
// - the writer's news goes through Written, under its own lock, which neither side holds
//   while folding or reading a file: a write never waits for a search.

// The catalog of the index last searched, and the Folding that made it. Its lock is held while
// a catalog is made, which for a whole large index takes seconds: never on the queue.
struct Kept {
    std::mutex mutex;
    std::string indexPath;
    std::optional<lib::FileStamp> stamp;  // of the file the catalog shows; absent: look again next time
    std::shared_ptr<const Catalog> catalog;
    std::unique_ptr<Folding> folding = std::make_unique<Folding>();
};

// What the writer changed since a file the catalog may show (`base`) up to the file it wrote
// last (`head`): the next search applies it instead of reading the whole file. Its lock is held
// only for moments, so that a write never waits for a search.
struct Written {
    std::mutex mutex;
    std::string indexPath;
    std::optional<lib::FileStamp> base, head;
    Folding::Changes changes;
    void reset()
    {
        indexPath.clear();
        base.reset();
        head.reset();
        changes.clear();
    }
};

// Never destroyed: searches may run on other threads while the process exits.
Kept& kept()
{
    static Kept* k = new Kept();
    return *k;
}
Written& written()
{
    static Written* w = new Written();
    return *w;
}

// Beyond this many changes waiting the writer's news is dropped, and the next search reads
// the whole file (keeping the entries of the items that did not change).
constexpr size_t kMaxWaitingChanges = 4096;

std::shared_ptr<const Catalog> catalogFor(const std::string& root)
{
    Kept& k = kept();
    const std::string indexPath = root + "/" + lib::kIndexName;
    std::lock_guard lock(k.mutex);
    const timespec takenAt = lib::coarseNow();
    const std::optional<lib::FileStamp> now = lib::stampOf(indexPath);
    const bool sameFile = k.catalog && k.indexPath == indexPath;
    if (sameFile && k.stamp && now && *k.stamp == *now) return k.catalog;

    Folding::Changes changes;
    bool news = false;
    {
        Written& w = written();
        std::lock_guard waiting(w.mutex);
        if (sameFile && k.stamp && now && w.indexPath == indexPath && w.base == k.stamp && w.head == now) {
            changes = std::move(w.changes);
            w.reset();
            news = true;
        }
    }
    if (news) {
        k.catalog = k.folding->apply(changes);
        k.stamp = now;
        return k.catalog;
    }

    if (k.indexPath != indexPath) k.folding = std::make_unique<Folding>();
    std::optional<lib::FileStamp> read;
    std::vector<Item> items = readItems(root, read);
    k.catalog = k.folding->rebuild(std::move(items));
    k.indexPath = indexPath;
    // A file changed in place within the tick it was read in could change again unseen.
    k.stamp = read && lib::isSettled(*read, takenAt) ? read : std::nullopt;
    Written& w = written();
    std::lock_guard waiting(w.mutex);
    if (w.indexPath == indexPath && read && w.head == read) w.reset();  // already in
    return k.catalog;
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

namespace gd::lib {

void indexWritten(const std::string& indexPath, const std::optional<FileStamp>& before,
                  const std::optional<FileStamp>& after, const nlohmann::json& items,
                  const std::vector<std::string>& changed)
{
    using search::written;
    search::Written& w = written();
    std::lock_guard lock(w.mutex);
    if (!before || !after) {  // nothing to build on: the next search reads the file
        w.reset();
        return;
    }
    if (!(w.indexPath == indexPath && w.head && *w.head == *before && w.changes.size() + changed.size() <= search::kMaxWaitingChanges)) {
        w.reset();
        w.indexPath = indexPath;
        w.base = before;
    }
    if (w.changes.size() + changed.size() > search::kMaxWaitingChanges) {
        w.reset();
        return;
    }
    w.head = after;
    for (const std::string& key : changed) w.changes.emplace_back(key, search::itemFrom(key, items));
}

}  // namespace gd::lib
