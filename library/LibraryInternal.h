#pragma once
// Shared by the library's files: the index on disk and the copies of it kept in memory,
// relative paths, and the careful file operations every job uses.

#include "platform/Result.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gd::lib {

inline constexpr const char* kIndexName = ".glimmerdock.json";
// A larger index is not read (it reads as damaged): parsing it would take gigabytes. About
// a hundred thousand screenshots with a page of recognised text each.
inline constexpr size_t kMaxIndexBytes = size_t(256) << 20;

// The index as the writer on the queue sees it. Its items are always an object; an item whose
// value is not an object is carried along as it is, so that no write loses it. Items change
// only through `item`, `put` and `erase`, so that the writer knows which ones to write afresh:
// every other item is copied from the text it had in the last write.
class Index {
public:
    const nlohmann::json& items() const { return items_; }
    // The item under `key`, made an empty object when it is missing or not an object; marked
    // as changed.
    nlohmann::json& item(const std::string& key);
    void put(const std::string& key, nlohmann::json value);
    // Whether there was an item to remove.
    bool erase(const std::string& key);
    void replaceAll(nlohmann::json items);
    // The keys changed since the last forgetChanges(), in order; repeats possible.
    const std::vector<std::string>& changes() const { return changed_; }
    void forgetChanges() { changed_.clear(); }

    // The written form of the index: pretty-printed, names sorted, "/" as typed, whole
    // numbers as integers. Remembers each item's text for the next write. Fails on a string
    // that is not UTF-8.
    Result<std::string> text();
    // The same text as pieces to be written one after another, most of them the remembered
    // texts of items: valid until the index next changes.
    Result<std::vector<std::string_view>> pieces();

    // The file exists but is not an index (bad JSON, invalid UTF-8, "items" not an object...).
    // The next write sets it aside instead of replacing it.
    bool damaged = false;

private:
    nlohmann::json items_ = nlohmann::json::object();
    // Each item's member text as the last write wrote it, "    \"key\": {...}", for the
    // items not changed since.
    std::unordered_map<std::string, std::string> written_;
    std::vector<std::string> changed_;
};

// What tells one version of the index file from another without reading it. Another program
// that rewrites the file gives it a new inode (a rename over it) or new change and
// modification times (a write in place); the kernel sets the change time itself, to the
// nanosecond where the file system keeps it, so no program can put an old one back.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {}, changed {};
    bool operator==(const FileStamp& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

// How a copy in memory relates to the file it came from.
struct Provenance {
    std::string indexPath;           // the root as located, with kIndexName
    std::optional<FileStamp> stamp;  // absent: the copy cannot be checked, so it is never reused
};

// The stamp of the index at `indexPath` (the name itself, not followed): absent when nothing
// regular is there, so that a link, a FIFO or a missing file is looked at afresh every time.
std::optional<FileStamp> stampOf(const std::string& indexPath);
// Whether a copy that `stamp` was taken of may be reused while the file keeps that stamp. Not
// when the file changed within the clock tick in which the stamp was taken (`takenAt`, the
// coarse real-time clock read before the stat): a second change in that tick, to the same
// size and in place, would leave the same stamp. On file systems that keep whole seconds the
// tick is two seconds.
bool isSettled(const FileStamp& stamp, const timespec& takenAt);
// The coarse real-time clock, whose ticks the kernel writes as file times.
timespec coarseNow();

// readItems. The queue keeps the index it last read or wrote and reads the file again only
// when its stamp changed, so a job on a large library costs a stat, not a parse. Never fails:
// a missing file is an empty, undamaged index. Runs on the queue; the reference stays valid
// until the next readIndex or writeItems.
Index& readIndex(const std::string& root);
// writeItems: the index with these items (normally readIndex's, changed in place) replaces the
// file atomically and durably. A damaged file is first renamed aside inside the root (logged).
// On success the queue's copy and the readers' view follow the new file; on failure they are
// dropped, so that the next operation reads the file that is still there. Runs on the queue.
Outcome writeItems(const std::string& root, Index& index);
// updateItem: read, change the item under `key` (an empty one when there is none), write;
// a write error is logged here and answered, so that the job does not report success.
// Runs on the queue.
Outcome updateItem(const std::string& root, const std::string& key, const std::function<void(nlohmann::json&)>& change);
// Told by writeItems, on the queue, once the file is replaced: the keys `changed` since the
// file stamped `before` (absent when that is not known), giving the file stamped `after`. The
// search catalog then refolds only those items. Quick: it only takes note.
void indexWritten(const std::string& indexPath, const std::optional<FileStamp>& before,
                  const std::optional<FileStamp>& after, const nlohmann::json& items,
                  const std::vector<std::string>& changed);
// The written form of an index holding `items`, as Index::text writes it, without remembering.
Result<std::string> indexText(const nlohmann::json& items);

// What the readers on the main thread need of the index, and nothing else (no recognised
// text): the note and tags of each item, and the tables of suggestions() that depend only on
// the index. Immutable once published; shared between threads by shared_ptr.
struct ReadView {
    struct Item {
        std::string note;
        std::vector<std::string> tags;
        double created = 0;
        bool operator==(const Item&) const = default;
    };
    struct TagStats {
        int64_t count = 0;
        double last = 0;
        size_t firstSeen = 0;
    };
    // The items that are objects, spread over shards so that a write that changes a few items
    // copies a few shards, not the whole table.
    static constexpr size_t kShards = 64;
    using Shard = std::unordered_map<std::string, Item>;
    const Item* find(const std::string& key) const;

    Provenance from;
    std::shared_ptr<const Shard> shards[kShards];
    std::unordered_map<std::string, double> folderLastUse;  // folder name → greatest "createdAt"
    std::unordered_map<std::string, TagStats> tagStats;
    std::vector<std::string> rankedTags;  // most used first
};
// The readers' view of the index at `root`: the one last published when the file still has its
// stamp, else one parsed from the file now (and published). A damaged or missing index is an
// empty view. Safe on any thread; costs a stat when nothing changed.
std::shared_ptr<const ReadView> readView(const std::string& root);
// Publishes the view of `items`, as read or just written with `from`, and answers it. When
// `before` is the view of the same items before the `changed` keys changed, only those are
// looked at. Runs on the queue.
std::shared_ptr<const ReadView> publishView(const nlohmann::json& items, Provenance from,
                                            const std::shared_ptr<const ReadView>& before = nullptr,
                                            const std::vector<std::string>& changed = {});
// Drops the published view, so that the next reader parses the file. Any thread.
void dropView();

// The item under `key` when it is an object, else an empty item.
nlohmann::json itemOf(const nlohmann::json& items, const std::string& key);

// The read-only paths parse with simdjson On-Demand and touch only the members they need.
// `visit` is called for every item whose value is an object, in file order. Answers false,
// after possibly calling `visit`, when the file is missing or damaged: callers then throw
// away what they gathered. `stamp`, when given, receives the stamp of the file that was read
// (absent when none was). Safe on any thread.
using ItemVisitor = std::function<void(std::string_view key, simdjson::ondemand::object& item)>;
bool forEachItem(const std::string& root, const ItemVisitor& visit, std::optional<FileStamp>* stamp = nullptr);

// The value of a string member, or absent for any other type.
std::optional<std::string_view> stringValue(simdjson::ondemand::value value);
// The strings of an array of strings; absent when it is not one.
std::optional<std::vector<std::string>> stringArray(simdjson::ondemand::value value);

// The relative path (index key) of a file path, with "." and ".." removed and symbolic links
// resolved on both sides; absent outside the root, deeper than one folder, or hidden.
std::optional<std::string> relativePath(const std::string& root, const std::string& filePath);
// Opens the file at `below` (a path under the root, such as a relative path or the index's
// name) for reading, when it resolves inside the root (links resolved) to a regular file:
// never a FIFO, never a file outside through a link. The descriptor is found by walking from
// the root's real folder without following any link, so a link changed meanwhile cannot
// lead out either. -1 otherwise, with errno set (EXDEV when it resolves outside the root).
// Safe on any thread.
int openInside(const std::string& root, const std::string& below);
// True when `rel` is a relative path that relativePath could answer: one or two pieces, none
// empty, hidden or "..".
bool isRelativePath(const std::string& rel);
// The pieces of `path` split at "/", empty pieces dropped.
std::vector<std::string> pieces(const std::string& path);

// Whether a name is taken in a folder: anything at the path, a dangling link included.
bool occupied(const std::string& path);
// Whether something exists at the path as the user sees it (links followed).
bool exists(const std::string& path);
// Creates a folder with its missing parents; succeeds when it exists.
Outcome createFolders(const std::string& path);
// Moves a file to a name that must be free, never replacing what is there.
Outcome moveFile(const std::string& from, const std::string& to);
// Removes what a writer killed mid-write left in the root and its folders: the durable
// writer's temporaries, and index temporaries of the older ".glimmerdock.json.XXXXXX" form.
// Never a name of any other form. Runs on the queue.
void removeLeftovers(const std::string& root);

// freeURL(in:name:): `dir`/`name`, else "base (2).ext", "base (3).ext", … the first free one.
std::string freeName(const std::string& dir, const std::string& name);

// Local time as text, e.g. strftime "%Y-%m-%d at %H.%M.%S" in the system's time zone.
std::string formatLocalTime(double seconds, const char* format);
// Seconds since 1970 to whole milliseconds, halves away from zero.
double millisecondsSince1970(double seconds);

// The comparison form of a folder or tag name: lower case, every run of white space, "_"
// and "-" turned into one "-".
std::string comparisonForm(std::string_view name);

// The extension of a file name, lower case, without the dot; empty when there is none.
std::string lowerExtension(std::string_view name);

}  // namespace gd::lib
