#include "app/AppDelegate.h"

#include "library/Library.h"
#include "platform/DurableFile.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"

#include <glib.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace gd {

namespace fs = std::filesystem;

namespace {

// The whole of "^[0-9A-F-]{36}@[1-9]x$", without a regex engine (and without the end-of-line
// leniency some engines give "$").
bool isStillName(const std::string& name)
{
    if (name.size() != 39) return false;
    for (size_t i = 0; i < 36; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-')) return false;
    }
    return name[36] == '@' && name[37] >= '1' && name[37] <= '9' && name[38] == 'x';
}

// The history is the page's own text; a file larger than this is not one it wrote.
constexpr size_t kMaxHistoryBytes = size_t(256) << 20;

std::optional<std::string> readWholeFile(const std::string& path)
{
    // Not through a link out of the support folder, never a FIFO in the file's place.
    int fd = files::openRegular(path);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> bytes = files::readAll(fd, kMaxHistoryBytes);
    close(fd);
    return bytes;
}

// Removes the entry `name` of the folder open as `dir`, a folder with everything in it. A
// symbolic link is removed as a link: whatever it points to is never entered or touched.
void removeEntry(int dir, const char* name)
{
    if (unlinkat(dir, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    int sub = files::openFolder(name, dir);
    if (sub < 0) return;
    if (DIR* listing = fdopendir(sub)) {
        std::vector<std::string> names;
        while (dirent* e = readdir(listing))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        for (const auto& n : names) removeEntry(dirfd(listing), n.c_str());
        closedir(listing);
    } else {
        close(sub);
    }
    unlinkat(dir, name, AT_REMOVEDIR);
}

// Removes every entry of the stills folder whose name without its extension is not kept,
// files and folders alike. A stills folder that is a symbolic link points somewhere that is
// not ours: it is left alone.
void pruneStills(const std::string& stills, const std::set<std::string>& keep)
{
    int dir = files::openFolder(stills);
    if (dir < 0) {
        if (files::isSymbolicLink(stills))
            log("Glimmerdock: the stills folder is a symbolic link; nothing in it is deleted: " + stills);
        return;  // missing or unreadable: nothing is deleted
    }
    DIR* listing = fdopendir(dir);
    if (!listing) {
        close(dir);
        return;
    }
    std::vector<std::string> stale;
    errno = 0;
    while (dirent* e = readdir(listing)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (!keep.count(fs::path(e->d_name).stem().string())) stale.emplace_back(e->d_name);
    }
    // A listing cut short by an error deletes nothing, as one that could not start.
    if (errno == 0)
        for (const auto& name : stale) removeEntry(dirfd(listing), name.c_str());
    closedir(listing);
}

// Whether the page can be handed this text: UTF-8, JSON, and an array at the top.
bool isHistoryText(const std::string& text)
{
    if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return false;
    // accept() checks it without building a tree, so a large history costs no second copy.
    if (!nlohmann::json::accept(text)) return false;
    size_t first = text.find_first_not_of(" \t\r\n");
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) first = text.find_first_not_of(" \t\r\n", 3);
    return first != std::string::npos && text[first] == '[';
}

// A history file the page could not be given started the page afresh; this write would
// replace it and lose what the user drew, so it is set aside first. A file that cannot be
// set aside is not replaced either. Runs on the history queue, before every write: the
// history is small (a few sessions) and any program may have changed it since.
Outcome keepUnreadableHistory(const std::string& path)
{
    // Only a regular file with something in it is worth keeping; a folder in the way fails
    // the write, and a link is replaced as a link.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
    std::optional<std::string> text;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        text.emplace();
        char buffer[1 << 16];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) text.reset();
            if (n <= 0) break;
            text->append(buffer, size_t(n));
        }
        close(fd);
    }
    if (text && isHistoryText(*text)) return {};
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char name[64];
    std::strftime(name, sizeof name, "history.damaged-%Y%m%d-%H%M%S.json", &local);
    Result<std::string> kept = durable::setAside(path, name);
    if (!kept) return kept.status().prefixed("the unreadable history could not be set aside: ");
    log("Glimmerdock: the history could not be read and was set aside as " + *kept);
    return {};
}

}  // namespace

std::string AppDelegate::supportFolder() const { return paths::dataHome() + "/Glimmerdock"; }

std::string AppDelegate::shotsURL() const { return supportFolder() + "/stills"; }

std::optional<std::string> AppDelegate::shotURL(const std::string& name) const
{
    if (!isStillName(name)) return std::nullopt;
    return shotsURL() + "/" + name + ".heic";
}

double AppDelegate::shownScale() const
{
    if (captureOnly) return captureScale;
    // The scale is the digit before the final "x" of the name.
    if (shownShot.empty()) return 1.0;
    char c = shownShot.size() >= 2 ? shownShot[shownShot.size() - 2] : shownShot[0];
    if (c < '0' || c > '9') return 1.0;
    return double(c - '0');
}

void AppDelegate::saveSessionShot()
{
    assert(mainQueue().isMainThread());
    if (!sessionShotWanted || sessionShotSaved || !snapshot) return;
    auto file = shotURL(sessionShot);
    if (!file) return;
    // Set before the write runs: a failed write is not retried within this showing.
    sessionShotSaved = true;
    historyQueue->async(Library::shared().pendingWrites, [file = *file, folder = shotsURL(), image = snapshot] {
        std::error_code ec;
        fs::create_directories(folder, ec);  // a failure shows up as the write's failure
        // A linked stills folder is somewhere else's: nothing is written through it.
        if (files::isSymbolicLink(folder)) {
            log("Glimmerdock: could not save the still");
            return;
        }
        if (!images::writeHEIC(image, file, 0.8)) log("Glimmerdock: could not save the still");
    });
}

void AppDelegate::saveHistory(const std::string& json, const std::vector<std::string>& shots)
{
    assert(mainQueue().isMainThread());
    std::set<std::string> keep(shots.begin(), shots.end());
    keep.insert(sessionShot);  // the current session's still survives whatever the page lists
    historyQueue->async(Library::shared().pendingWrites,
                        [json, support = supportFolder(), stills = shotsURL(), keep = std::move(keep)] {
                            std::error_code ec;
                            fs::create_directories(support, ec);
                            if (ec) {
                                log("Glimmerdock: could not save history: " + ec.message());
                                return;
                            }
                            const std::string file = support + "/history.json";
                            durable::removeTemporaries(support, "history.json");
                            Outcome written = keepUnreadableHistory(file);
                            if (written) written = durable::replaceFile(file, json, 0644);
                            if (!written) {
                                log("Glimmerdock: could not save history: " + written.error());
                                return;
                            }
                            pruneStills(stills, keep);
                        });
}

std::string AppDelegate::historyForPage() const
{
    // The file may lag behind the page (its write is queued) or have failed to be written.
    if (pageHistory && isHistoryText(*pageHistory)) return *pageHistory;
    return loadHistoryJSON();
}

std::string AppDelegate::loadHistoryJSON() const
{
    auto text = readWholeFile(supportFolder() + "/history.json");
    if (!text || !isHistoryText(*text)) return "[]";
    return *text;
}

}  // namespace gd
