#pragma once
// ATTENTION: nothing runs by itself. Tasks posted from any thread wait until the test calls
// runUntilIdle() or advance(); delayed tasks run only when advance() moves the virtual clock
// past their deadline. The thread that constructed the queue is "the main thread".

#include "platform/Dispatch.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace gd::test {

class ManualMainQueue final : public MainQueue {
public:
    ManualMainQueue() : owner_(std::this_thread::get_id()) {}

    void async(Task task) override
    {
        std::lock_guard lock(mutex_);
        timers_.emplace(Key{now_, seq_++}, Timer{std::move(task), 0});
    }
    void after(double seconds, Task task) override
    {
        std::lock_guard lock(mutex_);
        timers_.emplace(Key{now_ + seconds, seq_++}, Timer{std::move(task), 0});
    }
    void every(double seconds, Task task) override
    {
        std::lock_guard lock(mutex_);
        timers_.emplace(Key{now_ + seconds, seq_++}, Timer{std::move(task), seconds});
    }
    bool isMainThread() const override { return std::this_thread::get_id() == owner_; }

    double now() const
    {
        std::lock_guard lock(mutex_);
        return now_;
    }

    // Runs every task that is due now, including those that due tasks post. Returns how many ran.
    int runUntilIdle() { return runUntil(now()); }

    // Moves the clock forward, running each task at its own deadline in order.
    int advance(double seconds) { return runUntil(now() + seconds); }

    // Waits (really) up to `seconds` for background threads to post something, then runs
    // what is due. For tests whose background work is real (the library, the codecs).
    int runUntilIdleWaiting(double seconds, const std::function<bool()>& done)
    {
        int ran = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            int n = runUntilIdle();
            ran += n;
            if (!n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return ran + runUntilIdle();
    }

    size_t pendingCount() const
    {
        std::lock_guard lock(mutex_);
        return timers_.size();
    }
    // Only what would run without the clock moving on: work posted, not timers set for later.
    size_t dueCount() const
    {
        std::lock_guard lock(mutex_);
        return size_t(std::count_if(timers_.begin(), timers_.end(), [&](const auto& t) { return t.first.when <= now_; }));
    }

private:
    struct Key {
        double when;
        uint64_t seq;
        bool operator<(const Key& o) const { return when != o.when ? when < o.when : seq < o.seq; }
    };
    struct Timer {
        Task task;
        double repeat;
    };

    int runUntil(double limit)
    {
        int ran = 0;
        for (;;) {
            Timer timer;
            {
                std::lock_guard lock(mutex_);
                if (timers_.empty() || timers_.begin()->first.when > limit) {
                    now_ = std::max(now_, limit);
                    return ran;
                }
                auto it = timers_.begin();
                now_ = std::max(now_, it->first.when);
                timer = std::move(it->second);
                timers_.erase(it);
                if (timer.repeat > 0) timers_.emplace(Key{now_ + timer.repeat, seq_++}, Timer{timer.task, timer.repeat});
            }
            timer.task();
            ++ran;
        }
    }

    const std::thread::id owner_;
    mutable std::mutex mutex_;
    double now_ = 0;
    uint64_t seq_ = 0;
    std::multimap<Key, Timer> timers_;
};

}  // namespace gd::test
