/*
 * Wraps GDBus calls so that a std::function can serve as the C callback. Each asynchronous call or
 * subscription moves its handler to the heap and passes it to GLib as user data; a reply handler
 * is deleted after its one run, a signal handler when its subscription goes. For a portal request,
 * the path is worked out first, the Response subscription is made on it, and only then is the
 * portal method called.
 */
#include "platform/linux/DBusCall.h"

#include <memory>

namespace gd::dbus {

std::string errorText(const GError* error, const char* none)
{
    return error && error->message ? error->message : none;
}

// False for a null error too, since g_error_matches accepts null, so a handler can ask without
// checking first.
bool timedOut(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT); }

void call(GDBusConnection* bus, const Object& object, const char* method, GVariant* parameters,
          const GVariantType* replyType, GDBusCallFlags flags, int timeoutMs, ReplyHandler onReply, GUnixFDList* fds)
{
    // The fd-list form with no list is the plain call; one form serves both.
    g_dbus_connection_call_with_unix_fd_list(
        bus, object.bus, object.path, object.interface, method, parameters, replyType, flags, timeoutMs, fds, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes the handler back from the raw pointer, so it is deleted at the end of this
            // callback, after its single run.
            std::unique_ptr<ReplyHandler> onReply(static_cast<ReplyHandler*>(data));
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), nullptr, result, &error);
            (*onReply)(reply, error);
            if (reply) g_variant_unref(reply);
            g_clear_error(&error);
        },
        new ReplyHandler(std::move(onReply)));
}

bool nameHasOwner(GDBusConnection* bus, const char* name, int timeoutMs)
{
    // The expected type "(b)" turns a reply of another shape into an error, so a non-null reply
    // can be unpacked without a further check. This blocks the calling thread for up to
    // `timeoutMs`.
    GVariant* reply = bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "NameHasOwner",
                                                        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                        G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, nullptr)
                          : nullptr;
    // A gboolean, not a bool: "b" makes g_variant_get write a whole int through the pointer.
    gboolean has = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
    }
    return has;
}

}  // namespace gd::dbus

namespace gd::portalrequest {

std::string path(GDBusConnection* bus, const std::string& token)
{
    // With the unique name ":1.42" and the token "t1", the path ends in "/request/1_42/t1": the
    // colon is skipped and dots, which an object path may not hold, become underscores.
    std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without ':'
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(kPath) + "/request/" + sender + "/" + token;
}

guint subscribeResponse(GDBusConnection* bus, const std::string& requestPath, ResponseHandler onResponse)
{
    // GLib frees the handler from an idle callback after the unsubscription, so a handler that
    // unsubscribes itself still runs to its end.
    return g_dbus_connection_signal_subscribe(
        bus, kBus, "org.freedesktop.portal.Request", "Response", requestPath.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            // Stays 2, with null results, when the signal's parameters have another type.
            guint32 response = 2;
            GVariant* results = nullptr;
            if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
                g_variant_get(parameters, "(u@a{sv})", &response, &results);
            (*static_cast<ResponseHandler*>(data))(response, results);
            // The "@" in the format hands out a reference of its own, which is dropped here; a
            // handler that wants to keep the results must take another.
            if (results) g_variant_unref(results);
        },
        new ResponseHandler(std::move(onResponse)), [](gpointer data) { delete static_cast<ResponseHandler*>(data); });
}

}  // namespace gd::portalrequest
