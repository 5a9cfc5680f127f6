#pragma once
// Shared by the library's files: the index on disk, relative paths, and the careful file
// operations every job uses. Nothing here keeps state.

#include "platform/Result.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gd::lib {

inline constexpr const char* kIndexName = ".glimmerdock.json";
// A larger index is not read (it reads as damaged): parsing it would take gigabytes. About
// a hundred thousand screenshots with a page of recognised text each.
inline constexpr size_t kMaxIndexBytes = size_t(256) << 20;

// The index as the writer on the queue sees it. `items` is always an object; an item whose
// value is not an object is carried along as it is, so that no write loses it.
struct Index {
    nlohmann::json items = nlohmann::json::object();
    // The file exists but is not an index (bad JSON, invalid UTF-8, "items" not an object...).
    // The next write sets it aside instead of replacing it.
    bool damaged = false;
};

// readItems: never fails; a missing file is an empty, undamaged index. Runs on the queue.
Index readIndex(const std::string& root);
// writeItems: the index with these items replaces the file atomically and durably. A damaged
// file is first renamed aside inside the root (logged). Runs on the queue.
Outcome writeItems(const std::string& root, Index index);
// updateItem: read, change the item under `key` (an empty one when there is none), write;
// a write error is logged here and answered, so that the job does not report success.
// Runs on the queue.
Outcome updateItem(const std::string& root, const std::string& key, const std::function<void(nlohmann::json&)>& change);

// The item under `key` when it is an object, else an empty item.
nlohmann::json itemOf(const nlohmann::json& items, const std::string& key);

// The read-only paths parse with simdjson On-Demand and touch only the members they need.
// `visit` is called for every item whose value is an object, in file order. Answers false,
// after possibly calling `visit`, when the file is missing or damaged: callers then throw
// away what they gathered. Safe on any thread.
using ItemVisitor = std::function<void(std::string_view key, simdjson::ondemand::object& item)>;
bool forEachItem(const std::string& root, const ItemVisitor& visit);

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
