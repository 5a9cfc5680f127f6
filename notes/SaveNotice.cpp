// After a save the note dialog is gone and the overlay may be too: a desktop notice says where
// the file went and leads back to it (open it, show it in its folder, edit its note again).
// A save that wrote nothing says so, since nothing else would tell the user.

#include "app/AppDelegate.h"

#include <glib.h>

#include <cassert>

namespace gd {

namespace {

std::string lastComponent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void AppDelegate::announceSave(const std::string& kind, const std::string& path, const std::string& error)
{
    assert(mainQueue().isMainThread());
    Notifications* notifications = platform.notifications;
    if (!notifications) return;
    const std::string what = kind == "drawing" ? "drawing" : "screenshot";

    if (path.empty()) {
        notifications->notify({"Could not save the " + what, error, {}}, nullptr);
        return;
    }

    const std::string folder = parentOf(path);
    Notifications::Notice notice{
        "Saved " + lastComponent(path) + " in " + lastComponent(folder),
        folder,
        {{"default", "Open"}, {"open", "Open"}, {"show", "Show in Folder"}, {"edit", "Edit Note"}},
    };
    notifications->notify(std::move(notice), [weak = weakSelf(), path](const std::string& action) {
        auto self = weak.lock();
        if (!self) return;
        if (action == "default" || action == "open") {
            gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            if (uri) self->platform.desktop.openURL(uri);
            g_free(uri);
        } else if (action == "show") {
            self->platform.notifications->showInFileManager(path);
        } else if (action == "edit") {
            // As glimmerdock://edit?file= does: the page must be up before it can hold the file.
            self->whenOverlayReady([path](AppDelegate& app) { app.edit(path); });
        }
    });
}

}  // namespace gd
