#include "app/AppDelegate.h"

#include "library/Library.h"
#include "platform/Log.h"
#include "platform/Paths.h"

#include <glib.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

// Replaces `path` as a whole: a temporary file beside it, flushed to disk, then renamed over
// it. On failure the old file is untouched and `error` says why.
bool writeAtomically(const std::string& path, const std::string& bytes, std::string* error)
{
    std::string tmpl = path + ".XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    auto fail = [&](int err) {
        *error = std::strerror(err);
        close(fd);
        unlink(tmpl.c_str());
        return false;
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += size_t(n);
    }
    fchmod(fd, 0644);
    if (fsync(fd) != 0) return fail(errno);
    if (close(fd) != 0) {
        *error = std::strerror(errno);
        unlink(tmpl.c_str());
        return false;
    }
    if (rename(tmpl.c_str(), path.c_str()) != 0) {
        *error = std::strerror(errno);
        unlink(tmpl.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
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
        std::string error;
        if (!images::writeHEIC(image, file, 0.8, &error)) log("Glimmerdock: could not save the still");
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
                            std::string error;
                            if (!writeAtomically(support + "/history.json", json, &error)) {
                                log("Glimmerdock: could not save history: " + error);
                                return;
                            }
                            // Whatever is in the stills folder and not named counts as stale,
                            // files and folders alike.
                            std::vector<fs::path> entries;
                            for (fs::directory_iterator it(stills, ec), end; !ec && it != end; it.increment(ec))
                                entries.push_back(it->path());
                            if (ec) return;
                            for (const auto& entry : entries) {
                                if (keep.count(entry.stem().string())) continue;
                                std::error_code ignored;
                                fs::remove_all(entry, ignored);
                            }
                        });
}

std::string AppDelegate::loadHistoryJSON() const
{
    auto text = readWholeFile(supportFolder() + "/history.json");
    if (!text) return "[]";
    if (!g_utf8_validate(text->data(), gssize(text->size()), nullptr)) return "[]";
    // Only an array is handed back; the text itself goes to the page unchanged. accept() checks
    // it without building a tree, so a large history costs no second copy.
    if (!nlohmann::json::accept(*text)) return "[]";
    size_t first = text->find_first_not_of(" \t\r\n");
    if (text->compare(0, 3, "\xEF\xBB\xBF") == 0) first = text->find_first_not_of(" \t\r\n", 3);
    if (first == std::string::npos || (*text)[first] != '[') return "[]";
    return *text;
}

}  // namespace gd
