/*
 * Builds the folder and tag choices from two sources: the folders come from the disk, their last
 * use and the tag ranking from the index view. A folder known only to the index is therefore not
 * offered.
 */
#include "library/Library.h"
#include "library/LibraryInternal.h"

#include "platform/UnicodeText.h"

#include <algorithm>
#include <filesystem>

namespace gd {

namespace fs = std::filesystem;

// Names come in directory order, which is unspecified; a root that cannot be opened gives an empty
// list.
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
        // Kept apart from ec, which the loop tests: one unreadable entry is skipped without ending
        // the listing.
        std::error_code dirError;
        if (!it->is_directory(dirError) || dirError) continue;
        names.push_back(std::move(name));
    }
    return names;
}

std::map<std::string, std::vector<std::string>> Library::suggestions() const
{
    const std::shared_ptr<const lib::ReadView> view = lib::readView(root());

    struct Folder {
        std::string name;
        double last;
        std::string sortKey;
    };
    std::vector<Folder> folders;
    for (auto& name : folderNames()) {
        auto it = view->folderLastUse.find(name);
        double last = it == view->folderLastUse.end() ? 0 : it->second;
        // Must be taken before the name is moved away below.
        std::string key = text::caseInsensitiveSortKey(name);
        folders.push_back({std::move(name), last, std::move(key)});
    }
    // Last uses 0, 70, 20 come out as 70, 20, 0; folders with no recorded use count as 0.
    std::stable_sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
        if (a.last != b.last) return a.last > b.last;
        return a.sortKey < b.sortKey;
    });

    std::map<std::string, std::vector<std::string>> answer{{"folders", {}}, {"tags", {}}};
    for (auto& f : folders) answer["folders"].push_back(std::move(f.name));
    answer["tags"] = view->rankedTags;
    return answer;
}

}  // namespace gd
