#include "platform/linux/NotificationsDBus.h"

#include "platform/Log.h"
#include "platform/linux/DBusCall.h"

namespace gd {

namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr dbus::Object kFileManager{"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1"};
// Long enough for a notification daemon that the bus starts on demand, short enough that a
// hung one is given up on while the user still remembers the save.
constexpr int kCallTimeoutMs = 5000;

// The error's text, for a log line; frees the error.
std::string takeErrorText(GError* error)
{
    std::string text = dbus::errorText(error, "unknown error");
    g_clear_error(&error);
    return text;
}

void openFolderOf(const std::string& path)
{
    gchar* folder = g_path_get_dirname(path.c_str());
    gchar* uri = g_filename_to_uri(folder, nullptr, nullptr);
    GError* error = nullptr;
    if (!uri || !g_app_info_launch_default_for_uri(uri, nullptr, &error))
        log(std::string("Glimmerdock: could not open ") + folder + ": " + takeErrorText(error));
    g_free(uri);
    g_free(folder);
}

// D-Bus strings must be UTF-8, and file and folder names need not be: GLib refuses the whole
// call for one bad byte, so the text is mended instead (U+FFFD for what cannot be read).
std::string validText(const std::string& s)
{
    if (g_utf8_validate(s.data(), gssize(s.size()), nullptr)) return s;
    gchar* valid = g_utf8_make_valid(s.data(), gssize(s.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

}  // namespace

NotificationsDBus::~NotificationsDBus()
{
    if (!bus_) return;
    g_dbus_connection_signal_unsubscribe(bus_, actionSubscription_);
    g_dbus_connection_signal_unsubscribe(bus_, closedSubscription_);
    g_object_unref(bus_);
}

void NotificationsDBus::withBus(BusTask task)
{
    if (bus_ || noBus_) {
        task(bus_);
        return;
    }
    waiting_.push_back(std::move(task));
    if (connecting_) return;
    connecting_ = true;
    // Asynchronous: without a session bus address GLib may try to start one, which must not
    // hold up the main thread.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, onBusReady, this);
}

void NotificationsDBus::onBusReady(GObject*, GAsyncResult* result, gpointer data)
{
    auto* self = static_cast<NotificationsDBus*>(data);
    GError* error = nullptr;
    self->bus_ = g_bus_get_finish(result, &error);
    self->connecting_ = false;
    if (!self->bus_) {
        self->noBus_ = true;
        log("Glimmerdock: no session bus for notifications: " + takeErrorText(error));
    } else {
        self->actionSubscription_ = g_dbus_connection_signal_subscribe(
            self->bus_, kNotifications, kNotifications, "ActionInvoked", kNotificationsPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, onActionInvoked, self, nullptr);
        self->closedSubscription_ = g_dbus_connection_signal_subscribe(
            self->bus_, kNotifications, kNotifications, "NotificationClosed", kNotificationsPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, onNotificationClosed, self, nullptr);
    }
    std::vector<BusTask> tasks = std::move(self->waiting_);
    self->waiting_.clear();
    for (auto& task : tasks) task(self->bus_);
}

void NotificationsDBus::notify(Notice notice, ActionHandler onAction)
{
    withBus([this, notice = std::move(notice), onAction = std::move(onAction)](GDBusConnection* bus) mutable {
        if (!bus) return;  // already logged when the bus could not be reached
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        for (const Action& a : notice.actions) {
            g_variant_builder_add(&actions, "s", validText(a.id).c_str());
            g_variant_builder_add(&actions, "s", validText(a.label).c_str());
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("glimmerdock"));
        GVariant* parameters = g_variant_new("(susssasa{sv}i)", "Glimmerdock", 0u, "", validText(notice.summary).c_str(),
                                             validText(notice.body).c_str(), &actions, &hints, -1);

        dbus::call(bus, {kNotifications, kNotificationsPath, kNotifications}, "Notify", parameters,
                   G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                   [this, onAction = std::move(onAction)](GVariant* reply, const GError* error) mutable {
                       if (!reply) {
                           log("Glimmerdock: could not show a notification: " + dbus::errorText(error, "unknown error"));
                           return;
                       }
                       guint32 id = 0;
                       g_variant_get(reply, "(u)", &id);
                       if (onAction) handlers_[id] = std::move(onAction);
                   });
    });
}

void NotificationsDBus::onActionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                        GVariant* parameters, gpointer data)
{
    auto* self = static_cast<NotificationsDBus*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    auto it = self->handlers_.find(id);
    if (it == self->handlers_.end()) return;
    // At most once: a second click on a notice that stays is not a second edit.
    ActionHandler handler = std::move(it->second);
    self->handlers_.erase(it);
    handler(action);
}

void NotificationsDBus::onNotificationClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                             const gchar*, GVariant* parameters, gpointer data)
{
    auto* self = static_cast<NotificationsDBus*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    self->handlers_.erase(id);
}

void NotificationsDBus::showInFileManager(const std::string& path)
{
    withBus([path](GDBusConnection* bus) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (!bus || !uri) {
            g_free(uri);
            openFolderOf(path);
            return;
        }
        const gchar* uris[] = {uri, nullptr};
        GVariant* parameters = g_variant_new("(^ass)", uris, "");
        g_free(uri);
        dbus::call(bus, kFileManager, "ShowItems", parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                   [path](GVariant* reply, const GError*) {
                       // Most light desktops have no FileManager1; their file manager opens the folder.
                       if (!reply) openFolderOf(path);
                   });
    });
}

}  // namespace gd
