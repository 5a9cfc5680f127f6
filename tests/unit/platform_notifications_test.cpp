// Notices against a stand-in notification service on a private session bus: what the service
// receives, including names that are not UTF-8 (a library folder may be called anything the
// file system allows), which D-Bus cannot carry as they are.
//
// FakeNotificationService differs from a notification daemon: it shows nothing, records each
// Notify call and answers it with the next id.

#include "fakes/FakeDBusService.h"
#include "fakes/PrivateSessionBus.h"
#include "platform/linux/NotificationsDBus.h"
#include "platform/linux/wayland/ScreenCapturePortal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace gd {
namespace {

struct Received {
    std::string summary, body;
    std::vector<std::string> actions;
};

class FakeNotificationService : public test::FakeDBusService {
public:
    FakeNotificationService()
        : test::FakeDBusService("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                "<node><interface name='org.freedesktop.Notifications'>"
                                "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
                                "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
                                "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
                                "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
                                "<arg type='u' direction='out'/></method>"
                                "</interface></node>",
                                &kVTable)
    {
    }
    std::vector<Received> received() const
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeNotificationService*>(data);
        const gchar *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, &actions,
                      nullptr, nullptr);
        Received r{summary, body, {}};
        const gchar* a = nullptr;
        while (g_variant_iter_next(actions, "&s", &a)) r.actions.emplace_back(a);
        g_variant_iter_free(actions);
        guint32 id = 0;
        {
            std::lock_guard lock(self->mutex_);
            self->received_.push_back(std::move(r));
            id = guint32(self->received_.size());
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    static constexpr GDBusInterfaceVTable kVTable = {onCall, nullptr, nullptr, {}};
    mutable std::mutex mutex_;
    std::vector<Received> received_;
};

class NotificationsTest : public test::PrivateSessionBusTest {
protected:
    // Spins the main context (where the notices' bus calls complete) until `count` arrived.
    std::vector<Received> waitFor(const FakeNotificationService& service, size_t count)
    {
        const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
        while (service.received().size() < count && g_get_monotonic_time() < deadline) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            g_usleep(2000);
        }
        return service.received();
    }
};

TEST_F(NotificationsTest, Notify_TextReachesTheServiceAsValidUTF8)
{
    FakeNotificationService service;
    {
        NotificationsDBus notifications;
        struct Case {
            Notifications::Notice notice;
            Received expected;
        };
        const std::vector<Case> cases = {
            {{"Saved a.png in Work", "Zürich", {{"open", "Open"}}}, {"Saved a.png in Work", "Zürich", {"open", "Open"}}},
            // Latin-1 "Büro" and a lone continuation byte: each bad byte is one U+FFFD.
            {{"Saved a.png in B\xfcro", "x\x80y", {{"show", "Show in B\xfcro"}}},
             {"Saved a.png in B\uFFFDro", "x\uFFFDy", {"show", "Show in B\uFFFDro"}}},
        };
        for (const Case& c : cases) notifications.notify(c.notice, nullptr);
        const std::vector<Received> got = waitFor(service, cases.size());
        ASSERT_EQ(got.size(), cases.size()) << "a notice was dropped on its way to the service";
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(got[i].summary, cases[i].expected.summary) << "case " << i;
            EXPECT_EQ(got[i].body, cases[i].expected.body) << "case " << i;
            EXPECT_EQ(got[i].actions, cases[i].expected.actions) << "case " << i;
        }
    }
}

// The screenshot client's notices are the program's notices: a bus without the portal is told
// to the notification service with the client's title and text, and no action to pick.
TEST_F(NotificationsTest, ScreenshotNotice_ReachesTheServiceThroughTheNotificationClient)
{
    FakeNotificationService service;
    {
        NotificationsDBus notifications;
        UserNoticeNotifications notice(notifications);
        ScreenCapturePortal capture({.notice = &notice});
        ASSERT_FALSE(capture.isSupported()) << "the private bus has no screenshot portal";
        const std::vector<Received> got = waitFor(service, 1);
        ASSERT_EQ(got.size(), 1u) << "the notice never reached the service";
        EXPECT_EQ(got[0].summary, "Glimmerdock cannot take screenshots");
        EXPECT_EQ(got[0].body, "This desktop offers no way for other programs to capture the screen (no screenshot portal).");
        EXPECT_TRUE(got[0].actions.empty());
    }
}

}  // namespace
}  // namespace gd
