#include "library/LibraryInternal.h"

#include <algorithm>
#include <mutex>

namespace gd::lib {

using nlohmann::json;

namespace {

// Gathers a view item by item, in file order: a repeated key counts as often as it appears
// for the suggestions, and its last value is its entry, as the writer keeps it.
class ViewBuilder {
public:
    void add(std::string_view key, std::string note, std::vector<std::string> tags, double created)
    {
        // The first piece of a path with at least two is its folder; leading and doubled
        // slashes do not make a folder.
        size_t start = key.find_first_not_of('/');
        if (start != std::string_view::npos) {
            size_t slash = key.find('/', start);
            if (slash != std::string_view::npos && key.find_first_not_of('/', slash) != std::string_view::npos) {
                double& last = view_->folderLastUse[std::string(key.substr(start, slash - start))];  // 0 when new
                last = std::max(last, created);
            }
        }
        for (const auto& tag : tags) {
            auto [it, added] = tagStats_.try_emplace(tag);
            if (added) it->second.firstSeen = tagStats_.size();
            it->second.count += 1;
            it->second.last = std::max(it->second.last, created);
        }
        view_->items.insert_or_assign(std::string(key), ReadView::Item{std::move(note), std::move(tags)});
    }
    // A member that is not an object is no entry: the writer carries it but nothing reads it.
    void addOther(std::string_view key) { view_->items.erase(std::string(key)); }

    std::shared_ptr<ReadView> finish(Provenance from)
    {
        std::vector<std::pair<std::string, TagStats>> tags(tagStats_.begin(), tagStats_.end());
        // Ties in count and last use have no defined order; first appearance keeps it stable
        // from one view to the next.
        std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) {
            if (a.second.count != b.second.count) return a.second.count > b.second.count;
            if (a.second.last != b.second.last) return a.second.last > b.second.last;
            return a.second.firstSeen < b.second.firstSeen;
        });
        view_->rankedTags.reserve(tags.size());
        for (auto& t : tags) view_->rankedTags.push_back(std::move(t.first));
        view_->from = std::move(from);
        return std::move(view_);
    }

private:
    struct TagStats {
        int64_t count = 0;
        double last = 0;
        size_t firstSeen = 0;
    };
    std::shared_ptr<ReadView> view_ = std::make_shared<ReadView>();
    std::unordered_map<std::string, TagStats> tagStats_;
};

std::shared_ptr<const ReadView> parsedView(const std::string& root, const std::string& indexPath)
{
    ViewBuilder builder;
    std::vector<std::string> tags;
    const timespec takenAt = coarseNow();
    std::optional<FileStamp> stamp;
    bool readable = forEachItem(root, [&](std::string_view key, simdjson::ondemand::object& item) {
        std::string note;
        double created = 0;
        tags.clear();
        for (auto field : item) {
            std::string_view name;
            if (field.unescaped_key().get(name)) return;
            simdjson::ondemand::value value;
            if (field.value().get(value)) return;
            if (name == "note") {
                if (auto s = stringValue(value)) note = std::string(*s);
            } else if (name == "tags") {
                if (auto list = stringArray(value)) tags = std::move(*list);
            } else if (name == "createdAt") {
                double d;
                if (!value.get_double().get(d)) created = d;
            }
        }
        builder.add(key, std::move(note), std::move(tags), created);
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

void publishView(const json& items, Provenance from)
{
    ViewBuilder builder;
    for (auto it = items.begin(); it != items.end(); ++it) {
        const json& item = *it;
        if (!item.is_object()) {
            builder.addOther(it.key());
            continue;
        }
        std::string note;
        std::vector<std::string> tags;
        double created = 0;
        if (auto n = item.find("note"); n != item.end() && n->is_string()) note = n->get<std::string>();
        if (auto t = item.find("tags"); t != item.end() && t->is_array() &&
                                        std::all_of(t->begin(), t->end(), [](const json& s) { return s.is_string(); }))
            for (const auto& s : *t) tags.push_back(s.get<std::string>());
        if (auto c = item.find("createdAt"); c != item.end() && c->is_number()) created = c->get<double>();
        builder.add(it.key(), std::move(note), std::move(tags), created);
    }
    std::shared_ptr<const ReadView> view = builder.finish(std::move(from));
    std::lock_guard lock(published().mutex);
    published().view = std::move(view);
}

void dropView()
{
    std::lock_guard lock(published().mutex);
    published().view.reset();
}

}  // namespace gd::lib
