#pragma once
// The one way this program writes a file: a crash, a kill or a full disk leaves either the
// whole old file or the whole new one under its name, never a part of one. The bytes go to
// a hidden temporary in the same folder, ".<name>.tmp-XXXXXX", which is flushed to disk and
// then renamed into place; the folder is flushed after the rename. The temporary is removed
// on every failure, and nothing is ever written through a symbolic link.
//
//   gd::Outcome written = gd::durable::replaceFile(folder + "/history.json", text);
//   if (!written) log("Glimmerdock: could not save history: " + written.error());
//
// Safe on any thread; two writers of one path must not run at once.

#include "platform/Result.h"

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gd::durable {

// A new file under a name that must stay free until it is written: whatever is there (a
// file, a folder, a link, even a dangling one), or appears meanwhile, makes it fail with
// "File exists" and is left alone. Two saves of a library image never overwrite each other.
// `mode` is the new file's permissions before the umask.
Outcome createFile(const std::string& path, std::string_view bytes, mode_t mode = 0666);
Outcome createFile(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode = 0666);

// A file replaced as a whole (an index, a settings file, a history). A symbolic link under
// the name is itself replaced by the file, never followed; a regular file's permissions carry
// over to its replacement, and a new file gets `mode` before the umask. A folder under the
// name is an error.
Outcome replaceFile(const std::string& path, std::string_view bytes, mode_t mode = 0666);
Outcome replaceFile(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode = 0666);
// The same for a file made of pieces written one after another, as if joined: a large file
// kept in memory in parts is written without a copy of the whole.
Outcome replaceFile(const std::string& path, std::span<const std::string_view> pieces, mode_t mode = 0666);

// Moves the file at `path` aside to `name` in the same folder, or to "base (2).ext",
// "base (3).ext", … when that is taken, never replacing anything; the folder is flushed.
// For a damaged file that a fresh one is about to replace. Answers the name used.
Result<std::string> setAside(const std::string& path, const std::string& name);

// Whether `name` (a file name without its folder) is one of the temporaries above: one for
// `finalName` when that is given, else one for any name.
bool isTemporaryName(std::string_view name, std::string_view finalName = {});

// Removes what a killed writer left in `folder`: the temporaries for `finalName`, or every
// temporary of ours when it is empty, and with `subfolders` also those in the folders
// directly inside it. Only names of the pattern are touched; links are removed as links and
// never followed, and sub-folders that are links are not entered. `folder` itself may be a
// link (a library root the user pointed elsewhere). Answers how many were removed.
size_t removeTemporaries(const std::string& folder, std::string_view finalName = {}, bool subfolders = false);

}  // namespace gd::durable
