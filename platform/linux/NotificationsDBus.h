#pragma once
// gd::Notifications over the session bus: org.freedesktop.Notifications for the notices,
// org.freedesktop.FileManager1 ShowItems for the file manager, falling back to opening the
// folder with its default application. Every call is asynchronous with a time-out, so a bus
// without these services costs a log line and never a wait. Lives as long as the process:
// replies and signals that arrive late still reach it.

#include "platform/Notifications.h"

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gd {

class NotificationsDBus final : public Notifications {
public:
    NotificationsDBus() = default;
    ~NotificationsDBus() override;
    NotificationsDBus(const NotificationsDBus&) = delete;
    NotificationsDBus& operator=(const NotificationsDBus&) = delete;

    void notify(Notice notice, ActionHandler onAction) override;
    void showInFileManager(const std::string& path) override;

private:
    using BusTask = std::function<void(GDBusConnection*)>;
    // Runs `task` with the session bus, at once or once it is connected; with null when there
    // is no session bus.
    void withBus(BusTask task);

    static void onBusReady(GObject* source, GAsyncResult* result, gpointer self);
    static void onActionInvoked(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                const gchar* signal, GVariant* parameters, gpointer self);
    static void onNotificationClosed(GDBusConnection*, const gchar* sender, const gchar* path,
                                     const gchar* interface, const gchar* signal, GVariant* parameters, gpointer self);

    GDBusConnection* bus_ = nullptr;  // owns one reference once connected
    bool connecting_ = false, noBus_ = false;
    std::vector<BusTask> waiting_;
    guint actionSubscription_ = 0, closedSubscription_ = 0;
    std::map<uint32_t, ActionHandler> handlers_;  // notification id → its actions
};

}  // namespace gd
