#pragma once
// The updater's transfers (TransferCurl) as a module of their own, libexec/glimmerdock-network.so:
// libcurl with its TLS and protocol libraries adds about 25 ms to linking the program, and
// nothing needs it before the first check for an update. The program loads it after start-up
// (platform/linux/medialoader/MediaLoader.h) and reaches it through platform/Transfer.h.

#include "platform/Transfer.h"

#include <cstdint>

namespace gd::network {

// Raised whenever what the module hands out changes.
constexpr uint32_t kModuleVersion = 1;

}  // namespace gd::network

// The module's one exported symbol: its transfer, the same for every call, or null when the
// program asks for another version than this module's.
extern "C" gd::Transfer* glimmerdock_network_transfer(uint32_t version);
