#include "platform/linux/medialoader/MediaLoader.h"

#include "platform/Dispatch.h"
#include "platform/DurableFile.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <thread>

namespace gd::media {

namespace {

// What the module takes from the program that loads it (media/ProgramExports.list), named
// here so that the linker keeps every one of them in the program, whether or not the rest of
// the program calls it: a missing one would fail the module's load.
template <class F>
const void* address(F* function)
{
    return reinterpret_cast<const void*>(function);
}
[[gnu::used]] const void* const kProvidedToModule[] = {
    address<void(const std::string&)>(log),
    address<void(size_t, const std::function<void(size_t)>&)>(concurrentPerform),
    address<Outcome(const std::string&, std::string_view, mode_t)>(durable::replaceFile),
    address<Outcome(const std::string&, const std::vector<uint8_t>&, mode_t)>(durable::replaceFile),
    address<int(const std::string&, int)>(files::openRegular),
    address<std::optional<std::string>(int, size_t)>(files::readAll),
    address<std::string()>(paths::home),
};

}  // namespace

std::string modulePath()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / "glimmerdock-media.so").string();
}

const Table* loadModule(const std::string& path)
{
    const std::string what = "Glimmerdock: cannot load the image library " + path + ": ";
    const std::string consequence = "; screenshots, drawings and text recognition will not work";
    // Everything is bound now, on the loading thread, rather than at the first call; the
    // module's own names stay out of the way of everyone else's.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        log(what + (why ? why : "unknown error") + consequence);
        return nullptr;
    }
    using TableFunction = const Table* (*)();
    auto entry = reinterpret_cast<TableFunction>(dlsym(handle, "glimmerdock_media_table"));
    const Table* table = entry ? entry() : nullptr;
    if (!table) {
        log(what + "it is not an image module of Glimmerdock" + consequence);
        dlclose(handle);
        return nullptr;
    }
    if (table->version != kTableVersion) {
        log(what + "it belongs to another build (table version " + std::to_string(table->version) + ", not " +
            std::to_string(kTableVersion) + ")" + consequence);
        dlclose(handle);
        return nullptr;
    }
    // Never closed: images made by the module live as long as anyone holds them.
    return table;
}

namespace {
std::once_flag gLoaded;
const Table* gTable = nullptr;
}  // namespace

const Table* table()
{
    std::call_once(gLoaded, [] { gTable = loadModule(modulePath()); });
    return gTable;
}

void loadInBackground()
{
    std::thread([] { table(); }).detach();
}

}  // namespace gd::media
