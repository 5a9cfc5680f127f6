#pragma once
// gd::MemoryPressure through GLib's memory monitor: the low-memory-monitor service on the
// system bus (or the portal inside a sandbox). Where neither runs, no warning ever comes;
// watching costs nothing and never waits for the bus.

#include "platform/MemoryPressure.h"

#include <gio/gio.h>

namespace gd {

class MemoryPressureGio final : public MemoryPressure {
public:
    MemoryPressureGio() = default;
    ~MemoryPressureGio() override;
    MemoryPressureGio(const MemoryPressureGio&) = delete;
    MemoryPressureGio& operator=(const MemoryPressureGio&) = delete;

    void setWarningHandler(std::function<void(int level)> handler) override;

private:
    static void warned(GMemoryMonitor* monitor, GMemoryMonitorWarningLevel level, gpointer self);

    GMemoryMonitor* monitor_ = nullptr;  // owned: one reference
    gulong signal_ = 0;
    std::function<void(int)> handler_;
};

}  // namespace gd
