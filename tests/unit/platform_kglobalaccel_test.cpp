// The hot keys through KDE's shortcut service against a stand-in on a private session bus
// (GTestDBus): both keys registered as actions with their defaults, the keys in force as the
// service answers them, a press arriving as the service's signal, and a service that is
// absent (the fallback takes over), fails or never answers.
//
// FakeKGlobalAccel differs from kglobalaccel: it grabs no key, keeps no configuration, and
// answers the keys in force from what the test set as the user's choice, else the default.

#include "fakes/FakeDBusService.h"
#include "fakes/LogCapture.h"
#include "fakes/PrivateSessionBus.h"
#include "platform/linux/wayland/HotKeysKGlobalAccel.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace gd {
namespace {

enum class Behaviour { Answer, Fail, Never };

class FakeKGlobalAccel : public test::FakeDBusService {
public:
    explicit FakeKGlobalAccel(Behaviour behaviour = Behaviour::Answer)
        : test::FakeDBusService("org.kde.kglobalaccel", "/kglobalaccel",
                                "<node><interface name='org.kde.KGlobalAccel'>"
                                "<method name='doRegister'><arg type='as' direction='in'/></method>"
                                "<method name='setShortcut'><arg type='as' direction='in'/><arg type='ai' direction='in'/>"
                                "<arg type='u' direction='in'/><arg type='ai' direction='out'/></method>"
                                "</interface></node>",
                                &kVTable),
          behaviour_(behaviour)
    {
    }

    // What the service was asked, one line a call: "doRegister glimmerdock/draw", "default draw 134217799".
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The user's own key for an action, as KDE's settings store it.
    void userChose(const std::string& action, int key)
    {
        std::lock_guard lock(mutex_);
        chosen_[action] = key;
    }
    // The service's signal for a press of an action's key.
    void press(const std::string& component, const std::string& action)
    {
        g_dbus_connection_emit_signal(bus_, nullptr, ("/component/" + component).c_str(), "org.kde.kglobalaccel.Component",
                                      "globalShortcutPressed",
                                      g_variant_new("(ssx)", component.c_str(), action.c_str(), gint64(0)), nullptr);
    }

private:
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeKGlobalAccel*>(data);
        if (self->behaviour_ == Behaviour::Never) {
            g_object_ref(invocation);  // never answered; released with the connection
            return;
        }
        if (self->behaviour_ == Behaviour::Fail) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.kde.kglobalaccel.NoSuchComponent", "broken");
            return;
        }
        GVariant* id = g_variant_get_child_value(parameters, 0);
        const gchar** parts = g_variant_get_strv(id, nullptr);
        const std::string component = parts[0] ? parts[0] : "", action = parts[0] && parts[1] ? parts[1] : "";
        g_free(parts);
        g_variant_unref(id);
        std::lock_guard lock(self->mutex_);
        if (g_str_equal(method, "doRegister")) {
            self->calls_.push_back("doRegister " + component + "/" + action);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        GVariant* keys = g_variant_get_child_value(parameters, 1);
        guint32 flags = 0;
        g_variant_get_child(parameters, 2, "u", &flags);
        gint32 key = 0;
        if (g_variant_n_children(keys) > 0) g_variant_get_child(keys, 0, "i", &key);
        g_variant_unref(keys);
        self->calls_.push_back(std::string(flags == 1 ? "default " : flags == 2 ? "present " : "other ") + action + " " +
                               std::to_string(key));
        auto chosen = self->chosen_.find(action);
        const gint32 inForce = chosen != self->chosen_.end() ? chosen->second : key;
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("ai"));
        if (inForce) g_variant_builder_add(&out, "i", inForce);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &out));
    }

    static constexpr GDBusInterfaceVTable kVTable = {onCall, nullptr, nullptr, {}};
    Behaviour behaviour_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, int> chosen_;
};

// Stands for the portal: records what reached it and answers "not offered".
class RecordingFallback final : public HotKeys {
public:
    void installHandler(Handler) override { ++handlers; }
    void registerHotKey(uint32_t, uint32_t, uint32_t, uint32_t id, const std::string&, Completion completion) override
    {
        ids.push_back(id);
        completion(hotkeystatus::kNotOffered, 0);
    }
    std::vector<uint32_t> ids;
    int handlers = 0;
};

class KGlobalAccelKeys : public test::PrivateSessionBusTest {
protected:

    struct Result {
        int status = 1;
        HotKeyRef ref = 0;
    };
    // ⌥G and ⌥⇧S as the controller registers them, the loop run until both are answered.
    std::map<uint32_t, Result> registerBoth(HotKeys& keys, double seconds = 5)
    {
        std::map<uint32_t, Result> results;
        keys.registerHotKey(5, 2048, 0x4D4B5752, 1, "⌥G", [&](int s, HotKeyRef r) { results[1] = {s, r}; });
        keys.registerHotKey(1, 2560, 0x4D4B5752, 2, "⌥⇧S", [&](int s, HotKeyRef r) { results[2] = {s, r}; });
        spinUntil([&] { return results.size() == 2; }, seconds);
        return results;
    }
    static void spinUntil(const std::function<bool()>& done, double seconds)
    {
        const gint64 deadline = g_get_monotonic_time() + gint64(seconds * G_USEC_PER_SEC);
        while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    }

    test::LogCapture logs;
    RecordingFallback fallback;
};

constexpr int kAltG = 0x08000000 | 'G';
constexpr int kAltShiftS = 0x08000000 | 0x02000000 | 'S';

TEST_F(KGlobalAccelKeys, Registered_ActionsWithTheirDefaultsAndAPressArrives)
{
    FakeKGlobalAccel service;
    HotKeysKGlobalAccel keys(fallback);
    std::vector<uint32_t> pressed;
    keys.installHandler([&](uint32_t signature, uint32_t id) {
        EXPECT_EQ(signature, 0x4D4B5752u);
        pressed.push_back(id);
    });
    auto results = registerBoth(keys);
    ASSERT_EQ(results.size(), 2u);
    for (uint32_t id : {1u, 2u}) {
        EXPECT_EQ(results[id].status, 0) << id;
        EXPECT_NE(results[id].ref, 0u) << id;
    }
    const std::vector<std::string> calls = service.calls();
    for (const std::string& expected : std::vector<std::string>{"doRegister glimmerdock/draw", "default draw " + std::to_string(kAltG), "present draw " + std::to_string(kAltG),
          "doRegister glimmerdock/capture", "default capture " + std::to_string(kAltShiftS),
          "present capture " + std::to_string(kAltShiftS)})
        EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
    EXPECT_TRUE(fallback.ids.empty()) << "the portal was asked although KDE's service runs";

    service.press("glimmerdock", "capture");
    service.press("someoneelse", "draw");  // another program's action of the same name
    service.press("glimmerdock", "draw");
    spinUntil([&] { return pressed.size() >= 2; }, 5);
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(pressed, (std::vector<uint32_t>{2, 1}));
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(KGlobalAccelKeys, UserRemovedTheKey_RegisteredAndSaidWhereToGiveItOne)
{
    FakeKGlobalAccel service;
    service.userChose("draw", 0);  // no key at all
    service.userChose("capture", 0x04000000 | 'P');  // Ctrl+P: still a key, nothing to say
    HotKeysKGlobalAccel keys(fallback);
    auto results = registerBoth(keys);
    EXPECT_EQ(results[1].status, 0);
    EXPECT_EQ(results[2].status, 0);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: Show or hide the drawing overlay has no key in "
                                                     "KDE's Shortcuts settings; give it one there"});
}

TEST_F(KGlobalAccelKeys, AbsentFailingOrSilent_EachWithItsOutcome)
{
    struct Case {
        const char* what;
        std::optional<Behaviour> service;  // absent: nobody owns the name
        int status;
        const char* line;
        bool fallbackAsked;
    };
    const Case cases[] = {
        {"absent: the portal's turn", std::nullopt, hotkeystatus::kNotOffered, nullptr, true},
        {"fails", Behaviour::Fail, hotkeystatus::kFailed, "Glimmerdock: KDE's shortcut service failed: ", false},
        {"never answers", Behaviour::Never, hotkeystatus::kTimedOut, "Glimmerdock: KDE's shortcut service did not answer",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        fallback.ids.clear();
        std::optional<FakeKGlobalAccel> service;
        if (c.service) service.emplace(*c.service);
        HotKeysKGlobalAccel keys(fallback, 300);
        auto results = registerBoth(keys);
        ASSERT_EQ(results.size(), 2u) << "every registration is answered";
        for (uint32_t id : {1u, 2u}) {
            EXPECT_EQ(results[id].status, c.status) << id;
            EXPECT_EQ(results[id].ref, 0u) << id;
        }
        const std::vector<uint32_t> expectedIDs = c.fallbackAsked ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{};
        EXPECT_EQ(fallback.ids, expectedIDs);
        if (c.line) {
            ASSERT_EQ(logs.lines().size(), 1u) << "one line for both keys";
            EXPECT_EQ(logs.lines()[0].rfind(c.line, 0), 0u) << logs.lines()[0];
        } else {
            EXPECT_TRUE(logs.lines().empty());
        }
    }
}

TEST(KGlobalAccelKeyCodes, QtKey_FromPositionAndModifiers)
{
    struct Case {
        uint32_t keyCode, modifiers;
        std::optional<int> key;
    };
    const Case cases[] = {
        {5, 2048, kAltG},
        {1, 2560, kAltShiftS},
        {2, 4096 | 2048, 0x04000000 | 0x08000000 | 'D'},
        {5, 256, 0x04000000 | 'G'},  // the first platform's Command: Ctrl here
        {5, 0, 'G'},
        {42, 2048, std::nullopt},    // a position we have no letter for
        {5, 2048 | 1, std::nullopt}, // a modifier bit we do not know
    };
    for (const Case& c : cases) EXPECT_EQ(kdekeys::qtKey(c.keyCode, c.modifiers), c.key) << c.keyCode << " " << c.modifiers;
}

}  // namespace
}  // namespace gd
