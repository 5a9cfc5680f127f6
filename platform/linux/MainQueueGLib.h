#pragma once
// The main queue on the GLib default main context.

#include "platform/Dispatch.h"

namespace gd {

class MainQueueGLib final : public MainQueue {
public:
    void async(Task task) override;
    void after(double seconds, Task task) override;
    void every(double seconds, Task task) override;
    bool isMainThread() const override;
};

}  // namespace gd
