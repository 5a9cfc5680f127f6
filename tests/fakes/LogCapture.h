/*
 * Feeds every line the log sink receives into a vector that a test can search or clear; one mutex
 * guards that vector against logging threads.
 */
#pragma once
// Collects log lines for the life of the object (from every thread).

#include "platform/Log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace gd::test {

class LogCapture {
public:
    LogCapture()
    {
        setLogSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    // Hands over an empty sink, not an earlier one, so lifetimes of two captures should not
    // overlap.
    ~LogCapture() { setLogSink({}); }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& line) const
    {
        // Searches a copy, because lines() takes the non-recursive mutex itself.
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    bool containsPrefix(const std::string& prefix) const
    {
        // Searching back from position 0 matches only at the start: "up" finds "update", not
        // "backup".
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    size_t count(const std::string& line) const
    {
        auto all = lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace gd::test
