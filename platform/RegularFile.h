#pragma once
// Opening files that a user, or another program, may have replaced with something else: a
// FIFO or a device named like a picture, a symbolic link out of our folders, a file sized to
// exhaust memory. Every reader of such a path goes through here.
//
//   int fd = gd::files::openRegular(path);            // -1 unless a regular file, not a link
//   auto bytes = gd::files::readAll(fd, 1 << 20);     // absent when larger or unreadable
//   close(fd);

#include <cstddef>
#include <optional>
#include <string>

namespace gd::files {

// Opens `path` for reading when it is a regular file and its last component is not a
// symbolic link (components before it may be). Never blocks: a FIFO or a device is refused
// without waiting for a writer. Relative paths start at `dirfd` when one is given. Answers the
// descriptor (close-on-exec), or -1 with errno set: ELOOP for a link, EINVAL for anything
// other than a regular file. Safe on any thread.
int openRegular(const std::string& path, int dirfd = -1);

// Opens a folder when `path` is one and its last component is not a symbolic link; -1 with
// errno set otherwise (ENOTDIR for a link to a folder as for a file). Safe on any thread.
int openFolder(const std::string& path, int dirfd = -1);

// The whole content of the file open as `fd`, read from its start; absent when it holds more
// than `maxBytes` or cannot be read. `fd` stays open. Safe on any thread.
std::optional<std::string> readAll(int fd, size_t maxBytes);

// Whether `path` (its last component, not followed) is a symbolic link.
bool isSymbolicLink(const std::string& path);

}  // namespace gd::files
