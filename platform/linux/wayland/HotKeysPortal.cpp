/*
 * Binds hot keys through the desktop's GlobalShortcuts portal in a chain of asynchronous D-Bus
 * steps. Registrations queue in pending until an idle callback runs start, which moves them to
 * asking, checks that the interface exists, creates a session and binds the whole batch. The
 * portal answers a request with a Response signal, for which awaitResponse listens, and one timer
 * covers the chain. The batch ends either in failAll or in bind's answer, which run the
 * completions. Later presses arrive as Activated signals and are matched to ids through bound.
 */
#include "platform/linux/wayland/HotKeysPortal.h"

#include "platform/Log.h"
#include "platform/linux/DBusCall.h"

#include <algorithm>
#include <map>
#include <vector>

namespace gd {

namespace portalkeys {

// The same text goes out in BindShortcuts, comes back in its answer and in Activated, and is the
// key of bound, so all of them must use this function.
std::string shortcutID(uint32_t id)
{
    switch (id) {
    case 1: return "draw";
    case 2: return "capture";
    default: return "hotkey-" + std::to_string(id);
    }
}

std::string bindingHint(const std::string& xdgCurrentDesktop)
{
    // A colon-separated list, most specific first ("ubuntu:GNOME").
    const std::string list = ":" + xdgCurrentDesktop + ":";
    // The colons added at both ends let a name match as a whole item: "ubuntu:GNOME" becomes
    // ":ubuntu:GNOME:" and matches, while "GNOME-Flashback" alone does not. An unset desktop
    // matches neither test and gets the compositor text.
    if (list.find(":KDE:") != std::string::npos)
        return "bind them in System Settings, Shortcuts, Add New, Command or Script: Alt+G to "
               "\"glimmerdock glimmerdock://draw\" and Alt+Shift+S to \"glimmerdock glimmerdock://capture\"";
    if (list.find(":GNOME:") != std::string::npos)
        return "bind them in Settings, Keyboard, Custom Shortcuts: Alt+G to \"glimmerdock glimmerdock://draw\" and "
               "Alt+Shift+S to \"glimmerdock glimmerdock://capture\"";
    return "bind the keys in the compositor instead, for sway: bindsym Mod1+g exec glimmerdock glimmerdock://draw "
           "and bindsym Mod1+Shift+s exec glimmerdock glimmerdock://capture";
}

// Joins the modifier names in table order and puts the key last: key code 1 with modifiers 2560
// (2048 + 512) gives "ALT+SHIFT+s".
std::optional<std::string> preferredTrigger(uint32_t keyCode, uint32_t carbonModifiers)
{
    // The first platform's key codes are positions; these are the keys that sit there on a
    // US layout.
    static const std::map<uint32_t, const char*> kKeys = {{0, "a"}, {1, "s"}, {2, "d"}, {3, "f"}, {4, "h"},
                                                          {5, "g"}, {6, "z"}, {7, "x"}, {8, "c"}, {9, "v"}};
    auto key = kKeys.find(keyCode);
    if (key == kKeys.end()) return std::nullopt;
    static const struct {
        uint32_t mask;
        const char* name;
    } kModifiers[] = {{4096, "CTRL"}, {256, "CTRL"}, {2048, "ALT"}, {512, "SHIFT"}};
    uint32_t known = 0;
    std::string trigger;
    for (const auto& m : kModifiers) {
        known |= m.mask;
        // Two masks stand for CTRL, so the name is added if it is not there yet: 4352 (4096 + 256)
        // gives one "CTRL+", not two.
        if ((carbonModifiers & m.mask) && trigger.find(m.name) == std::string::npos) trigger += std::string(m.name) + "+";
    }
    // An unknown modifier gives no trigger rather than a different one; the shortcut is still
    // registered, without a suggested key.
    if (carbonModifiers & ~known) return std::nullopt;
    return trigger + key->second;
}

}  // namespace portalkeys

namespace {

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr dbus::Object kPortal{portalrequest::kBus, portalrequest::kPath, kInterface};

}  // namespace

struct HotKeysPortal::State : std::enable_shared_from_this<State> {
    struct Pending {
        uint32_t id;
        std::string shortcut, description;
        std::optional<std::string> trigger;
        Completion completion;
    };
    // Used twice: for the timer over the whole chain and as the limit of each single D-Bus call.
    unsigned timeoutMs;
    Handler handler;
    std::vector<Pending> pending;  // asked for in this main-loop turn
    std::vector<Pending> asking;   // sent, waiting for the portal
    std::map<std::string, uint32_t> bound;  // shortcut id → our id
    GDBusConnection* bus = nullptr;  // one reference
    std::string sessionHandle;
    // Zero means not active. The callbacks and the code that ends a source must reset these, since
    // GLib complains when an id that is already gone is removed.
    guint activatedSignal = 0, responseSignal = 0, timer = 0, idle = 0;
    int tokens = 0;

    // The idle, timer and Activated callbacks hold a raw pointer to this State, so they must be
    // removed here. The D-Bus replies and Response callbacks hold weak pointers instead.
    ~State()
    {
        if (idle) g_source_remove(idle);
        if (timer) g_source_remove(timer);
        if (bus) {
            if (activatedSignal) g_dbus_connection_signal_unsubscribe(bus, activatedSignal);
            if (responseSignal) g_dbus_connection_signal_unsubscribe(bus, responseSignal);
            g_object_unref(bus);
        }
    }

    // Every key still waiting gets `status`; a line says why once.
    void failAll(int status)
    {
        if (timer) g_source_remove(timer);
        timer = 0;
        if (responseSignal) g_dbus_connection_signal_unsubscribe(bus, responseSignal);
        responseSignal = 0;
        // The batch is moved out before any completion runs, so a completion that registers a key
        // again cannot disturb this loop.
        std::vector<Pending> failed = std::move(asking);
        asking.clear();
        for (Pending& p : failed) p.completion(status, 0);
    }

    void explainBinding()
    {
        log("Glimmerdock: this desktop offers no global shortcuts; " + portalkeys::bindingHint(desktop()));
    }

    // The portal answered, but binds neither key (refused, or nothing kept).
    void explainRefusal()
    {
        log("Glimmerdock: the desktop did not bind the shortcuts; " + portalkeys::bindingHint(desktop()));
    }

    static std::string desktop()
    {
        const char* d = g_getenv("XDG_CURRENT_DESKTOP");
        return d ? d : "";
    }

    // The counter keeps tokens distinct within this State; the Request path is built from the
    // token, so a repeated one would mix up two answers.
    std::string nextToken() { return "glimmerdock" + std::to_string(++tokens); }

    void awaitResponse(const std::string& token, void (*onResponse)(State*, guint32, GVariant*))
    {
        // Must be called before the request is sent: the portal may emit Response before the reply
        // with the Request path has been handled, and a later subscription would miss it.
        if (responseSignal) g_dbus_connection_signal_unsubscribe(bus, responseSignal);
        responseSignal = portalrequest::subscribeResponse(
            bus, portalrequest::path(bus, token),
            [weak = weak_from_this(), onResponse](guint32 response, GVariant* results) {
                auto self = weak.lock();
                if (!self) return;
                // Dropped before onResponse runs, because the answer to CreateSession goes on to
                // bind, which stores a new subscription in responseSignal. Clearing it afterwards
                // would cut off the answer to BindShortcuts.
                g_dbus_connection_signal_unsubscribe(self->bus, self->responseSignal);
                self->responseSignal = 0;
                onResponse(self.get(), response, results);
            });
    }

    void start()
    {
        asking.insert(asking.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
        pending.clear();
        GError* error = nullptr;
        // The connection is kept for later batches; without a session bus there can be no portal,
        // so the keys fail as not offered.
        if (!bus) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            explainBinding();
            failAll(hotkeystatus::kNotOffered);
            return;
        }
        // Runs from here until bind's answer or failAll, so it includes the time the user takes
        // over the portal's dialog.
        timer = g_timeout_add(timeoutMs, [](gpointer p) -> gboolean {
            auto* self = static_cast<State*>(p);
            // Returning G_SOURCE_REMOVE ends this source, so the id is cleared first to keep
            // failAll from removing it as well.
            self->timer = 0;
            log("Glimmerdock: the shortcut portal did not answer");
            self->failAll(hotkeystatus::kTimedOut);
            return G_SOURCE_REMOVE;
        }, this);
        // Is the interface there at all? Its version property answers that without side effects.
        dbus::call(bus, {portalrequest::kBus, portalrequest::kPath, "org.freedesktop.DBus.Properties"}, "Get",
                   g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                   int(timeoutMs), [weak = weak_from_this()](GVariant* reply, const GError* error) {
                       if (auto self = weak.lock()) self->onVersion(reply, error);
                   });
    }

    void onVersion(GVariant* reply, const GError* error)
    {
        if (!reply) {
            // A timeout leaves open whether the portal exists; any other error is taken to mean
            // that it does not. HotKeysGnome depends on the difference: it adds GNOME's own
            // shortcuts on kNotOffered, not on kTimedOut.
            if (dbus::timedOut(error)) {
                log("Glimmerdock: the shortcut portal did not answer");
                failAll(hotkeystatus::kTimedOut);
            } else {
                explainBinding();
                failAll(hotkeystatus::kNotOffered);
            }
            return;
        }
        createSession();
    }

    void createSession()
    {
        const std::string token = nextToken();
        awaitResponse(token, [](State* self, guint32 response, GVariant* results) {
            const gchar* handle = nullptr;
            // In the portal's protocol 0 is success, 1 means the user cancelled and other values
            // mean it ended some other way. Success without a session handle is useless for
            // binding and counts as failed.
            if (response != 0 || !results || !g_variant_lookup(results, "session_handle", "&s", &handle)) {
                if (response == 1) self->explainRefusal();
                self->failAll(response == 1 ? hotkeystatus::kRefused : hotkeystatus::kFailed);
                return;
            }
            // The handle points into results, so it is copied to outlast this callback; bind and
            // the Activated filter both need it.
            self->sessionHandle = handle;
            self->bind();
        });
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        // A second token, apart from the one naming the request: in the first batch the request is
        // "glimmerdock1" and the session "glimmerdock2".
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(nextToken().c_str()));
        callPortal("CreateSession", g_variant_new("(a{sv})", &options));
    }

    void bind()
    {
        // Listening starts before the request goes out, so that no press is missed once the portal
        // has bound the keys.
        subscribeActivated();
        const std::string token = nextToken();
        awaitResponse(token, [](State* self, guint32 response, GVariant* results) {
            if (response != 0) {
                if (response == 1) self->explainRefusal();
                self->failAll(response == 1 ? hotkeystatus::kRefused : hotkeystatus::kFailed);
                return;
            }
            // The shortcuts the user kept; a portal that lists none leaves them all bound.
            std::vector<std::string> kept;
            // A missing list and an empty one differ: with none at all every key asked for counts
            // as bound, while an empty list means that the user kept nothing.
            GVariant* list = results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
            if (list) {
                GVariantIter iter;
                g_variant_iter_init(&iter, list);
                const gchar* id = nullptr;
                GVariant* props = nullptr;
                while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
                    kept.emplace_back(id);
                    g_variant_unref(props);
                }
                g_variant_unref(list);
            }
            // The portal has answered, so the timer must not fire later and fail a batch that is
            // already settled.
            if (self->timer) g_source_remove(self->timer);
            self->timer = 0;
            std::vector<Pending> answered = std::move(self->asking);
            self->asking.clear();
            // The hint is logged once for the batch, and not when at least one key was kept.
            const bool noneKept = list && std::none_of(answered.begin(), answered.end(), [&](const Pending& p) {
                return std::find(kept.begin(), kept.end(), p.shortcut) != kept.end();
            });
            if (noneKept && !answered.empty()) self->explainRefusal();
            for (Pending& p : answered) {
                // If the list holds just "draw", id 1 completes with status 0 and reference 1, and
                // id 2 with kRefused and reference 0. An id enters bound before its completion
                // runs.
                bool ok = !list || std::find(kept.begin(), kept.end(), p.shortcut) != kept.end();
                if (ok) self->bound[p.shortcut] = p.id;
                p.completion(ok ? 0 : hotkeystatus::kRefused, ok ? HotKeyRef(p.id) : 0);
            }
        });
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        for (const Pending& p : asking) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(p.description.c_str()));
            // The trigger is a suggestion to the portal; where there is none the option is left
            // out and the choice is the desktop's or the user's.
            if (p.trigger) g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(p.trigger->c_str()));
            g_variant_builder_add(&shortcuts, "(sa{sv})", p.shortcut.c_str(), &props);
        }
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        callPortal("BindShortcuts",
                   g_variant_new("(oa(sa{sv})sa{sv})", sessionHandle.c_str(), &shortcuts, "", &options));
    }

    void subscribeActivated()
    {
        // One subscription serves all sessions of this State, as the session is compared when a
        // press arrives.
        if (activatedSignal) return;
        activatedSignal = g_dbus_connection_signal_subscribe(
            bus, portalrequest::kBus, kInterface, "Activated", portalrequest::kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                auto* self = static_cast<State*>(data);
                const gchar* session = nullptr;
                const gchar* shortcut = nullptr;
                g_variant_get(parameters, "(&o&st@a{sv})", &session, &shortcut, nullptr, nullptr);
                // Presses for a session other than the latest one stored are ignored.
                if (!session || self->sessionHandle != session) return;
                auto it = self->bound.find(shortcut ? shortcut : "");
                // A press reports this fixed signature whatever registerHotKey was given; the id
                // tells the keys apart.
                if (it != self->bound.end() && self->handler) self->handler(0x4D4B5752, it->second);
            },
            this, nullptr);
    }

    // A call whose reply is only the Request path; its answer comes as the Response signal.
    void callPortal(const char* method, GVariant* parameters)
    {
        // A successful reply needs no action, since awaitResponse already listens on the path
        // worked out from the token. An error means no Response will follow, so the waiting keys
        // fail at once instead of at the timer.
        dbus::call(bus, kPortal, method, parameters, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, int(timeoutMs),
                   [weak = weak_from_this()](GVariant* reply, const GError* error) {
                       auto self = weak.lock();
                       if (self && !reply) {
                           log("Glimmerdock: the shortcut portal failed: " + dbus::errorText(error));
                           self->failAll(hotkeystatus::kFailed);
                       }
                   });
    }
};

HotKeysPortal::HotKeysPortal(unsigned answerTimeoutMs) : state_(std::make_shared<State>())
{
    state_->timeoutMs = answerTimeoutMs;
}

HotKeysPortal::~HotKeysPortal() = default;

void HotKeysPortal::installHandler(Handler handler) { state_->handler = std::move(handler); }

// Queues the key and returns; the completion runs later from the main loop, not from inside this
// call. The portal therefore needs a running GLib main loop.
void HotKeysPortal::registerHotKey(uint32_t keyCode, uint32_t modifiers, uint32_t, uint32_t id,
                                   const std::string& displayName, Completion completion)
{
    State& s = *state_;
    s.pending.push_back({id, portalkeys::shortcutID(id), displayName, portalkeys::preferredTrigger(keyCode, modifiers),
                         std::move(completion)});
    // An idle callback is already due and will take this key along, so keys registered in one turn
    // share one session and one dialog.
    if (s.idle) return;
    s.idle = g_idle_add([](gpointer p) -> gboolean {
        auto* self = static_cast<State*>(p);
        self->idle = 0;
        self->start();
        return G_SOURCE_REMOVE;
    }, &s);
}

}  // namespace gd
