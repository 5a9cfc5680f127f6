/*
 * Opens a short-lived connection to the default compositor, collects the names of its globals in
 * one round trip and hands them back as a value that offers() searches.
 */
#include "platform/linux/wayland/WaylandSession.h"

#include <wayland-client.h>

#include <algorithm>

namespace gd::wayland {

bool SessionOffer::offers(const std::string& interface) const
{
    return std::find(globals.begin(), globals.end(), interface) != globals.end();
}

namespace {

void onGlobal(void* data, wl_registry*, uint32_t, const char* interface, uint32_t)
{
    static_cast<SessionOffer*>(data)->globals.emplace_back(interface ? interface : "");
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}

}  // namespace

SessionOffer probeSession()
{
    SessionOffer offer;
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return offer;
    static const wl_registry_listener kListener = {onGlobal, onGlobalRemove};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kListener, &offer);
    // The listener fills offer during this call. A negative result means the connection failed, in
    // which case globals may be empty or incomplete.
    offer.connected = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return offer;
}

}  // namespace gd::wayland
