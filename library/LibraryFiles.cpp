/*
 * Checks paths against a library root and does the file system work on what lies below it:
 * opening, moving, clearing temporaries and finding unused names. Path text is split by one shared
 * routine, and both the textual check and the resolving one accept at most two levels, with no
 * name starting with a dot. Opening by name goes further: it resolves links first, compares the
 * result with the resolved root, then walks down by descriptor. Failures come back as an Outcome,
 * an empty optional, or -1 with errno set.
 */
#include "library/LibraryInternal.h"

#include "platform/DurableFile.h"
#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace gd::lib {

namespace fs = std::filesystem;

// ---- relative paths

std::vector<std::string> pieces(const std::string& path)
{
    // Empty pieces are dropped, so "a//b/" yields "a" and "b". The last piece sets start to size +
    // 1, which ends the loop.
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

bool isRelativePath(const std::string& rel)
{
    if (rel.empty() || rel.front() == '/' || rel.back() == '/' || rel.find('\0') != std::string::npos) return false;
    std::vector<std::string> parts = pieces(rel);
    if (parts.empty() || parts.size() > 2) return false;
    // For "a//b" the pieces add up to 1 + 1 + 1 = 3 while the text has 4 characters, so the
    // doubled slash shows.
    if (parts.size() == 2 && rel.size() != parts[0].size() + 1 + parts[1].size()) return false;  // "a//b"
    for (const auto& p : parts)
        if (p[0] == '.') return false;
    return true;
}

namespace {
// Works for a path whose tail does not exist yet; if resolving fails, the purely textual normal
// form stands in.
fs::path resolved(const std::string& path)
{
    std::error_code ec;
    fs::path p = fs::path(path).lexically_normal();
    fs::path real = fs::weakly_canonical(p, ec);
    return ec ? p : real;
}
}  // namespace

std::optional<std::string> relativePath(const std::string& root, const std::string& filePath)
{
    if (root.empty() || filePath.empty()) return std::nullopt;
    std::string rootPath = resolved(root).string();
    while (rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();
    // The closing slash keeps a root "/lib" from matching "/library/a".
    rootPath += "/";
    std::string file = resolved(filePath).string();
    if (file.compare(0, rootPath.size(), rootPath) != 0) return std::nullopt;
    std::vector<std::string> parts = pieces(file.substr(rootPath.size()));
    if (parts.empty() || parts.size() > 2) return std::nullopt;
    for (const auto& p : parts)
        if (p[0] == '.') return std::nullopt;
    return parts.size() == 1 ? parts[0] : parts[0] + "/" + parts[1];
}

// The caller owns the returned descriptor. EXDEV means the name resolves outside the root, which
// the index reader tells apart from a file that is absent (ENOENT).
int openInside(const std::string& root, const std::string& below)
{
    std::error_code ec;
    const fs::path realRoot = fs::canonical(root, ec);
    if (ec) {
        errno = ec.value();
        return -1;
    }
    const fs::path real = fs::canonical(fs::path(root) / below, ec);
    if (ec) {
        errno = ec.value();
        return -1;
    }
    std::string rootPath = realRoot.string();
    if (rootPath.back() != '/') rootPath += "/";
    const std::string file = real.string();
    if (file.compare(0, rootPath.size(), rootPath) != 0) {
        errno = EXDEV;
        return -1;
    }
    const std::vector<std::string> parts = pieces(file.substr(rootPath.size()));
    // Reached when the root is "/" and the name resolves to "/" itself.
    if (parts.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Each folder is opened relative to the one before, and only the newest descriptor stays open.
    // close may change errno, so the reason for a failed open is saved around it.
    int dir = open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; i + 1 < parts.size() && dir >= 0; ++i) {
        int next = files::openFolder(parts[i], dir);
        int err = errno;
        close(dir);
        errno = err;
        dir = next;
    }
    if (dir < 0) return -1;
    int fd = files::openRegular(parts.back(), dir);
    int err = errno;
    close(dir);
    errno = err;
    return fd;
}

// ---- files

bool occupied(const std::string& path)
{
    // lstat looks at the name itself, so a dangling link counts as occupied, whereas exists
    // follows the link and reports false.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

Outcome createFolders(const std::string& path)
{
    std::error_code ec, statError;
    fs::create_directories(path, ec);
    // The end state decides: a folder that is there counts as success whatever create_directories
    // reported.
    if (fs::is_directory(path, statError)) return {};
    if (ec) return Outcome::failure(ec.message());
    return statError ? Outcome::failure(statError.message()) : Outcome::fromErrno(ENOTDIR);
}

Outcome moveFile(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {  // a file system without RENAME_NOREPLACE
        if (occupied(to)) return Outcome::fromErrno(EEXIST);
        if (rename(from.c_str(), to.c_str()) == 0) return {};
        return Outcome::fromErrno(errno);
    }
    if (err != EXDEV) return Outcome::fromErrno(err);
    // Another file system (a folder that is a mount point): copy, then remove the original;
    // when the original cannot be removed the copy goes, so the file is in one place only.
    std::error_code ec;
    if (!fs::copy_file(from, to, fs::copy_options::none, ec))
        return ec ? Outcome::failure(ec.message()) : Outcome::fromErrno(EEXIST);
    if (!fs::remove(from, ec)) {
        Outcome why = ec ? Outcome::failure(ec.message()) : Outcome::fromErrno(ENOENT);
        fs::remove(to, ec);
        return why;
    }
    return {};
}

namespace {
// The temporaries of the index writer before the durable writer: mkstemp's six characters.
bool isOldIndexTemporary(std::string_view name)
{
    const std::string_view prefix = kIndexName;
    // The 7 is the dot plus six characters.
    if (name.size() != prefix.size() + 7 || name.substr(0, prefix.size()) != prefix || name[prefix.size()] != '.')
        return false;
    // The cast matters because isalnum is undefined for negative char values.
    for (char c : name.substr(prefix.size() + 1))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}
}  // namespace

void removeLeftovers(const std::string& root)
{
    durable::removeTemporaries(root, {}, /*subfolders=*/true);
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // unlink removes a link as a link and refuses a folder.
        if (isOldIndexTemporary(it->path().filename().string())) unlink(it->path().c_str());
    }
}

std::string freeName(const std::string& dir, const std::string& name)
{
    // Only the last dot splits the name: "a.tar.gz" becomes "a.tar (2).gz", then "a.tar (3).gz".
    // The result is a full path and nothing reserves it.
    size_t dot = name.rfind('.');
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    std::string candidate = dir + "/" + name;
    for (long n = 2; occupied(candidate); ++n)
        candidate = dir + "/" + base + " (" + std::to_string(n) + ")" + (ext.empty() ? "" : "." + ext);
    return candidate;
}

std::string formatLocalTime(double seconds, const char* format)
{
    // localtime_r need not read the time zone itself, so tzset runs once, on the first call.
    static const bool zoneRead = (tzset(), true);
    (void)zoneRead;
    // floor keeps times before 1970 in the right second: -0.5 becomes -1, where a bare cast gives
    // 0.
    std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm local {};
    localtime_r(&t, &local);
    char text[128];
    // Text that does not fit in 128 bytes with its terminator gives 0, hence an empty string.
    size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

// Rounding leaves a whole number, which the index writer can print without a fraction: 1.5 becomes
// 1500.
double millisecondsSince1970(double seconds) { return std::round(seconds * 1000.0); }

}  // namespace gd::lib
