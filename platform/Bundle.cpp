/*
 * Locates the application bundle on disk and reads its metadata and resource paths. The process's
 * own bundle is loaded on the first mainBundle() call and cached under a mutex, unless
 * setMainBundle() has already stored one. Whatever cannot be read comes back as an absent value.
 */
#include "platform/Bundle.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace gd {

namespace fs = std::filesystem;

std::optional<std::string> Bundle::identifier() const
{
    if (!info) return std::nullopt;
    auto it = info->find("CFBundleIdentifier");
    if (it == info->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> Bundle::resource(const std::string& name, const std::string& ext) const
{
    fs::path p = fs::path(path) / "Resources" / (name + "." + ext);
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return p.string();
}

Bundle Bundle::load(const std::string& bundlePath)
{
    Bundle b;
    b.path = bundlePath;
    while (b.path.size() > 1 && b.path.back() == '/') b.path.pop_back();
    std::ifstream in(fs::path(b.path) / "Info.json", std::ios::binary);
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        // With exceptions off, malformed text parses to a discarded value, which is not an object,
        // so info stays empty.
        auto parsed = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
        if (parsed.is_object()) b.info = std::move(parsed);
    }
    return b;
}

namespace {
std::mutex gBundleMutex;
std::optional<Bundle> gBundle;
}  // namespace

const Bundle& mainBundle()
{
    std::lock_guard lock(gBundleMutex);
    if (!gBundle) {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        // Two parents up, X.app/bin/glimmerdock gives X.app; if the link cannot be read, the
        // current directory stands in.
        gBundle = Bundle::load(ec ? std::string(".") : exe.parent_path().parent_path().string());
    }
    return *gBundle;
}

void setMainBundle(Bundle bundle)
{
    std::lock_guard lock(gBundleMutex);
    gBundle = std::move(bundle);
}

}  // namespace gd
