#pragma once
// What a Wayland session offers, asked before GTK starts: a bare connection, one round trip
// over the registry, closed again.

#include <optional>
#include <string>
#include <vector>

namespace gd::wayland {

struct SessionOffer {
    bool connected = false;          // WAYLAND_DISPLAY names a compositor that answered
    std::vector<std::string> globals; // the interface names it offers
    bool offers(const std::string& interface) const;
};

SessionOffer probeSession();

}  // namespace gd::wayland
