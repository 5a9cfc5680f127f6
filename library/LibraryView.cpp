#include "library/LibraryInternal.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace gd::lib {

using nlohmann::json;

namespace {

size_t shardOf(const std::string& key) { return std::hash<std::string>{}(key) % ReadView::kShards; }

// The first piece of a path with at least two is its folder; leading and doubled slashes do
// not make a folder.
std::optional<std::string_view> folderOf(std::string_view key)
{
    size_t start = key.find_first_not_of('/');
    if (start == std::string_view::npos) return std::nullopt;
    size_t slash = key.find('/', start);
    if (slash == std::string_view::npos || key.find_first_not_of('/', slash) == std::string_view::npos)
        return std::nullopt;
    return key.substr(start, slash - start);
}

void count(ReadView& view, std::string_view key, const ReadView::Item& item)
{
    if (auto folder = folderOf(key)) {
        double& last = view.folderLastUse[std::string(*folder)];  // 0 when new
        last = std::max(last, item.created);
    }
    for (const auto& tag : item.tags) {
        auto [it, added] = view.tagStats.try_emplace(tag);
        if (added) it->second.firstSeen = view.tagStats.size();
        it->second.count += 1;
        it->second.last = std::max(it->second.last, item.created);
    }
}

void rank(ReadView& view)
{
    std::vector<std::pair<const std::string*, const ReadView::TagStats*>> tags;
    tags.reserve(view.tagStats.size());
    for (const auto& [tag, stats] : view.tagStats) tags.emplace_back(&tag, &stats);
    // Ties in count and last use have no defined order; first appearance keeps it stable
    // from one view to the next.
    std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) {
        if (a.second->count != b.second->count) return a.second->count > b.second->count;
        if (a.second->last != b.second->last) return a.second->last > b.second->last;
        return a.second->firstSeen < b.second->firstSeen;
    });
    view.rankedTags.clear();
    view.rankedTags.reserve(tags.size());
    for (const auto& t : tags) view.rankedTags.push_back(*t.first);
}

// Gathers a view item by item, in file order: a repeated key counts as often as it appears
// for the suggestions, and its last value is its entry, as the writer keeps it.
class ViewBuilder {
public:
    void add(std::string_view key, ReadView::Item item)
    {
        count(*view_, key, item);
        std::string k(key);
        shards_[shardOf(k)].insert_or_assign(std::move(k), std::move(item));
    }

    std::shared_ptr<ReadView> finish(Provenance from)
    {
        for (size_t i = 0; i < ReadView::kShards; ++i)
            view_->shards[i] = std::make_shared<const ReadView::Shard>(std::move(shards_[i]));
        rank(*view_);
        view_->from = std::move(from);
        return std::move(view_);
    }

private:
    std::shared_ptr<ReadView> view_ = std::make_shared<ReadView>();
    ReadView::Shard shards_[ReadView::kShards];
};

// The view item of an index item; absent for a value that is not an object, which is no
// entry: the writer carries it but nothing reads it.
std::optional<ReadView::Item> viewItem(const json& item)
{
    if (!item.is_object()) return std::nullopt;
    ReadView::Item v;
    if (auto n = item.find("note"); n != item.end() && n->is_string()) v.note = n->get<std::string>();
    if (auto t = item.find("tags");
        t != item.end() && t->is_array() && std::all_of(t->begin(), t->end(), [](const json& e) { return e.is_string(); }))
        for (const auto& e : *t) v.tags.push_back(e.get<std::string>());
    if (auto c = item.find("createdAt"); c != item.end() && c->is_number()) v.created = c->get<double>();
    return v;
}

std::shared_ptr<const ReadView> parsedView(const std::string& root, const std::string& indexPath)
{
    ViewBuilder builder;
    const timespec takenAt = coarseNow();
    std::optional<FileStamp> stamp;
    bool readable = forEachItem(root, [&](std::string_view key, simdjson::ondemand::object& item) {
        ReadView::Item entry;
        for (auto field : item) {
            std::string_view name;
            if (field.unescaped_key().get(name)) return;
            simdjson::ondemand::value value;
            if (field.value().get(value)) return;
            if (name == "note") {
                if (auto s = stringValue(value)) entry.note = std::string(*s);
            } else if (name == "tags") {
                if (auto list = stringArray(value)) entry.tags = std::move(*list);
            } else if (name == "createdAt") {
                double d;
                if (!value.get_double().get(d)) entry.created = d;
            }
        }
        builder.add(key, std::move(entry));
    }, &stamp);
    // A damaged index counts as an empty one.
    if (!readable) builder = ViewBuilder();
    // Only a file that keeps its stamp long enough to be told apart from its next version is
    // worth keeping a view of; the name must still be that file, not a link to it.
    const std::optional<FileStamp> now = stampOf(indexPath);
    const bool checkable = stamp && now && *stamp == *now && isSettled(*stamp, takenAt);
    return builder.finish(Provenance{indexPath, checkable ? stamp : std::nullopt});
}

struct Published {
    std::mutex mutex;
    std::shared_ptr<const ReadView> view;  // guarded by mutex
};
Published& published()
{
    static Published* p = new Published();  // never destroyed: jobs may run while the process exits
    return *p;
}

}  // namespace

std::shared_ptr<const ReadView> readView(const std::string& root)
{
    const std::string indexPath = root + "/" + kIndexName;
    std::shared_ptr<const ReadView> view;
    {
        std::lock_guard lock(published().mutex);
        view = published().view;
    }
    if (view && view->from.stamp && view->from.indexPath == indexPath) {
        if (std::optional<FileStamp> now = stampOf(indexPath); now && *now == *view->from.stamp) return view;
    }
    view = parsedView(root, indexPath);
    if (view->from.stamp) {
        std::lock_guard lock(published().mutex);
        // The queue may have published a newer file's view meanwhile; the one that matches the
        // file wins at the next call either way.
        published().view = view;
    }
    return view;
}

std::shared_ptr<const ReadView> publishView(const json& items, Provenance from,
                                            const std::shared_ptr<const ReadView>& before,
                                            const std::vector<std::string>& changed)
{
    std::shared_ptr<ReadView> view;
    if (!before) {
        ViewBuilder builder;
        for (auto it = items.begin(); it != items.end(); ++it)
            if (std::optional<ReadView::Item> item = viewItem(*it)) builder.add(it.key(), std::move(*item));
        view = builder.finish(std::move(from));
    } else {
        // A save adds one item and a store changes only text: the tables follow by adding.
        // An item that changed or went takes its counts and last uses with it, which only a
        // count from the start can undo.
        view = std::make_shared<ReadView>(*before);
        view->from = std::move(from);
        std::shared_ptr<ReadView::Shard> copies[ReadView::kShards];
        bool recount = false;
        for (const auto& key : changed) {
            const size_t i = shardOf(key);
            auto found = items.find(key);
            std::optional<ReadView::Item> now = found == items.end() ? std::nullopt : viewItem(*found);
            const ReadView::Item* was = nullptr;
            if (auto w = view->shards[i]->find(key); w != view->shards[i]->end()) was = &w->second;
            if (was && now && *was == *now) continue;
            if (!copies[i]) {
                copies[i] = std::make_shared<ReadView::Shard>(*view->shards[i]);
                view->shards[i] = copies[i];
            }
            if (was && (!now || was->tags != now->tags || was->created != now->created)) recount = true;
            else if (!was && now && !recount) count(*view, key, *now);
            if (now) (*copies[i])[key] = std::move(*now);
            else copies[i]->erase(key);
        }
        if (recount) {
            view->folderLastUse.clear();
            view->tagStats.clear();
            for (auto it = items.begin(); it != items.end(); ++it)
                if (std::optional<ReadView::Item> item = viewItem(*it)) count(*view, it.key(), *item);
        }
        rank(*view);
    }
    std::lock_guard lock(published().mutex);
    published().view = view;
    return view;
}

const ReadView::Item* ReadView::find(const std::string& key) const
{
    const Shard& shard = *shards[shardOf(key)];
    auto it = shard.find(key);
    return it == shard.end() ? nullptr : &it->second;
}

void dropView()
{
    std::lock_guard lock(published().mutex);
    published().view.reset();
}

}  // namespace gd::lib
