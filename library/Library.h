#pragma once
// The screenshot library: a user-visible folder of dated images, one level of sub-folders,
// and the JSON index ".glimmerdock.json" at its top. No state in memory besides
// `readingText`: every operation reads the folder and the index afresh.
//
//   gd::Library::shared().save(image, "screenshot", note, folder, tags);  // returns at once
//   auto entry = gd::Library::shared().entry(forFile);                      // main thread, read-only

#include "platform/Dispatch.h"
#include "platform/Image.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gd {

class Library {
public:
    struct Entry {
        std::string path;                   // relative path: "a.png" or "Folder/a.png"
        std::string note;
        std::optional<std::string> folder;  // first component of `path` when it has two
        std::vector<std::string> tags;
        bool operator==(const Entry&) const = default;
    };

    static Library& shared();

    // Every job that writes library or history files is a member while queued or running.
    Group pendingWrites;

    // The library root, worked out afresh on every use: the "libraryPath" default (a leading
    // "~" expanded), else "Glimmer Dock" in the Pictures folder. Not created here.
    std::string root() const;

    // Called on the main thread; each submits its job to the library queue and returns.
    void save(Image image, const std::string& kind, const std::string& note, std::optional<std::string> folder,
              std::vector<std::string> tags);
    void update(const std::string& path, const std::string& note, std::optional<std::string> folder,
                std::vector<std::string> tags);
    void forgetMissing(const std::string& filePath);
    void readMissingText();

    // Synchronous, read-only; safe on the main thread.
    std::optional<Entry> entry(const std::string& forFile) const;
    std::map<std::string, std::vector<std::string>> suggestions() const;

    // Blocks until every library job submitted so far, and the recognition and store jobs
    // they started, have finished. Tests and benchmarks only.
    void drainForTesting();

private:
    Library();
    struct Impl;
    Impl* impl_;
};

}  // namespace gd
