#pragma once
// A stand-in D-Bus service for tests on a private session bus (GTestDBus sets
// DBUS_SESSION_BUS_ADDRESS): one object under a well-known name, served on a connection and a
// thread of its own, so that code under test may call it synchronously, as it would call
// another process. A subclass passes its introspection XML and vtable; handlers run on the
// service's thread.

#include <gio/gio.h>

#include <future>
#include <thread>

namespace gd::test {

// One service object under a well-known name, on a connection and a thread of its own: the
// capture asks some things synchronously, as it would ask another process.
class FakeDBusService {
protected:
    FakeDBusService(const char* name, const char* path, const char* xml, const GDBusInterfaceVTable* vtable)
    {
        std::promise<void> ready;
        thread_ = std::thread([&] {
            context_ = g_main_context_new();
            g_main_context_push_thread_default(context_);
            bus_ = g_dbus_connection_new_for_address_sync(
                g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
            const guint object =
                g_dbus_connection_register_object(bus_, path, node->interfaces[0], vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "RequestName",
                                                          g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
                                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
            loop_ = g_main_loop_new(context_, FALSE);
            ready.set_value();
            g_main_loop_run(loop_);
            g_dbus_connection_unregister_object(bus_, object);
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
            g_main_loop_unref(loop_);
            g_main_context_pop_thread_default(context_);
            g_main_context_unref(context_);
        });
        ready.get_future().wait();
    }
    ~FakeDBusService()
    {
        g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
    }
    GDBusConnection* bus_ = nullptr;

private:
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
};

}  // namespace gd::test
