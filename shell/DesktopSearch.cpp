// The controller's answers to the desktop's search (GNOME Shell, KRunner): library files that
// match what the user typed there, and choosing one opens it in the edit flow, as a
// glimmerdock://edit URL does.

#include "app/AppDelegate.h"
#include "library/Library.h"
#include "library/LibrarySearch.h"
#include "platform/Dispatch.h"
#include "platform/Thumbnails.h"

#include <filesystem>

namespace gd {

namespace {

std::string fileName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The note's first line, else the file's name.
std::string title(const search::Item& item)
{
    std::string note = item.note.substr(0, item.note.find('\n'));
    return note.empty() ? fileName(item.path) : note;
}

// Folder, tags and the line of recognised text that matched, as far as there are any.
std::string subtitle(const search::Item& item, const std::string& query)
{
    std::vector<std::string> parts;
    size_t slash = item.path.find('/');
    if (slash != std::string::npos) parts.push_back(item.path.substr(0, slash));
    std::string tags;
    for (const auto& tag : item.tags) tags += (tags.empty() ? "#" : " #") + tag;
    if (!tags.empty()) parts.push_back(tags);
    std::string line = search::matchingLine(item, query);
    if (!line.empty()) parts.push_back(line);
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " · ") + p;
    return out;
}

// The cached thumbnail when it is there and current; otherwise the image itself this time,
// while the thumbnail is made in the background for the next search (and for file managers).
std::string iconFor(const std::string& file)
{
    if (thumbnails::isFresh(file, thumbnails::Size::Large)) return thumbnails::cachePath(file, thumbnails::Size::Large);
    globalQueue(QoS::Utility, [file] { (void)thumbnails::make(file, thumbnails::Size::Large); });
    return file;
}

DesktopSearch::Result describe(const search::Item& item, const std::string& root, const std::string& query)
{
    return {item.path, title(item), subtitle(item, query), iconFor(root + "/" + item.path), 0};
}

}  // namespace

void AppDelegate::startDesktopSearch()
{
    if (!platform.search) return;
    // The first search folds the whole library; done here in the background, so that the
    // desktop's first query does not wait for it on the main thread.
    globalQueue(QoS::Utility, [] { (void)search::searchLibrary(Library::shared(), ""); });
    std::weak_ptr<AppDelegate> weak = weakSelf();
    platform.search->start({
        .find =
            [](const std::string& query, size_t limit) {
                Library& library = Library::shared();
                const std::string root = library.root();
                search::Found found = search::searchLibrary(library, query);
                std::vector<DesktopSearch::Result> results;
                for (size_t i = 0; i < found.size() && results.size() < limit; ++i) {
                    std::error_code ec;
                    if (!std::filesystem::exists(root + "/" + found[i].path, ec)) continue;  // gone since indexed
                    results.push_back(describe(found[i], root, query));
                    results.back().relevance = 1.0 - double(results.size() - 1) / double(limit);
                }
                return results;
            },
        .describe =
            [](const std::string& id, const std::string& query) {
                Library& library = Library::shared();
                const std::string root = library.root();
                search::Found found = search::searchLibrary(library, query);
                for (size_t i = 0; i < found.size(); ++i)
                    if (found[i].path == id) return describe(found[i], root, query);
                // Not among the matches of the last query (the desktop may ask later): what
                // the index says of it, without a line of text.
                std::optional<Library::Entry> entry = library.entry(root + "/" + id);
                if (!entry || entry->path != id) return DesktopSearch::Result{};
                search::Item item{entry->path, entry->note, entry->tags, "", 0};
                return describe(item, root, "");
            },
        .activate =
            [weak](const std::string& id) {
                auto self = weak.lock();
                if (!self) return;
                // Only an id this library could have answered: never a path leading out of it.
                const std::string path = Library::shared().root() + "/" + id;
                std::optional<Library::Entry> entry = Library::shared().entry(path);
                if (!entry || entry->path != id) return;
                self->whenOverlayReady([path](AppDelegate& app) { app.edit(path); });
            },
        .launch =
            [weak](const std::string&) {
                // The program has no search window of its own: the library folder is the
                // next best place to look further.
                auto self = weak.lock();
                if (!self) return;
                std::string root = Library::shared().root();
                std::error_code ec;
                if (std::filesystem::is_directory(root, ec)) self->platform.desktop.openURL("file://" + root);
            },
    });
}

}  // namespace gd
