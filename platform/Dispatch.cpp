/*
 * Runs tasks on the installed main queue, on serial queues with a thread of their own, or on two
 * process-wide pools. Work posted with a Group enters it before being queued and leaves after
 * running, so the count covers waiting jobs too; when it reaches zero, the group's waiters go to
 * the main queue. Serial queues and pools run jobs with their mutex released, so a job may post
 * more work to the queue it runs on.
 */
#include "platform/Dispatch.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <chrono>

namespace gd {

namespace {
MainQueue* gMainQueue = nullptr;
// Set once by each serial worker and null on other threads, so isCurrent() needs no lock.
thread_local const SerialQueue* tCurrentSerial = nullptr;

void lowerThisThreadsPriority(int niceness)
{
    // Linux applies niceness per thread when given the thread id.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), niceness);
}
}  // namespace

MainQueue& mainQueue()
{
    assert(gMainQueue && "setMainQueue() must run before anything posts to the main queue");
    return *gMainQueue;
}

void setMainQueue(MainQueue* queue) { gMainQueue = queue; }

// ---- Group

void Group::enter()
{
    std::lock_guard lock(mutex_);
    ++count_;
}

void Group::leave()
{
    std::vector<Task> ready;
    {
        std::lock_guard lock(mutex_);
        assert(count_ > 0);
        if (--count_ == 0) {
            ready.swap(waiters_);
            emptied_.notify_all();
        }
    }
    // Posted after the lock is released, so the main queue is free to call back into this group.
    for (auto& task : ready) mainQueue().async(std::move(task));
}

bool Group::isEmpty() const
{
    std::lock_guard lock(mutex_);
    return count_ == 0;
}

bool Group::wait(double seconds) const
{
    std::unique_lock lock(mutex_);
    return emptied_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return count_ == 0; });
}

void Group::notifyMain(Task task)
{
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that leave() takes, so the last leave cannot fall between the
        // check and the push and strand the task.
        if (count_ != 0) {
            waiters_.push_back(std::move(task));
            return;
        }
    }
    mainQueue().async(std::move(task));
}

// ---- SerialQueue

SerialQueue::SerialQueue(std::string label, QoS qos) : label_(std::move(label)), qos_(qos)
{
    thread_ = std::thread([this] { run(); });
}

// Pending jobs are not dropped: run() returns only once jobs_ is empty, so the join waits for them
// all. A job must not destroy its own queue, since a thread cannot join itself.
SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SerialQueue::async(Task task)
{
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::async(Group& group, Task task)
{
    group.enter();
    // The group is captured by reference and must outlive the job.
    async([&group, task = std::move(task)] {
        task();
        group.leave();
    });
}

void SerialQueue::drain()
{
    std::unique_lock lock(mutex_);
    // A running job has already left jobs_, so busy_ is needed to count it. Called from a job on
    // this queue, this would wait forever.
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

bool SerialQueue::isCurrent() const { return tCurrentSerial == this; }

void SerialQueue::run()
{
    tCurrentSerial = this;
    if (qos_ == QoS::Utility) lowerThisThreadsPriority(10);
    for (;;) {
        Task job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, and nothing left to run
            job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
        }
        job();
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
            if (jobs_.empty()) idle_.notify_all();
        }
    }
}

// ---- the shared pool

namespace {

class Pool {
public:
    Pool(unsigned threads, int niceness)
    {
        for (unsigned i = 0; i < threads; ++i) {
            std::thread([this, niceness] {
                if (niceness) lowerThisThreadsPriority(niceness);
                for (;;) {
                    Task job;
                    {
                        std::unique_lock lock(mutex_);
                        wake_.wait(lock, [this] { return !jobs_.empty(); });
                        job = std::move(jobs_.front());
                        jobs_.pop_front();
                    }
                    job();
                }
            }).detach();  // the pool lives as long as the process
        }
    }

    void post(Task task)
    {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> jobs_;
};

unsigned cores()
{
    unsigned n = std::thread::hardware_concurrency();
    // The library may report 0 when the core count is unknown.
    return n ? n : 2;
}

Pool& pool(QoS qos)
{
    // Never destroyed: detached workers may still be running at exit.
    static Pool* interactive = new Pool(std::max(2u, cores()), 0);
    // With 8 cores this makes 4 threads beside 8 interactive ones; with one core, 1 beside 2.
    // QoS::Default shares the interactive pool.
    static Pool* utility = new Pool(std::max(1u, cores() / 2), 10);
    return qos == QoS::Utility ? *utility : *interactive;
}

}  // namespace

void globalQueue(QoS qos, Task task) { pool(qos).post(std::move(task)); }

void globalQueue(QoS qos, Group& group, Task task)
{
    group.enter();
    pool(qos).post([&group, task = std::move(task)] {
        task();
        group.leave();
    });
}

void concurrentPerform(size_t count, const std::function<void(size_t)>& work)
{
    if (count == 0) return;
    struct Parts {
        std::atomic<size_t> next{0};
        std::mutex mutex;
        std::condition_variable finished;
        size_t done = 0;  // guarded by mutex
    };
    // Helpers may start after every part has been taken and the caller has returned: they
    // keep the parts alive and never touch `work` unless they took a part.
    auto parts = std::make_shared<Parts>();
    // Each fetch_add hands out an index once. With count 3 and two takers, 0, 1 and 2 are run,
    // then 3 and 4 end the loops, and the two tallies add up to 3.
    auto take = [count, &work](Parts& p) {
        size_t ran = 0;
        for (size_t i; (i = p.next.fetch_add(1)) < count; ++ran) work(i);
        if (ran == 0) return;
        std::lock_guard lock(p.mutex);
        p.done += ran;
        if (p.done == count) p.finished.notify_all();
    };
    // The caller is one of the workers: 5 parts on 8 cores post 4 helpers, and a single part posts
    // none and runs right here.
    const size_t helpers = std::min<size_t>(count - 1, std::max(2u, cores()) - 1);
    for (size_t i = 0; i < helpers; ++i) pool(QoS::UserInitiated).post([parts, take] { take(*parts); });
    take(*parts);
    std::unique_lock lock(parts->mutex);
    // Running out of indices is not enough: a helper may still be inside a part it took, using the
    // caller's `work`.
    parts->finished.wait(lock, [&] { return parts->done == count; });
}

}  // namespace gd
