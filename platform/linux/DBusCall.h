#pragma once
// The calls our session-bus clients make, answered one way: the handler gets the reply or the
// error (never both) and both are freed once it returns, so no client unrefs or clears
// anything of its own.
//
//   dbus::call(bus, {kBus, kPath, kInterface}, "Notify", parameters, G_VARIANT_TYPE("(u)"),
//              G_DBUS_CALL_FLAGS_NONE, 5000, [](GVariant* reply, const GError* error) { ... });

#include <gio/gio.h>

#include <functional>
#include <string>

namespace gd::dbus {

// One interface of one object of a service with a well-known name.
struct Object {
    const char* bus;
    const char* path;
    const char* interface;
};

// The error's message, or `none` where there is none to show.
std::string errorText(const GError* error, const char* none = "no answer");
bool timedOut(const GError* error);

using ReplyHandler = std::function<void(GVariant* reply, const GError* error)>;
// Called on the main thread; `onReply` runs on it exactly once, with the reply or the error
// (a time-out after `timeoutMs` among them). A floating `parameters` is consumed; `fds` (may
// be null) travels with the call and is not taken.
void call(GDBusConnection* bus, const Object& object, const char* method, GVariant* parameters,
          const GVariantType* replyType, GDBusCallFlags flags, int timeoutMs, ReplyHandler onReply,
          GUnixFDList* fds = nullptr);

// Whether `name` has an owner on `bus` now: waits up to `timeoutMs` for the bus to say so, and
// false where there is no bus or no answer.
bool nameHasOwner(GDBusConnection* bus, const char* name, int timeoutMs);

}  // namespace gd::dbus

// The desktop portal's Request objects: a portal method answers at once with the path of a
// Request, and the result comes later as that Request's Response signal.
namespace gd::portalrequest {

constexpr const char* kBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// The Request a call with the option handle_token `token` answers on; subscribed to before
// the call, so that a fast answer is never missed.
std::string path(GDBusConnection* bus, const std::string& token);

// `response`: 0 done, 1 cancelled by the user, 2 ended otherwise (also an answer of another
// shape, whose `results` are then null). `results` is borrowed for the call.
using ResponseHandler = std::function<void(guint32 response, GVariant* results)>;
// The signal's subscription, ended with g_dbus_connection_signal_unsubscribe (the handler may
// end its own). Runs on the main thread.
guint subscribeResponse(GDBusConnection* bus, const std::string& requestPath, ResponseHandler onResponse);

}  // namespace gd::portalrequest
