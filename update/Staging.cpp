/*
 * Opens the staging folder once, checks the opened descriptor, and then reaches files relative to
 * it, so swapping the path later cannot redirect them. An open must succeed before files are
 * created or read. The object owns the folder's descriptor and closes it on reopening or
 * destruction, while created files belong to the caller.
 */
#include "update/Staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gd::updater {

std::string stagingFolder(const std::string& bundlePath) { return bundlePath + ".staging"; }

StagingFolder::~StagingFolder()
{
    if (fd_ >= 0) close(fd_);
}

bool StagingFolder::open(const std::string& bundlePath, Mode mode, std::string* error)
{
    path_ = stagingFolder(bundlePath);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    bool created = false;
    if (mode == Create) {
        // An existing entry is no error here: the open and the checks below decide whether it is
        // acceptable.
        if (mkdir(path_.c_str(), 0700) == 0) created = true;
        else if (errno != EEXIST) {
            *error = path_ + ": " + std::strerror(errno);
            return false;
        }
    }
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Which error a link gives depends on the kernel and the flags: look.
        struct stat st {};
        const bool link = lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        *error = path_ + ": " + (link ? std::string("is a link, not a private folder of ours") : std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        close(fd);
        *error = path_ + ": is not a private folder of ours";
        return false;
    }
    // A folder we have just made may have lost bits to the umask, never gained them.
    if (created && (st.st_mode & 07777) != 0700 && fchmod(fd, 0700) == 0) st.st_mode = S_IFDIR | 0700;
    // Any group or other bit refuses the folder: 0755 & 077 leaves 055, 0700 leaves 0. An existing
    // folder is refused, not repaired.
    if ((st.st_mode & 077) != 0) {
        close(fd);
        *error = path_ + ": is not a private folder of ours";
        return false;
    }
    // Stored only after every check, so a failed open leaves -1.
    fd_ = fd;
    return true;
}

int StagingFolder::createFile(const std::string& name, std::string* error) const
{
    // The result can be ignored: if the name remains, O_EXCL makes the next call fail. A link is
    // removed itself, not its target.
    unlinkat(fd_, name.c_str(), 0);
    int fd = openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) *error = path_ + "/" + name + ": " + std::strerror(errno);
    return fd;
}

bool StagingFolder::read(const std::string& name, int64_t limit, std::vector<uint8_t>& out, std::string* error) const
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the file type could be
    // checked.
    int fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == ELOOP ? "the staged archive is a link" : "the staged archive: " + std::string(std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) *error = "the staged archive is not a regular file";
    else if (st.st_uid != geteuid()) *error = "the staged archive is not ours";
    else ok = readWhole(fd, limit, out, error);
    close(fd);
    return ok;
}

bool readWhole(int fd, int64_t limit, std::vector<uint8_t>& out, std::string* error)
{
    struct stat st {};
    // Rewinds first, since a descriptor just used for writing stands at the end.
    if (fstat(fd, &st) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        *error = std::string("could not read the archive: ") + std::strerror(errno);
        return false;
    }
    if (st.st_size > limit) {
        *error = "the archive is too large";
        return false;
    }
    // After a failure further down, `out` may hold a partial file.
    out.clear();
    out.reserve(size_t(st.st_size));
    uint8_t buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string("could not read the archive: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        // A file that grows while it is read is cut at the limit, never read without end.
        if (int64_t(out.size()) + n > limit) {
            *error = "the archive is too large";
            return false;
        }
        // Appended only after the limit check: with a limit of 100000, a second full block would
        // make 131072 and is refused.
        out.insert(out.end(), buffer, buffer + n);
    }
}

}  // namespace gd::updater
