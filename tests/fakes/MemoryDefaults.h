/*
 * Keeps every setting as a string in one mutex-guarded map, with booleans stored as "true" or
 * "false" through the string methods.
 */
#pragma once
// User defaults in a map; nothing is written to disk.

#include "platform/Defaults.h"

#include <map>
#include <mutex>

namespace gd::test {

class MemoryDefaults final : public Defaults {
public:
    bool boolForKey(const std::string& key) const override
    {
        // Takes no lock here, since stringForKey() locks the same non-recursive mutex. Only exact
        // "true" or "1" counts as true; "TRUE" and a missing key both give false.
        auto v = stringForKey(key);
        return v && (*v == "true" || *v == "1");
    }
    void setBool(const std::string& key, bool value) override { setString(key, value ? "true" : "false"); }
    std::optional<std::string> stringForKey(const std::string& key) const override
    {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void setString(const std::string& key, const std::string& value) override
    {
        std::lock_guard lock(mutex_);
        values_[key] = value;
    }
    void removeKey(const std::string& key) override
    {
        std::lock_guard lock(mutex_);
        values_.erase(key);
    }
    // Tells a stored "false" from an absent key, which boolForKey() cannot.
    bool has(const std::string& key) const
    {
        std::lock_guard lock(mutex_);
        return values_.count(key) > 0;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

}  // namespace gd::test
