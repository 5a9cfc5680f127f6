#pragma once
// The user defaults: a human-editable key file on Linux
// ($XDG_CONFIG_HOME/glimmerdock/defaults.ini, group [Glimmerdock]); a map in tests.

#include <optional>
#include <string>

namespace gd {

class Defaults {
public:
    virtual ~Defaults() = default;
    // Absent keys read as false; "true"/"false"/"1"/"0" are accepted.
    virtual bool boolForKey(const std::string& key) const = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
    virtual std::optional<std::string> stringForKey(const std::string& key) const = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void removeKey(const std::string& key) = 0;
};

// Process-wide defaults; thread-safe reads. setDefaults() is for main() and tests.
Defaults& defaults();
void setDefaults(Defaults* d);

}  // namespace gd
