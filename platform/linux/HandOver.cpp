#include "platform/linux/HandOver.h"

#include "platform/Log.h"

#include <gio/gio.h>

#include <cctype>

namespace gd {

std::vector<std::string> urlArguments(int argc, char** argv)
{
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        // RFC 3986: a scheme is a letter, then letters, digits, "+", "-" or ".", then ":".
        std::string a = argv[i];
        size_t colon = a.find(':');
        if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(a[0]))) continue;
        bool scheme = true;
        for (size_t k = 0; k < colon; ++k) {
            unsigned char c = static_cast<unsigned char>(a[k]);
            scheme &= std::isalnum(c) || c == '+' || c == '-' || c == '.';
        }
        if (scheme) out.push_back(a);
    }
    return out;
}

std::string applicationObjectPath(const std::string& identifier)
{
    std::string path = "/" + identifier;
    for (char& c : path) {
        if (c == '.') c = '/';
        else if (c == '-') c = '_';
    }
    return path;
}

HandOver handOverToRunningCopy(const std::string& identifier, const std::vector<std::string>& urls)
{
    if (identifier.empty() || urls.empty() || !g_application_id_is_valid(identifier.c_str())) return HandOver::NoCopy;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return HandOver::NoCopy;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const std::string& url : urls) g_variant_builder_add(&uris, "s", url.c_str());
    GVariantBuilder platformData;
    g_variant_builder_init(&platformData, G_VARIANT_TYPE("a{sv}"));
    // Lets the running copy's surfaces be activated on the compositor's behalf.
    if (const char* token = g_getenv("XDG_ACTIVATION_TOKEN"))
        g_variant_builder_add(&platformData, "{sv}", "activation-token", g_variant_new_string(token));
    // GTK 3 reads only this key: it keeps it as the display's startup id, and the running
    // copy's next present activates with it (xdg-activation), which is what lets a window
    // past GNOME's focus-stealing prevention. Launchers of X11 habits set DESKTOP_STARTUP_ID.
    const char* startup = g_getenv("XDG_ACTIVATION_TOKEN");
    if (!startup || !*startup) startup = g_getenv("DESKTOP_STARTUP_ID");
    if (startup && *startup)
        g_variant_builder_add(&platformData, "{sv}", "desktop-startup-id", g_variant_new_string(startup));
    // NO_AUTO_START: a bus that would start us must not; then no copy runs and we are it.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, identifier.c_str(), applicationObjectPath(identifier).c_str(), "org.freedesktop.Application", "Open",
        g_variant_new("(as@a{sv})", &uris, g_variant_builder_end(&platformData)), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
        g_variant_unref(reply);
        return HandOver::Delivered;
    }
    HandOver result = HandOver::Failed;
    gchar* remote = g_dbus_error_get_remote_error(error);
    if (remote && (g_str_equal(remote, "org.freedesktop.DBus.Error.ServiceUnknown") ||
                   g_str_equal(remote, "org.freedesktop.DBus.Error.NameHasNoOwner")))
        result = HandOver::NoCopy;
    else
        log(std::string("Glimmerdock: could not hand the URL to the running copy: ") +
            (error && error->message ? error->message : "no answer"));
    g_free(remote);
    g_clear_error(&error);
    return result;
}

}  // namespace gd
