#pragma once
// The system's warnings that memory runs low, as the desktop's low-memory monitor gives them.

#include <functional>

namespace gd {

class MemoryPressure {
public:
    virtual ~MemoryPressure() = default;
    // `handler` is called on the main thread with each warning's level: 50 low, 100 medium,
    // 255 critical (higher is worse; other values may come).
    virtual void setWarningHandler(std::function<void(int level)> handler) = 0;
};

}  // namespace gd
