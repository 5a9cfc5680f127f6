#pragma once
// A Screenshot portal and a permission store of our own, for a private session bus
// (GTestDBus), and a notice that records what the user would be told.
//
// FakeShotPortal differs from xdg-desktop-portal: it answers each request at once (or never,
// or after a delay), shows no dialog, and writes the file it names only when the test asks.
// FakeStore holds one table entry and announces a change only when the test sets one.

#include "fakes/FakeDBusService.h"
#include "platform/linux/wayland/ScreenCapturePortal.h"

#include <gio/gio.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gd::test {

// What the portal answers one Screenshot request with. `write` runs just before the answer,
// so that the file is fresh (as the portal's is); `results` builds the answer's dictionary.
struct Answer {
    guint32 response = 0;
    std::function<void()> write;
    std::function<GVariant*()> results;
    int delayMs = -1;  // <0: at once; otherwise after this long
    bool never = false;
};

class FakeShotPortal : public FakeDBusService {
public:
    FakeShotPortal()
        : FakeDBusService("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                      "<node><interface name='org.freedesktop.portal.Screenshot'>"
                      "<method name='Screenshot'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
                      "<arg type='o' direction='out'/></method>"
                      "<property name='version' type='u' access='read'/>"
                      "</interface></node>",
                      &kVTable)
    {
    }

    // The answer to every request from now on.
    void answer(Answer a)
    {
        std::lock_guard lock(mutex_);
        next_ = std::move(a);
    }
    int requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // As each request asked.
    std::vector<bool> interactive() const
    {
        std::lock_guard lock(mutex_);
        return interactive_;
    }

private:
    mutable std::mutex mutex_;
    Answer next_;
    int requests_ = 0;
    std::vector<bool> interactive_;

    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                   gpointer)
    {
        return g_variant_new_uint32(2);
    }

    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeShotPortal*>(data);
        GVariant* options = g_variant_get_child_value(parameters, 1);
        gboolean interactive = TRUE;
        g_variant_lookup(options, "interactive", "b", &interactive);
        Answer answer;
        {
            std::lock_guard lock(self->mutex_);
            ++self->requests_;
            self->interactive_.push_back(interactive);
            answer = self->next_;
        }
        // The path the handle_token rule gives: /org/freedesktop/portal/desktop/request/SENDER/TOKEN.
        std::string sender = g_dbus_method_invocation_get_sender(invocation) + 1;
        for (char& c : sender)
            if (c == '.') c = '_';
        const gchar* token = "none";
        g_variant_lookup(options, "handle_token", "&s", &token);
        auto* pending = new Pending{self, std::string("/org/freedesktop/portal/desktop/request/") + sender + "/" + token,
                                    answer};
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", pending->path.c_str()));
        if (pending->answer.never) {
            delete pending;
        } else if (pending->answer.delayMs < 0) {
            respond(pending);
        } else {
            GSource* later = g_timeout_source_new(guint(pending->answer.delayMs));
            g_source_set_callback(later, [](gpointer p) -> gboolean {
                respond(static_cast<Pending*>(p));
                return G_SOURCE_REMOVE;
            }, pending, nullptr);
            g_source_attach(later, g_main_context_get_thread_default());
            g_source_unref(later);
        }
    }

    struct Pending {
        FakeShotPortal* self;
        std::string path;
        Answer answer;
    };
    static void respond(Pending* p)
    {
        if (p->answer.write) p->answer.write();
        GVariant* results = p->answer.results ? p->answer.results()
                                              : g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
        g_dbus_connection_emit_signal(p->self->bus_, nullptr, p->path.c_str(), "org.freedesktop.portal.Request",
                                      "Response", g_variant_new("(u@a{sv})", p->answer.response, results), nullptr);
        delete p;
    }

    static constexpr GDBusInterfaceVTable kVTable = {onCall, onGetProperty, nullptr, {}};
};

// The permission store's table "screenshot", entry "screenshot", for the application id "".
class FakeStore : public FakeDBusService {
public:
    explicit FakeStore(std::optional<std::string> answer)
        : FakeDBusService("org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
                      "<node><interface name='org.freedesktop.impl.portal.PermissionStore'>"
                      "<method name='Lookup'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                      "<arg type='a{sas}' direction='out'/><arg type='v' direction='out'/></method>"
                      "</interface></node>",
                      &kVTable),
          answer_(std::move(answer))
    {
    }

    // The user changes the answer in the desktop's settings.
    void set(const std::string& answer)
    {
        answer_ = answer;
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/impl/portal/PermissionStore",
                                      "org.freedesktop.impl.portal.PermissionStore", "Changed",
                                      g_variant_new("(ssbv@a{sas})", "screenshot", "screenshot", FALSE,
                                                    g_variant_new_byte(0), permissions()),
                                      nullptr);
    }

private:
    GVariant* permissions() const
    {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sas}"));
        if (answer_) {
            const gchar* values[] = {answer_->c_str(), nullptr};
            g_variant_builder_add(&b, "{s^as}", "", values);
        }
        return g_variant_builder_end(&b);
    }

    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeStore*>(data);
        if (!self->answer_) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                       "No entry for screenshot");
            return;
        }
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@a{sas}v)", self->permissions(), g_variant_new_byte(0)));
    }

    static constexpr GDBusInterfaceVTable kVTable = {onCall, nullptr, nullptr, {}};
    std::optional<std::string> answer_;
};

class RecordingNotice final : public UserNotice {
public:
    void tell(const std::string& title, const std::string& body) override { told.push_back(title + ": " + body); }
    std::vector<std::string> told;
};

}  // namespace gd::test
