#include "platform/linux/MemoryPressureGio.h"

#include "platform/Log.h"

namespace gd {

MemoryPressureGio::~MemoryPressureGio()
{
    if (!monitor_) return;
    if (signal_) g_signal_handler_disconnect(monitor_, signal_);
    g_object_unref(monitor_);
}

void MemoryPressureGio::setWarningHandler(std::function<void(int level)> handler)
{
    handler_ = std::move(handler);
    if (monitor_) return;
    // The default monitor watches for its service in the background; one that cannot start
    // at all leaves us without warnings, which only means the timers alone give memory back.
    monitor_ = g_memory_monitor_dup_default();
    if (!monitor_) {
        log("Glimmerdock: no memory monitor; low-memory warnings are not heard");
        return;
    }
    signal_ = g_signal_connect(monitor_, "low-memory-warning", G_CALLBACK(warned), this);
}

void MemoryPressureGio::warned(GMemoryMonitor*, GMemoryMonitorWarningLevel level, gpointer self)
{
    auto* pressure = static_cast<MemoryPressureGio*>(self);
    if (pressure->handler_) pressure->handler_(int(level));
}

}  // namespace gd
