// After a save the note dialog is gone and the overlay may be too: a desktop notice says where
// the file went and leads back to it (open it, show it in its folder, edit its note again).
// A save that wrote nothing says so, since nothing else would tell the user. A drawing's overlay
// stays up after its save, so the page says it there too, over the drawing.

#include "app/AppDelegate.h"
#include "platform/Log.h"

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

void AppDelegate::confirmSaveInOverlay(const std::string& path, const std::string& error, int64_t showing)
{
    assert(mainQueue().isMainThread());
    // A hide, or a new showing, came first: the drawing this was about is gone from the screen.
    if (!isShown || showCount != showing) return;
    // Folder names come from the file system and need not be UTF-8; the page gets text.
    auto text = [](const std::string& s) {
        gchar* valid = g_utf8_make_valid(s.c_str(), gssize(s.size()));
        std::string out = valid;
        g_free(valid);
        return out;
    };
    Json arguments = {{"name", ""}, {"folder", ""}, {"error", text(error)}};
    if (!path.empty()) {
        arguments["name"] = text(lastComponent(path));
        arguments["folder"] = text(lastComponent(parentOf(path)));
    }
    // A page that cannot show it loses only the confirmation: the notice tells of the save too.
    webView->callAsyncJavaScript("if (window.MW && MW.saved) MW.saved(name, folder, error); return true;", arguments,
                                 [](std::optional<Json>, std::optional<std::string> failure) {
                                     if (failure) log("Glimmerdock: could not confirm the save in the overlay: " + *failure);
                                 });
}

}  // namespace gd
