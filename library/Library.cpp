#include "library/Library.h"
#include "library/LibraryInternal.h"

#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace gd {

namespace {

std::string queueLabel()
{
    return mainBundle().identifier().value_or("org.glimmerdock.Glimmerdock") + ".library";
}

Result<std::string> expandTilde(const std::string& path)
{
    if (path.empty() || path[0] != '~') return path;
    size_t slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    if (user.empty()) return paths::home() + rest;
    // getpwnam_r: root() runs on the main thread and on the library queue at once.
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir + rest;
    // Taken literally it would be a folder "~name" wherever the program was started from.
    return Outcome::failure("there is no user named " + user);
}

}  // namespace

Library& Library::shared()
{
    // Never destroyed: jobs on the queue may still run while the process exits.
    static Library* library = new Library();
    return *library;
}

Library::Library()
    : queue(queueLabel(), QoS::UserInitiated), recognitionQueue(queueLabel() + ".recognition", QoS::Utility)
{
}

Result<std::string> Library::locateRoot() const
{
    std::optional<std::string> configured = defaults().stringForKey("libraryPath");
    if (configured && !configured->empty()) {
        Result<std::string> path = expandTilde(*configured);
        if (!path) return path.status().prefixed("libraryPath " + *configured + ": ");
        while (path->size() > 1 && path->back() == '/') path->pop_back();
        return path;
    }
    return paths::pictures() + "/Glimmer Dock";
}

std::string Library::root() const
{
    Result<std::string> located = locateRoot();
    return located ? *located : defaults().stringForKey("libraryPath").value_or("");
}

std::optional<std::string> Library::rootForWriting() const
{
    Result<std::string> located = locateRoot();
    if (located) return *located;
    log("Glimmerdock: could not find the library folder: " + located.error());
    return std::nullopt;
}

std::optional<Library::Entry> Library::entry(const std::string& forFile) const
{
    const std::string libraryRoot = root();
    std::optional<std::string> rel = lib::relativePath(libraryRoot, forFile);
    if (!rel || !lib::exists(forFile)) return std::nullopt;

    Entry found{*rel, {}, {}, {}};
    std::vector<std::string> parts = lib::pieces(*rel);
    if (parts.size() == 2) found.folder = parts[0];
    const std::shared_ptr<const lib::ReadView> view = lib::readView(libraryRoot);
    if (const lib::ReadView::Item* item = view->find(*rel)) {
        found.note = item->note;
        found.tags = item->tags;
    }
    return found;
}

const std::set<std::string>& Library::imageExtensions()
{
    static const std::set<std::string> extensions{"png", "jpg", "jpeg", "heic", "gif", "webp", "tif", "tiff"};
    return extensions;
}

void Library::drainForTesting()
{
    // Saves start recognitions and recognitions start store jobs; each joins its next group
    // before it leaves the one it is in, so both empty at once only when all work is done.
    for (;;) {
        recognizing_.wait(3600);
        pendingWrites.wait(3600);
        queue.drain();
        if (recognizing_.isEmpty() && pendingWrites.isEmpty()) return;
    }
}

void Library::drainQueueForTesting() { queue.drain(); }

void Library::setRecognizerForTesting(std::function<std::string(const Image&)> recognizer)
{
    std::lock_guard lock(recognizerMutex_);
    recognizerForTesting_ = std::move(recognizer);
}

}  // namespace gd
