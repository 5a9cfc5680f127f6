#pragma once
// The application bundle: Glimmerdock.app/{bin/glimmerdock, Info.json, Resources/}.
// The main bundle is the folder two levels above /proc/self/exe.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace gd {

struct Bundle {
    std::string path;                        // ".../Glimmerdock.app", no trailing slash
    std::optional<nlohmann::json> info;      // Info.json when it reads as an object
    std::optional<std::string> identifier() const;                 // CFBundleIdentifier
    std::optional<std::string> resource(const std::string& name, const std::string& ext) const;
    std::string executable() const { return path + "/bin/glimmerdock"; }

    static Bundle load(const std::string& bundlePath);
};

// The bundle of this process; tests may replace it.
const Bundle& mainBundle();
void setMainBundle(Bundle bundle);

}  // namespace gd
