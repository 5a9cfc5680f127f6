#include "library/Library.h"
#include "library/LibraryInternal.h"

#include "platform/FileInfo.h"
#include "platform/Log.h"

namespace gd {

using nlohmann::json;

void Library::update(const std::string& path, const std::string& note, std::optional<std::string> folder,
                     std::vector<std::string> tags)
{
    queue.async(pendingWrites, [this, path, note, folder = std::move(folder), tags = std::move(tags)] {
        updateJob(path, note, folder, tags);
    });
}

void Library::forgetMissing(const std::string& filePath)
{
    queue.async(pendingWrites, [this, filePath] { forgetJob(filePath); });
}

// Runs on the library queue.
void Library::updateJob(const std::string& path, const std::string& note, const std::optional<std::string>& folderArg,
                        const std::vector<std::string>& tagsArg)
{
    const std::optional<std::string> located = rootForWriting();
    if (!located) return;
    const std::string& libraryRoot = *located;
    // The path names the file that is moved; one that climbs out of the root ("../x") or
    // into a hidden folder would move a file that is not the library's.
    if (!lib::isRelativePath(path)) {
        log("Glimmerdock: could not move " + path + ": not a file of the library");
        return;
    }
    std::optional<std::string> folder = resolveFolder(folderArg);
    std::vector<std::string> tags = resolveTags(tagsArg);
    const std::string url = libraryRoot + "/" + path;
    if (!lib::exists(url)) return;  // deleted while the dialog was open
    std::optional<double> created = files::creationDate(url);

    std::vector<std::string> parts = lib::pieces(path);
    std::optional<std::string> current = parts.size() == 2 ? std::optional(parts[0]) : std::nullopt;
    const bool moves = current != folder;

    std::string newKey = path;
    if (moves) {
        const std::string dir = folder ? libraryRoot + "/" + *folder : libraryRoot;
        const std::string target = lib::freeName(dir, parts.back());
        Outcome moved = lib::createFolders(dir);
        if (moved) moved = lib::moveFile(url, target);
        if (!moved) {
            log("Glimmerdock: could not move " + path + ": " + moved.error());
            return;
        }
        const std::string fileName = target.substr(dir.size() + 1);
        newKey = folder ? *folder + "/" + fileName : fileName;
    }

    lib::Index index = lib::readIndex(libraryRoot);
    json item = lib::itemOf(index.items, path);
    index.items.erase(path);
    if (!item.contains("createdAt") && created) item["createdAt"] = lib::millisecondsSince1970(*created);
    item["note"] = note;
    item["tags"] = tags;
    index.items[newKey] = std::move(item);
    // The note and tags live only in the index: without it the edit did not happen.
    if (Outcome written = lib::writeItems(libraryRoot, std::move(index)); !written) {
        log("Glimmerdock: could not save the library index: " + written.error());
        return;
    }
    log("Glimmerdock: edited " + newKey);
}

// Runs on the library queue.
void Library::forgetJob(const std::string& filePath)
{
    const std::optional<std::string> located = rootForWriting();
    if (!located) return;
    const std::string& libraryRoot = *located;
    std::optional<std::string> rel = lib::relativePath(libraryRoot, filePath);
    if (!rel) return;
    if (lib::exists(libraryRoot + "/" + *rel)) return;  // existing files are never forgotten
    lib::Index index = lib::readIndex(libraryRoot);
    if (index.items.erase(*rel) == 0) return;
    if (Outcome written = lib::writeItems(libraryRoot, std::move(index)); !written)
        log("Glimmerdock: could not update the library: " + written.error());
}

}  // namespace gd
