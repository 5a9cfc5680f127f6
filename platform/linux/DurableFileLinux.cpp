#include "platform/DurableFile.h"

#include "platform/Dispatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

namespace gd::durable {

namespace {

constexpr std::string_view kMarker = ".tmp-";
constexpr size_t kRandomLength = 6;
constexpr size_t kNameMax = 255;  // NAME_MAX of every Linux file system we write to
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Written stretches of this size are handed to the disk at once rather than at the flush.
constexpr size_t kStretch = size_t(8) << 20;
// A replaced file this large takes a while to free (below).
constexpr off_t kLargeFile = off_t(4) << 20;

// The part of `finalName` that its temporary carries: all of it, or as much as leaves room
// for the dot, the marker and the random part in one file name, cut before a UTF-8
// continuation byte.
std::string_view stemOf(std::string_view finalName)
{
    const size_t room = kNameMax - 1 - kMarker.size() - kRandomLength;
    if (finalName.size() <= room) return finalName;
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(finalName[cut]) & 0xC0) == 0x80) --cut;
    return finalName.substr(0, cut);
}

std::string randomPart()
{
    unsigned char bytes[kRandomLength];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    // Without the kernel's randomness (never expected) the clock and the pid still differ
    // between attempts; O_EXCL keeps a clash harmless either way.
    unsigned long mix = (unsigned long)getpid() * 2654435761u ^ (unsigned long)clock();
    std::string out;
    for (size_t i = 0; i < kRandomLength; ++i) {
        unsigned value = i < got ? bytes[i] : unsigned(mix >> (i * 5));
        out += kAlphabet[value % kAlphabet.size()];
    }
    return out;
}

struct Place {
    std::string folder;  // never empty: "." for a bare name
    std::string name;
};

Place split(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Once the rename is done the new name must survive a power cut too; an error here cannot
// undo the rename and is not one worth reporting.
void syncFolder(const std::string& folder)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Moves `from` to `to` only while `to` is free, in one step where the file system allows.
int renameNoReplace(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // A file system without RENAME_NOREPLACE: a hard link also refuses a name that is taken,
    // in one step, and then the temporary name goes.
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return 0;
    }
    err = errno;
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP) return err;
    // Neither (FAT, some network shares): check, then rename. Only another program creating
    // the same name between the two calls could be replaced.
    struct stat st {};
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    if (rename(from.c_str(), to.c_str()) == 0) return 0;
    return errno;
}

// Writes the pieces one after another, a stretch at a time. Each stretch's writeback starts
// as soon as it is written, so that the disk works while the rest is copied in and the
// flush finds little left: on a 118 MB file the copy and the flush then overlap instead of
// adding up. Answers 0 or the error.
int writePieces(int fd, std::span<const std::string_view> pieces)
{
    constexpr int kMaxVectors = IOV_MAX < 1024 ? IOV_MAX : 1024;
    iovec vectors[kMaxVectors];
    size_t piece = 0, into = 0;  // the next byte to write: pieces[piece][into]
    off_t written = 0, handedOn = 0;
    for (;;) {
        while (piece < pieces.size() && into == pieces[piece].size()) {
            ++piece;
            into = 0;
        }
        if (piece == pieces.size()) return 0;
        int count = 0;
        size_t batch = 0;
        for (size_t p = piece, from = into; p < pieces.size() && count < kMaxVectors && batch < kStretch; ++p, from = 0) {
            const size_t length = std::min(pieces[p].size() - from, kStretch - batch);
            if (length == 0) continue;
            vectors[count++] = iovec{const_cast<char*>(pieces[p].data() + from), length};
            batch += length;
        }
        const ssize_t n = ::writev(fd, vectors, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        for (size_t left = size_t(n); left > 0;) {
            const size_t step = std::min(left, pieces[piece].size() - into);
            left -= step;
            into += step;
            if (into == pieces[piece].size()) {
                ++piece;
                into = 0;
            }
        }
        written += n;
        if (written - handedOn >= off_t(kStretch)) {
            // Only a start: errors, and the waiting, belong to the fsync.
            sync_file_range(fd, handedOn, written - handedOn, SYNC_FILE_RANGE_WRITE);
            handedOn = written;
        }
    }
}

// The replaced file is freed when its last name and descriptor go, and freeing a large one
// takes the file system tens of milliseconds per hundred megabytes, inside the rename that
// drops its name. A path descriptor (which opens nothing: no device, no FIFO) taken before
// the rename keeps it until a background thread lets go of it.
class Previous {
public:
    explicit Previous(const std::string& path, const struct stat& st)
    {
        if (S_ISREG(st.st_mode) && st.st_size >= kLargeFile) fd_ = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    ~Previous()
    {
        if (fd_ < 0) return;
        const int fd = fd_;
        globalQueue(QoS::Default, [fd] { close(fd); });
    }
    Previous(const Previous&) = delete;
    Previous& operator=(const Previous&) = delete;

private:
    int fd_ = -1;
};

enum class Replace { never, whole };

Outcome write(const std::string& path, std::span<const std::string_view> pieces, mode_t mode, Replace how)
{
    const Place place = split(path);
    if (place.name.empty() || place.name == "." || place.name == "..") return Outcome::fromErrno(EISDIR);

    std::string temp;
    int fd = -1;
    // O_EXCL and O_NOFOLLOW: a file or link that another program put under the temporary's
    // name is never written through; a clash just draws another name.
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = join(place.folder, "." + std::string(stemOf(place.name)) + std::string(kMarker) + randomPart());
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return Outcome::fromErrno(errno);

    auto fail = [&](int err) {
        if (fd >= 0) close(fd);
        unlink(temp.c_str());
        return Outcome::fromErrno(err);
    };

    std::optional<Previous> previous;
    if (how == Replace::whole) {
        struct stat old {};
        if (lstat(path.c_str(), &old) == 0) {
            if (S_ISDIR(old.st_mode)) return fail(EISDIR);
            if (S_ISREG(old.st_mode)) fchmod(fd, old.st_mode & 07777);
            previous.emplace(path, old);
        }
    }

    if (int err = writePieces(fd, pieces); err != 0) return fail(err);
    // On disk before the rename makes it the file: otherwise a power cut could leave an
    // empty file under the real name.
    if (fsync(fd) != 0) return fail(errno);
    int closed = close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);

    int err = 0;
    if (how == Replace::never) {
        err = renameNoReplace(temp, path);
    } else if (rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) return fail(err);
    syncFolder(place.folder);
    return {};
}

std::string_view asText(const std::vector<uint8_t>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Outcome write(const std::string& path, std::string_view bytes, mode_t mode, Replace how)
{
    return write(path, std::span<const std::string_view>(&bytes, 1), mode, how);
}

size_t removeIn(int dirFd, std::string_view finalName, bool subfolders)
{
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return 0;
    }
    size_t removed = 0;
    std::vector<std::string> folders;
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The name first: a library root of thousands of images is listed on every index
        // write, and only our temporaries and (on request) folders need a closer look.
        const bool temporary = isTemporaryName(name, finalName);
        const bool folder = subfolders && name[0] != '.' && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN);
        if (!temporary && !folder) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (folder) folders.emplace_back(name);
            continue;
        }
        if (temporary && unlinkat(dirfd(dir), entry->d_name, 0) == 0) ++removed;
    }
    for (const auto& folder : folders) {
        int fd = openat(dirfd(dir), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) removed += removeIn(fd, finalName, false);
    }
    closedir(dir);
    return removed;
}

}  // namespace

Outcome createFile(const std::string& path, std::string_view bytes, mode_t mode)
{
    return write(path, bytes, mode, Replace::never);
}

Outcome createFile(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode)
{
    return write(path, asText(bytes), mode, Replace::never);
}

Outcome replaceFile(const std::string& path, std::string_view bytes, mode_t mode)
{
    return write(path, bytes, mode, Replace::whole);
}

Outcome replaceFile(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode)
{
    return write(path, asText(bytes), mode, Replace::whole);
}

Outcome replaceFile(const std::string& path, std::span<const std::string_view> pieces, mode_t mode)
{
    return write(path, pieces, mode, Replace::whole);
}

Result<std::string> setAside(const std::string& path, const std::string& name)
{
    const Place place = split(path);
    size_t dot = name.rfind('.');
    const std::string base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    std::string candidate = name;
    for (int n = 2; n < 1000; ++n) {
        int err = renameNoReplace(path, join(place.folder, candidate));
        if (err == 0) {
            syncFolder(place.folder);
            return candidate;
        }
        if (err != EEXIST) return Outcome::fromErrno(err);
        candidate = base + " (" + std::to_string(n) + ")" + ext;
    }
    return Outcome::fromErrno(EEXIST);
}

bool isTemporaryName(std::string_view name, std::string_view finalName)
{
    const size_t tail = kMarker.size() + kRandomLength;
    if (name.size() < 2 + tail || name[0] != '.') return false;
    std::string_view random = name.substr(name.size() - kRandomLength);
    for (char c : random)
        if (kAlphabet.find(c) == std::string_view::npos) return false;
    if (name.substr(name.size() - tail, kMarker.size()) != kMarker) return false;
    std::string_view stem = name.substr(1, name.size() - 1 - tail);
    return finalName.empty() ? !stem.empty() : stem == stemOf(finalName);
}

size_t removeTemporaries(const std::string& folder, std::string_view finalName, bool subfolders)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    return removeIn(fd, finalName, subfolders);
}

}  // namespace gd::durable
