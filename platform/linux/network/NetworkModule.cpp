// Built into libexec/glimmerdock-network.so only; tests link TransferCurl itself.

#include "platform/linux/network/NetworkModule.h"

#include "platform/linux/TransferCurl.h"

extern "C" __attribute__((visibility("default"))) gd::Transfer* glimmerdock_network_transfer(uint32_t version)
{
    if (version != gd::network::kModuleVersion) return nullptr;
    // Made on the thread that loads the module, before the program can start any transfer.
    static gd::TransferCurl transfer;
    return &transfer;
}
