#pragma once
// User defaults in $XDG_CONFIG_HOME/glimmerdock/defaults.ini, group [Glimmerdock]. The file is
// read afresh on every access, so an edit by hand takes effect at once, and replaced
// atomically on every write.

#include "platform/Defaults.h"

#include <mutex>

namespace gd {

class KeyFileDefaults final : public Defaults {
public:
    KeyFileDefaults() = default;
    explicit KeyFileDefaults(std::string path) : fixedPath_(std::move(path)) {}

    bool boolForKey(const std::string& key) const override;
    void setBool(const std::string& key, bool value) override;
    std::optional<std::string> stringForKey(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;
    void removeKey(const std::string& key) override;

    std::string path() const;

private:
    const std::string fixedPath_;
    mutable std::mutex mutex_;
};

}  // namespace gd
