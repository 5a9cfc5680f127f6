// The Wayland hot keys against a shortcut portal of our own on a private session bus
// (GTestDBus): a portal that grants, one that refuses, one that never answers, none at all,
// and a press of a bound shortcut.
//
// FakePortal differs from xdg-desktop-portal: it answers every request at once, with no
// dialog, and checks nothing of what it is sent beyond the shortcuts' ids.

#include "fakes/LogCapture.h"
#include "fakes/PrivateSessionBus.h"
#include "platform/linux/wayland/HotKeysPortal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace gd {
namespace {

// KeepNone: an answer that binds nothing, as KDE Plasma 5.27's portal gives a program outside a
// sandbox (it has no application id to file the shortcuts under).
enum class Answer { Grant, Refuse, KeepNone, Never };

// Plays the portal's side of the two-step exchange that HotKeysPortal goes through: CreateSession,
// then BindShortcuts, each answered first with a request path and then with a Response signal on
// that path. The Answer given at construction decides how far the exchange gets. The tests
// register two keys, turn the main loop until both callbacks have run, and compare statuses, log
// lines and what the fake was sent. The fake has to exist before HotKeysPortal is used, because
// its constructor returns only once the portal's name is owned.
class FakePortal {
public:
    explicit FakePortal(Answer answer) : answer_(answer)
    {
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        EXPECT_NE(bus_, nullptr) << (error ? error->message : "");
        // Lists only methods and a property. The Activated signal is sent straight through the
        // connection, which does not check it against this description.
        static const char* kXml =
            "<node><interface name='org.freedesktop.portal.GlobalShortcuts'>"
            "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
            "<method name='BindShortcuts'><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
            "<property name='version' type='u' access='read'/>"
            "</interface></node>";
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable kVTable = {onCall, onGetProperty, nullptr, {}};
        // The object is registered before the name is requested, so a client that sees the name
        // owned also finds the object behind it.
        object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                                    &kVTable, this, nullptr, nullptr);
        // The registration keeps its own reference to the interface description, so the node can
        // be released here.
        g_dbus_node_info_unref(node);
        owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              nullptr, nullptr, nullptr, nullptr);
        // Owned once the bus has answered.
        while (!owned()) g_main_context_iteration(nullptr, TRUE);
    }
    ~FakePortal()
    {
        // Undoes the constructor in reverse: the name goes first, so new callers no longer find a
        // portal whose object is about to disappear.
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, object_);
        g_object_unref(bus_);
    }

    // A press of `shortcut` as the desktop reports it.
    void activate(const std::string& shortcut)
    {
        // A null destination makes this a broadcast. It carries the same session path that
        // CreateSession handed out, so a listener that filters by session still accepts it.
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                      g_variant_new("(ost@a{sv})", kSession, shortcut.c_str(), guint64(0),
                                                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                      nullptr);
    }

    // Filled by BindShortcuts in the order received and not cleared between calls, so a second
    // request would show up as extra entries.
    std::vector<std::string> boundIDs;
    // Runs parallel to boundIDs, with an empty string for a shortcut sent without a preferred
    // trigger.
    std::vector<std::string> triggers;

private:
    static constexpr const char* kSession = "/org/freedesktop/portal/desktop/session/test/s1";

    bool owned() const
    {
        // Asks the bus itself instead of waiting for a callback. A failed call gives no reply and
        // counts as not owned, so the constructor keeps waiting.
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        gboolean has = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
        }
        return has;
    }

    // The Request path the caller expects for its handle_token.
    static std::string requestPath(GDBusMethodInvocation* invocation, GVariant* options)
    {
        // Drops the leading colon of the unique name and turns its dots into underscores, as the
        // portal's path rule asks: ":1.42" becomes "1_42", giving .../request/1_42/ followed by
        // the token. The client has to work out the same path, or it misses the Response.
        std::string sender = g_dbus_method_invocation_get_sender(invocation) + 1;
        for (char& c : sender)
            if (c == '.') c = '_';
        const gchar* token = "none";
        // The token is only borrowed from options, so the path is built as a string of its own
        // before the caller releases them.
        g_variant_lookup(options, "handle_token", "&s", &token);
        return std::string("/org/freedesktop/portal/desktop/request/") + sender + "/" + token;
    }

    // Takes over the floating results dictionary through "@a{sv}", so callers must not release it
    // afterwards.
    void respond(const std::string& path, guint32 response, GVariant* results)
    {
        g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(u@a{sv})", response, results), nullptr);
    }

    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakePortal*>(data);
        GVariantDict results;
        g_variant_dict_init(&results, nullptr);
        if (g_str_equal(method, "CreateSession")) {
            GVariant* options = g_variant_get_child_value(parameters, 0);
            const std::string path = requestPath(invocation, options);
            g_variant_unref(options);
            // The method reply goes out before the Response signal, so the client has its request
            // path first.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
            // The call itself has succeeded by now; only the Response is withheld. The client
            // therefore gets no D-Bus error and has to rely on its own time limit.
            if (self->answer_ == Answer::Never) return;
            g_variant_dict_insert(&results, "session_handle", "s", kSession);
            self->respond(path, 0, g_variant_dict_end(&results));
            return;
        }
        // The interface declares just two methods, so what gets here is BindShortcuts. Its
        // arguments are the session, the shortcuts, the parent window and the options, hence
        // children 1 and 3.
        GVariant* shortcuts = g_variant_get_child_value(parameters, 1);
        GVariant* options = g_variant_get_child_value(parameters, 3);
        const std::string path = requestPath(invocation, options);
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        const gchar* id = nullptr;
        GVariant* props = nullptr;
        // The id is borrowed from the array, but each props is a new reference, so it is released
        // at the end of every pass.
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
            self->boundIDs.emplace_back(id);
            const gchar* trigger = "";
            g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
            self->triggers.emplace_back(trigger);
            g_variant_unref(props);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
        if (self->answer_ == Answer::Grant) {
            // Sends the requested list back unchanged, which says that every shortcut was bound.
            // The dictionary takes its own reference, so the release at the end of the method is
            // still due.
            g_variant_dict_insert_value(&results, "shortcuts", shortcuts);
            self->respond(path, 0, g_variant_dict_end(&results));
        } else if (self->answer_ == Answer::KeepNone) {
            // Reports success with nothing in the list, so a client that looked only at the
            // response code would take the keys as bound. An empty array has no element to take
            // its type from, so the type is spelled out.
            g_variant_dict_insert_value(&results, "shortcuts", g_variant_new_array(G_VARIANT_TYPE("(sa{sv})"), nullptr, 0));
            self->respond(path, 0, g_variant_dict_end(&results));
        } else {
            // Reached for Refuse: the session was created normally and only the binding is turned
            // down, with a non-zero response.
            self->respond(path, 1, g_variant_dict_end(&results));
        }
        g_variant_unref(options);
        g_variant_unref(shortcuts);
    }

    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                   gpointer)
    {
        return g_variant_new_uint32(1);
    }

    Answer answer_;
    GDBusConnection* bus_ = nullptr;
    guint object_ = 0, owner_ = 0;
};

class ShortcutPortal : public test::PrivateSessionBusTest {
protected:

    struct Result {
        // Starts at a value other than 0, the status of success, so a result nobody filled in
        // cannot pass for a granted key.
        int status = 1;
        HotKeyRef ref = 0;
        bool answered = false;
    };
    // Registers ⌥G and ⌥⇧S as the controller does and runs the loop until both are answered.
    std::map<uint32_t, Result> registerBoth(HotKeysPortal& keys, double seconds = 5)
    {
        // Each callback adds its entry under the key's id, so the map's size tells how many
        // registrations have been answered.
        std::map<uint32_t, Result> results;
        // Both registrations are made before the loop turns, which lets them travel in one portal
        // request. The second modifier value, 2560, is 2048 plus 512, in line with the ⇧ added to
        // its label.
        keys.registerHotKey(5, 2048, 0x4D4B5752, 1, "⌥G", [&](int s, HotKeyRef r) { results[1] = {s, r, true}; });
        keys.registerHotKey(1, 2560, 0x4D4B5752, 2, "⌥⇧S", [&](int s, HotKeyRef r) { results[2] = {s, r, true}; });
        const gint64 deadline = g_get_monotonic_time() + gint64(seconds * G_USEC_PER_SEC);
        while ((results.size() < 2) && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
        return results;
    }

    test::LogCapture logs;
};

TEST_F(ShortcutPortal, Granted_BothRegisteredAndAPressArrives)
{
    FakePortal portal(Answer::Grant);
    HotKeysPortal keys;
    std::vector<uint32_t> pressed;
    // Keeps only the second argument, the id given at registration, so the list shows which key
    // was pressed.
    keys.installHandler([&](uint32_t, uint32_t id) { pressed.push_back(id); });
    auto results = registerBoth(keys);
    ASSERT_EQ(results.size(), 2u);
    for (uint32_t id : {1u, 2u}) {
        EXPECT_EQ(results[id].status, 0) << id;
        EXPECT_NE(results[id].ref, 0u) << id;
    }
    // The portal is sent names, not numbers: id 1 arrives as "draw" and id 2 as "capture". A
    // separate request for each key would have left more entries here.
    EXPECT_EQ(portal.boundIDs, (std::vector<std::string>{"draw", "capture"})) << "one request for both keys";
    EXPECT_EQ(portal.triggers, (std::vector<std::string>{"ALT+g", "ALT+SHIFT+s"}));

    portal.activate("capture");
    // An id that was not registered; it must not reach the handler.
    portal.activate("nosuch");
    const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (pressed.empty() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    // The wait above ends at the first press. These extra turns give the unknown one, sent after
    // it, a chance to arrive before the list is compared.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(pressed, (std::vector<uint32_t>{2}));
}

TEST_F(ShortcutPortal, RefusedOrSilentOrAbsent_EachKeyFailsWithItsStatus)
{
    // The desktop name is part of each case because the log's advice on binding the keys by hand
    // depends on it.
    struct Case {
        const char* what;
        std::optional<Answer> portal;  // absent: nobody owns the portal's name
        const char* desktop;           // XDG_CURRENT_DESKTOP
        int status;
        const char* line;
    };
    const std::string kdeHint = "bind them in System Settings, Shortcuts, Add New, Command or Script: Alt+G to "
                                "\"glimmerdock glimmerdock://draw\" and Alt+Shift+S to \"glimmerdock "
                                "glimmerdock://capture\"";
    const std::string refusedOnKDE = "Glimmerdock: the desktop did not bind the shortcuts; " + kdeHint;
    const Case cases[] = {
        {"refused", Answer::Refuse, "KDE", hotkeystatus::kRefused, refusedOnKDE.c_str()},
        {"answered, none kept", Answer::KeepNone, "KDE", hotkeystatus::kRefused, refusedOnKDE.c_str()},
        {"never answers", Answer::Never, "KDE", hotkeystatus::kTimedOut, "Glimmerdock: the shortcut portal did not answer"},
        {"no portal", std::nullopt, "", hotkeystatus::kNotOffered,
         "Glimmerdock: this desktop offers no global shortcuts; bind the keys in the compositor instead, for sway: "
         "bindsym Mod1+g exec glimmerdock glimmerdock://draw and bindsym Mod1+Shift+s exec glimmerdock "
         "glimmerdock://capture"},
    };
    const char* saved = g_getenv("XDG_CURRENT_DESKTOP");
    // Copied into a string because the pointer from g_getenv may stop being valid once g_setenv
    // changes the variable.
    const std::optional<std::string> savedDesktop = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        // Set before HotKeysPortal is built, so the case's desktop is in place whenever the
        // variable is read.
        g_setenv("XDG_CURRENT_DESKTOP", c.desktop, TRUE);
        std::optional<FakePortal> portal;
        // Built in place, since the fake registers its own address with the bus and must not move.
        // When the case has no portal the optional stays empty and the name has no owner.
        if (c.portal) portal.emplace(*c.portal);
        // A limit far below the five seconds registerBoth waits, so the silent portal's time-out
        // reaches both callbacks in time.
        HotKeysPortal keys(300);
        auto results = registerBoth(keys);
        ASSERT_EQ(results.size(), 2u) << "every registration is answered, even by a silent portal";
        for (uint32_t id : {1u, 2u}) {
            EXPECT_EQ(results[id].status, c.status) << id;
            EXPECT_EQ(results[id].ref, 0u) << id;
        }
        std::vector<std::string> expected;
        if (c.line) expected.push_back(c.line);
        // Compares the whole log of this case, so a repeated line or an additional one fails as
        // well.
        EXPECT_EQ(logs.lines(), expected) << "one line for both keys";
    }
    // Puts the variable back for later tests, and removes it if it was not set before, which
    // differs from leaving it empty.
    if (savedDesktop)
        g_setenv("XDG_CURRENT_DESKTOP", savedDesktop->c_str(), TRUE);
    else
        g_unsetenv("XDG_CURRENT_DESKTOP");
}

// Where each desktop lets the user bind a command to a key.
TEST(ShortcutPortalHint, BindingHint_ByDesktop)
{
    struct Case {
        const char* desktop;
        const char* begins;
    };
    // "ubuntu:GNOME" matches through one entry of the list, while "NOTKDE" must not match merely
    // because it contains "KDE". Unknown and empty names get the compositor advice.
    const Case cases[] = {
        {"KDE", "bind them in System Settings, Shortcuts"},
        {"GNOME", "bind them in Settings, Keyboard, Custom Shortcuts"},
        {"ubuntu:GNOME", "bind them in Settings, Keyboard, Custom Shortcuts"},
        {"sway", "bind the keys in the compositor instead, for sway"},
        {"", "bind the keys in the compositor instead, for sway"},
        {"NOTKDE", "bind the keys in the compositor instead, for sway"},
    };
    for (const Case& c : cases) {
        const std::string hint = portalkeys::bindingHint(c.desktop);
        // rfind with position 0 can match only at the start, so this tests for a prefix without
        // searching the rest of the text.
        EXPECT_EQ(hint.rfind(c.begins, 0), 0u) << c.desktop << ": " << hint;
        // Whatever the desktop, the hint has to name both commands, or the user could bind just
        // one of the two keys.
        EXPECT_NE(hint.find("glimmerdock://draw"), std::string::npos) << c.desktop;
        EXPECT_NE(hint.find("glimmerdock://capture"), std::string::npos) << c.desktop;
    }
}

}  // namespace
}  // namespace gd
