#include "platform/linux/medialoader/MediaLoader.h"

#include "platform/Dispatch.h"
#include "platform/DurableFile.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"
#include "platform/UnicodeText.h"
#include "platform/linux/network/NetworkModule.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <thread>

namespace gd::media {

namespace {

// What the modules take from the program that loads them (media/ProgramExports.list), named
// here so that the linker keeps every one of them in the program, whether or not the rest of
// the program calls it: a missing one would fail a module's load.
template <class F>
const void* address(F* function)
{
    return reinterpret_cast<const void*>(function);
}
[[gnu::used]] const void* const kProvidedToModule[] = {
    address<void(const std::string&)>(log),
    address<void(size_t, const std::function<void(size_t)>&)>(concurrentPerform),
    address<void(QoS, std::function<void()>)>(globalQueue),
    address<Outcome(const std::string&, std::string_view, mode_t)>(durable::replaceFile),
    address<Outcome(const std::string&, const std::vector<uint8_t>&, mode_t)>(durable::replaceFile),
    address<int(const std::string&, int)>(files::openRegular),
    address<std::optional<std::string>(int, size_t)>(files::readAll),
    address<std::string()>(paths::home),
    address<std::string(std::string_view)>(text::lowercased),
};

std::string besideProgram(const char* name)
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / name).string();
}

// The module at `path` and its entry `symbol`; null, with `what` + why in the log, when either
// is missing. Everything is bound now, on the loading thread, rather than at the first call;
// the module's own names stay out of the way of everyone else's.
void* openModule(const std::string& path, const char* symbol, const std::string& what, const std::string& consequence,
                 void** handleOut)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        log(what + (why ? why : "unknown error") + consequence);
        return nullptr;
    }
    void* entry = dlsym(handle, symbol);
    if (!entry) {
        log(what + "it is not a module of Glimmerdock" + consequence);
        dlclose(handle);
        return nullptr;
    }
    *handleOut = handle;
    return entry;
}

}  // namespace

std::string modulePath() { return besideProgram("glimmerdock-media.so"); }

std::string networkModulePath() { return besideProgram("glimmerdock-network.so"); }

const Table* loadModule(const std::string& path)
{
    const std::string what = "Glimmerdock: cannot load the image library " + path + ": ";
    const std::string consequence = "; screenshots, drawings and text recognition will not work";
    void* handle = nullptr;
    auto entry = reinterpret_cast<const Table* (*)()>(openModule(path, "glimmerdock_media_table", what, consequence, &handle));
    if (!entry) return nullptr;
    const Table* table = entry();
    if (!table || table->version != kTableVersion) {
        log(what + "it belongs to another build (table version " + std::to_string(table ? table->version : 0) +
            ", not " + std::to_string(kTableVersion) + ")" + consequence);
        dlclose(handle);
        return nullptr;
    }
    // Never closed: images made by the module live as long as anyone holds them.
    return table;
}

Transfer* loadNetworkModule(const std::string& path)
{
    const std::string what = "Glimmerdock: cannot load the network library " + path + ": ";
    const std::string consequence = "; updates will not be checked";
    void* handle = nullptr;
    auto entry = reinterpret_cast<Transfer* (*)(uint32_t)>(
        openModule(path, "glimmerdock_network_transfer", what, consequence, &handle));
    if (!entry) return nullptr;
    Transfer* transfer = entry(network::kModuleVersion);
    if (!transfer) {
        log(what + "it belongs to another build" + consequence);
        dlclose(handle);
        return nullptr;
    }
    return transfer;
}

namespace {

std::once_flag gLoaded, gNetworkLoaded;
const Table* gTable = nullptr;
Transfer* gTransfer = nullptr;

Transfer* networkTransfer()
{
    std::call_once(gNetworkLoaded, [] { gTransfer = loadNetworkModule(networkModulePath()); });
    return gTransfer;
}

TransferResult unavailable()
{
    TransferResult result;
    result.error = "the network library is not available";
    return result;
}

}  // namespace

const Table* table()
{
    std::call_once(gLoaded, [] { gTable = loadModule(modulePath()); });
    return gTable;
}

namespace {
std::thread loader;  // started and joined on the main thread only
}  // namespace

void loadInBackground()
{
    if (loader.joinable()) return;
    loader = std::thread([] {
        // The first showing captures the screen into an image: the module and libvips are
        // ready before it.
        if (const Table* t = table()) t->start();
        networkTransfer();
    });
}

void finishBackgroundLoad()
{
    if (loader.joinable()) loader.join();
}

std::optional<URLParts> TransferFromModule::parseURL(const std::string& reference, const std::string& base) const
{
    Transfer* t = networkTransfer();
    return t ? t->parseURL(reference, base) : std::nullopt;
}

TransferResult TransferFromModule::get(const std::string& url, const TransferLimits& limits, std::string& body)
{
    Transfer* t = networkTransfer();
    return t ? t->get(url, limits, body) : unavailable();
}

TransferResult TransferFromModule::download(const std::string& url, const TransferLimits& limits, int fd)
{
    Transfer* t = networkTransfer();
    return t ? t->download(url, limits, fd) : unavailable();
}

}  // namespace gd::media
