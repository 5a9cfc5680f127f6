/*
 * Replaces a file's contents through a temporary sibling: create, write, fsync, close, then
 * rename. The rename comes last because it alone makes the new bytes visible under the real name.
 * Failures after creation unlink the temporary file before returning false.
 */
#include "platform/linux/media/ImageFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace gd::imagefiles {

namespace {

std::string errorText(const std::string& what, int code) { return what + ": " + std::strerror(code); }

std::string temporaryPath(const std::string& path)
{
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 random{std::random_device{}()};
    // The temporary file shares the target's folder because rename cannot cross file systems:
    // "a/b.png" splits into "a/" and "b.png", while a bare name leaves the folder empty, meaning
    // the current directory.
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Hidden, so that a folder view never shows the half-written file.
    return folder + "." + name + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(random() % 1000000);
}

}  // namespace

bool writeAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error)
{
    std::string temp;
    int fd = -1;
    // Only EEXIST, a name already taken, earns another try with a new name, up to eight.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = temporaryPath(path);
        // 0666 and the umask, as any other file the user saves.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        if (error) *error = errorText("could not create " + temp, errno);
        return false;
    }
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write returning 0 sets no errno, so it is reported as a full disk.
            int code = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(temp.c_str());
            if (error) *error = errorText("could not write " + temp, code);
            return false;
        }
        written += size_t(n);
    }
    // A crash right after the rename must not leave an empty file under the real name.
    int synced = ::fsync(fd);
    // Saved before close can overwrite errno; a close error counts only if fsync succeeded, so the
    // first failure is reported.
    int code = errno;
    if (::close(fd) != 0 && synced == 0) {
        synced = -1;
        code = errno;
    }
    if (synced != 0) {
        ::unlink(temp.c_str());
        if (error) *error = errorText("could not write " + temp, code);
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        if (error) *error = errorText("could not write " + path, code);
        return false;
    }
    return true;
}

}  // namespace gd::imagefiles
