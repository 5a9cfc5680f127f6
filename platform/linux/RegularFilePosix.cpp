#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace gd::files {

int openRegular(const std::string& path, int dirfd)
{
    // O_NONBLOCK keeps open() of a FIFO from waiting for a writer; fstat then refuses it.
    // Reads of a regular file ignore the flag.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
    int fd = openat(dirfd < 0 ? AT_FDCWD : dirfd, path.c_str(), flags);
    if (fd < 0) return -1;
    struct stat st {};
    int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int openFolder(const std::string& path, int dirfd)
{
    int fd = openat(dirfd < 0 ? AT_FDCWD : dirfd, path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) errno = ENOTDIR;
    return fd;
}

std::optional<std::string> readAll(int fd, size_t maxBytes)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The size is a hint (the file may grow while it is read), so the limit is also checked
    // on what is actually read.
    if (st.st_size < 0 || uint64_t(st.st_size) > maxBytes) return std::nullopt;
    std::string bytes;
    bytes.reserve(size_t(st.st_size));
    char buffer[1 << 16];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (bytes.size() + size_t(n) > maxBytes) return std::nullopt;
        bytes.append(buffer, size_t(n));
        at += n;
    }
    return bytes;
}

bool isSymbolicLink(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace gd::files
