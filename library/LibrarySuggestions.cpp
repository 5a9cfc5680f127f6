#include "library/Library.h"
#include "library/LibraryInternal.h"

#include "platform/UnicodeText.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

namespace gd {

namespace fs = std::filesystem;

std::vector<std::string> Library::folderNames() const
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(root(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        // A name that is not UTF-8 cannot be a key of the JSON index or be shown in the
        // note dialog, so it is not a library folder.
        if (!text::isValidUTF8(name)) continue;
        std::error_code dirError;
        if (!it->is_directory(dirError) || dirError) continue;
        names.push_back(std::move(name));
    }
    return names;
}

std::map<std::string, std::vector<std::string>> Library::suggestions() const
{
    struct TagStats {
        int64_t count = 0;
        double last = 0;
        size_t firstSeen = 0;
    };
    std::unordered_map<std::string, double> folderLastUse;
    std::unordered_map<std::string, TagStats> tagStats;

    std::vector<std::string> itemTags;
    bool readable = lib::forEachItem(root(), [&](std::string_view key, simdjson::ondemand::object& item) {
        double created = 0;
        itemTags.clear();
        for (auto field : item) {
            std::string_view name;
            if (field.unescaped_key().get(name)) return;
            simdjson::ondemand::value value;
            if (field.value().get(value)) return;
            if (name == "createdAt") {
                double d;
                if (!value.get_double().get(d)) created = d;
            } else if (name == "tags") {
                if (auto list = lib::stringArray(value)) itemTags = std::move(*list);
            }
        }
        // The first piece of a path with at least two is its folder; leading and doubled
        // slashes do not make a folder.
        size_t start = key.find_first_not_of('/');
        if (start != std::string_view::npos) {
            size_t slash = key.find('/', start);
            if (slash != std::string_view::npos && key.find_first_not_of('/', slash) != std::string_view::npos) {
                double& last = folderLastUse[std::string(key.substr(start, slash - start))];  // 0 when new
                last = std::max(last, created);
            }
        }
        for (auto& tag : itemTags) {
            auto [it, added] = tagStats.try_emplace(std::move(tag));
            if (added) it->second.firstSeen = tagStats.size();
            it->second.count += 1;
            it->second.last = std::max(it->second.last, created);
        }
    });
    if (!readable) {  // a damaged index counts as an empty one
        folderLastUse.clear();
        tagStats.clear();
    }

    struct Folder {
        std::string name;
        double last;
        std::string sortKey;
    };
    std::vector<Folder> folders;
    for (auto& name : folderNames()) {
        auto it = folderLastUse.find(name);
        double last = it == folderLastUse.end() ? 0 : it->second;
        std::string key = text::caseInsensitiveSortKey(name);
        folders.push_back({std::move(name), last, std::move(key)});
    }
    std::stable_sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
        if (a.last != b.last) return a.last > b.last;
        return a.sortKey < b.sortKey;
    });

    std::vector<std::pair<std::string, TagStats>> tags(tagStats.begin(), tagStats.end());
    // Ties in count and last use have no defined order; first appearance keeps it stable
    // from one call to the next.
    std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) {
        if (a.second.count != b.second.count) return a.second.count > b.second.count;
        if (a.second.last != b.second.last) return a.second.last > b.second.last;
        return a.second.firstSeen < b.second.firstSeen;
    });

    std::map<std::string, std::vector<std::string>> answer{{"folders", {}}, {"tags", {}}};
    for (auto& f : folders) answer["folders"].push_back(std::move(f.name));
    for (auto& t : tags) answer["tags"].push_back(std::move(t.first));
    return answer;
}

}  // namespace gd
