/*
 * Registers hot keys with KDE's shortcut service over D-Bus and hands those it cannot take to a
 * fallback. A key goes through three asynchronous calls in turn: next sends one, and answered
 * decides whether to go on, fail or finish. A finished key is entered in bound, where the callback
 * of the press signal looks up the signature and id to report. The State is shared so that a late
 * reply can tell through a weak pointer whether it still exists.
 */
#include "platform/linux/wayland/HotKeysKGlobalAccel.h"

#include "platform/Log.h"
#include "platform/linux/DBusCall.h"

#include <map>
#include <vector>

namespace gd {

namespace {

constexpr const char* kBus = "org.kde.kglobalaccel";
constexpr dbus::Object kService{kBus, "/kglobalaccel", "org.kde.KGlobalAccel"};
constexpr const char* kComponentInterface = "org.kde.kglobalaccel.Component";
constexpr const char* kComponent = "glimmerdock";
constexpr const char* kComponentText = "Glimmerdock";

// setShortcut's flags, as the service defines them.
constexpr guint32 kIsDefault = 1;
constexpr guint32 kSetPresent = 2;

}  // namespace

namespace kdekeys {

// Looks up the letter, then ORs in Qt's modifier bits. Key code 1 with modifiers 2560 (2048 + 512)
// gives 0x53 | 0x08000000 | 0x02000000 = 0x0A000053.
std::optional<int> qtKey(uint32_t keyCode, uint32_t carbonModifiers)
{
    // The first platform's key codes are positions; these are the letters that sit there on a
    // US layout, as Qt numbers them (Qt::Key_A is 'A').
    static const std::map<uint32_t, char> kKeys = {{0, 'A'}, {1, 'S'}, {2, 'D'}, {3, 'F'}, {4, 'H'},
                                                   {5, 'G'}, {6, 'Z'}, {7, 'X'}, {8, 'C'}, {9, 'V'}};
    auto key = kKeys.find(keyCode);
    if (key == kKeys.end()) return std::nullopt;
    static const struct {
        uint32_t mask;
        int qt;
    } kModifiers[] = {{4096, 0x04000000}, {256, 0x04000000}, {2048, 0x08000000}, {512, 0x02000000}};
    uint32_t known = 0;
    int code = key->second;
    for (const auto& m : kModifiers) {
        known |= m.mask;
        if (carbonModifiers & m.mask) code |= m.qt;
    }
    // A modifier outside the table makes the whole key unmappable; dropping it would bind a
    // different combination.
    if (carbonModifiers & ~known) return std::nullopt;
    return code;
}

// The service keeps the user's binding under this name and sends it back in the press signal, so a
// changed name would lose the binding.
std::string actionName(uint32_t id)
{
    switch (id) {
    case 1: return "draw";
    case 2: return "capture";
    default: return "hotkey-" + std::to_string(id);
    }
}

std::string actionText(uint32_t id)
{
    switch (id) {
    case 1: return "Show or hide the drawing overlay";
    case 2: return "Take a screenshot";
    default: return "Glimmerdock shortcut " + std::to_string(id);
    }
}

}  // namespace kdekeys

struct HotKeysKGlobalAccel::State : std::enable_shared_from_this<State> {
    HotKeys* fallback = nullptr;
    unsigned timeoutMs = 5000;
    GDBusConnection* bus = nullptr;  // one reference
    // Empty until a registration first asks; the answer then stands for the life of the State, so
    // a service started later is not noticed.
    std::optional<bool> present;
    Handler handler;
    guint pressedSignal = 0;
    std::map<std::string, std::pair<uint32_t, uint32_t>> bound;  // action → (signature, id)
    bool saidFailure = false;

    // The press signal's callback holds a raw pointer to this State, so the subscription must not
    // outlive it.
    ~State()
    {
        if (!bus) return;
        if (pressedSignal) g_dbus_connection_signal_unsubscribe(bus, pressedSignal);
        g_object_unref(bus);
    }

    bool servicePresent()
    {
        if (present) return *present;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        present = dbus::nameHasOwner(bus, kBus, int(timeoutMs));
        return *present;
    }

    void subscribePressed()
    {
        if (pressedSignal) return;
        // Subscribed by the component's unique name, not its object path, which the service
        // derives from it.
        pressedSignal = g_dbus_connection_signal_subscribe(
            bus, kBus, kComponentInterface, "globalShortcutPressed", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                auto* self = static_cast<State*>(data);
                // g_variant_get needs a format that matches the value's type, so any other signal
                // is dropped first. The strings it yields point into parameters and are not freed.
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssx)"))) return;
                const gchar* component = nullptr;
                const gchar* action = nullptr;
                g_variant_get(parameters, "(&s&sx)", &component, &action, nullptr);
                // With no object path to filter by, presses for other programs' components arrive
                // here too.
                if (g_strcmp0(component, kComponent) != 0) return;
                auto it = self->bound.find(action);
                if (it != self->bound.end() && self->handler) self->handler(it->second.first, it->second.second);
            },
            this, nullptr);
    }

    // The service reads these by position: component name, action name, then the display text of
    // each. The result is a floating reference, which the enclosing g_variant_new takes over.
    static GVariant* actionID(uint32_t id)
    {
        const std::string name = kdekeys::actionName(id), text = kdekeys::actionText(id);
        const gchar* parts[] = {kComponent, name.c_str(), kComponentText, text.c_str(), nullptr};
        return g_variant_new_strv(parts, -1);
    }

    struct Registration {
        // Weak, so a call in flight does not keep the State alive; an answer that comes after its
        // end is dropped without running the completion.
        std::weak_ptr<State> state;
        uint32_t signature = 0, id = 0;
        int key = 0;
        Completion completion;
        int step = 0;  // 0 doRegister, 1 the default, 2 present: the keys in force
    };

    // One call of the registration's next step; each answer starts the one after.
    void next(std::shared_ptr<Registration> r)
    {
        // Step 0 makes the action known, step 1 sets its default key, and step 2 offers the same
        // key as the current one, to which the service answers with the keys in force.
        GVariant* parameters = nullptr;
        const char* method = "setShortcut";
        if (r->step == 0) {
            method = "doRegister";
            parameters = g_variant_new("(@as)", actionID(r->id));
        } else {
            GVariantBuilder keys;
            g_variant_builder_init(&keys, G_VARIANT_TYPE("ai"));
            g_variant_builder_add(&keys, "i", gint32(r->key));
            parameters = g_variant_new("(@asaiu)", actionID(r->id), &keys, r->step == 1 ? kIsDefault : kSetPresent);
        }
        // If the service has gone since servicePresent, the call does not launch it again but
        // fails, and answered reports that.
        dbus::call(bus, kService, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, int(timeoutMs),
                   [r](GVariant* reply, const GError* error) { answered(r, reply, error); });
    }

    static void answered(const std::shared_ptr<Registration>& r, GVariant* reply, const GError* error)
    {
        auto self = r->state.lock();
        if (!self) return;
        if (!reply) {
            const bool timedOut = dbus::timedOut(error);
            // One line for both keys: they fail for the same reason.
            if (!self->saidFailure)
                log(std::string("Glimmerdock: KDE's shortcut service ") +
                    (timedOut ? "did not answer" : "failed: " + dbus::errorText(error, "")));
            self->saidFailure = true;
            r->completion(timedOut ? hotkeystatus::kTimedOut : hotkeystatus::kFailed, 0);
            return;
        }
        if (r->step == 2) {
            // The keys in force: the user's, where they rebound it, else the default.
            GVariant* keys =
                g_variant_is_of_type(reply, G_VARIANT_TYPE("(ai)")) ? g_variant_get_child_value(reply, 0) : nullptr;
            if (keys && g_variant_n_children(keys) == 0)
                log("Glimmerdock: " + kdekeys::actionText(r->id) +
                    " has no key in KDE's Shortcuts settings; give it one there");
            if (keys) g_variant_unref(keys);
            // Entered even when the key list is empty, so a key the user assigns later works
            // without a new registration.
            self->bound[kdekeys::actionName(r->id)] = {r->signature, r->id};
            r->completion(0, HotKeyRef(r->id));
            return;
        }
        ++r->step;
        self->next(r);
    }
};

HotKeysKGlobalAccel::HotKeysKGlobalAccel(HotKeys& fallback, unsigned answerTimeoutMs) : state_(std::make_shared<State>())
{
    state_->fallback = &fallback;
    state_->timeoutMs = answerTimeoutMs;
}

HotKeysKGlobalAccel::~HotKeysKGlobalAccel() = default;

void HotKeysKGlobalAccel::installHandler(Handler handler)
{
    // Both get the handler, since some keys may be bound here and others by the fallback.
    state_->handler = handler;
    state_->fallback->installHandler(std::move(handler));
}

void HotKeysKGlobalAccel::registerHotKey(uint32_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id,
                                         const std::string& displayName, Completion completion)
{
    const std::optional<int> key = kdekeys::qtKey(keyCode, modifiers);
    // The key is checked first, so one without a Qt code goes to the fallback without the bus
    // being opened for it.
    if (!key || !state_->servicePresent()) {
        state_->fallback->registerHotKey(keyCode, modifiers, signature, id, displayName, std::move(completion));
        return;
    }
    state_->subscribePressed();
    auto r = std::make_shared<State::Registration>();
    r->state = state_;
    r->signature = signature;
    r->id = id;
    r->key = *key;
    r->completion = std::move(completion);
    state_->next(std::move(r));
}

}  // namespace gd
