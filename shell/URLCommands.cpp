#include "app/AppDelegate.h"

#include "library/Library.h"
#include "platform/Log.h"

#include <glib.h>

#include <cassert>
#include <memory>
#include <string_view>

namespace gd {

namespace {

struct GUriDeleter {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// Percent-decodes once; absent on an escape that decodes to NUL, which no path can hold.
std::optional<std::string> percentDecoded(std::string_view text)
{
    gchar* decoded = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
    if (!decoded) return std::nullopt;
    std::string result(decoded);
    g_free(decoded);
    return result;
}

// The value of the first query item named exactly "file"; absent when there is no such item,
// it has no value, or its value is empty.
std::optional<std::string> fileArgument(GUri* uri)
{
    const char* query = g_uri_get_query(uri);  // still percent-encoded (G_URI_FLAGS_ENCODED_QUERY)
    if (!query) return std::nullopt;
    std::string_view rest(query);
    while (true) {
        size_t end = rest.find('&');
        std::string_view item = rest.substr(0, end);
        size_t eq = item.find('=');
        auto name = percentDecoded(item.substr(0, eq));
        if (name && *name == "file") {
            if (eq == std::string_view::npos) return std::nullopt;
            auto value = percentDecoded(item.substr(eq + 1));
            if (!value || value->empty()) return std::nullopt;
            return value;
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

}  // namespace

void AppDelegate::handleURL(const std::string& text)
{
    assert(mainQueue().isMainThread());
    // A URL is data: its host picks one of four fixed actions and its "file" item is only ever
    // a path handed to the library; nothing in it is run or interpreted further.
    // No URL holds a control character; GLib's parser lets them through, and one in a logged
    // text would start a forged line (a NUL would also cut the text short for C parsers).
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return;
    GError* error = nullptr;
    // Not a domain name: GLib would otherwise fold a non-ASCII host by international-domain
    // rules (width, case, dropped soft hyphens), and "ＤＲＡＷ" would run draw. Percent escapes
    // are still decoded.
    std::unique_ptr<GUri, GUriDeleter> uri(g_uri_parse(
        text.c_str(),
        GUriFlags(G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_FRAGMENT |
                  G_URI_FLAGS_NON_DNS),
        &error));
    if (!uri) {
        g_clear_error(&error);
        return;
    }
    const char* hostText = g_uri_get_host(uri.get());
    const std::string host = hostText ? hostText : "";

    if (host == "draw") {
        whenOverlayReady([](AppDelegate& app) { app.toggle(); });
    } else if (host == "capture") {
        captureWhenAsked();
    } else if (host == "edit" || host == "forget") {
        auto path = fileArgument(uri.get());
        if (!path) return;
        // As a file URL made from the path would: a relative path names a file in the
        // current folder.
        if (!g_path_is_absolute(path->c_str())) {
            gchar* cwd = g_get_current_dir();
            gchar* full = g_build_filename(cwd, path->c_str(), nullptr);
            *path = full;
            g_free(full);
            g_free(cwd);
        }
        if (host == "forget")
            Library::shared().forgetMissing(*path);  // needs no page, so it never waits for one
        else
            whenOverlayReady([path = *path](AppDelegate& app) { app.edit(path); });
    } else {
        log("Glimmerdock: unknown URL " + quotedForLog(text));
    }
}

bool AppDelegate::applicationShouldHandleReopen(bool /*hasVisibleWindows*/)
{
    assert(mainQueue().isMainThread());
    whenOverlayReady([](AppDelegate& app) { app.toggle(); });
    return false;
}

}  // namespace gd
