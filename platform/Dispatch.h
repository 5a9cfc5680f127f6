#pragma once
// Queues in the style the controller was designed around:
//
//   gd::mainQueue().async([] { ... });                 // the GLib main loop (or a test's manual queue)
//   gd::SerialQueue q("org.glimmerdock.Glimmerdock.library", gd::QoS::UserInitiated);
//   q.async(group, [] { ... });                         // runs in order, one at a time, inside `group`
//   gd::globalQueue(gd::QoS::Utility, [] { ... });      // the shared pool
//
// Nothing here blocks the main thread: Group::isEmpty() is the zero-deadline wait.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gd {

using Task = std::function<void()>;

enum class QoS { UserInitiated, Default, Utility };

// The main queue. The real one is the GLib default main context; tests install a
// ManualMainQueue with a virtual clock. async() may be called from any thread.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    virtual void async(Task task) = 0;
    // Runs `task` once, `seconds` from now, on the main thread.
    virtual void after(double seconds, Task task) = 0;
    // Runs `task` every `seconds`, first `seconds` from now, for the life of the process.
    virtual void every(double seconds, Task task) = 0;
    virtual bool isMainThread() const = 0;
};

// The process-wide main queue. setMainQueue() is called once by main() or by a test
// fixture before anything posts; the queue is not owned.
MainQueue& mainQueue();
void setMainQueue(MainQueue* queue);

// Counts members; notifies once it is empty. Members may enter and leave on any thread.
class Group {
public:
    void enter();
    void leave();
    // The zero-deadline wait: true when no member is queued or running. Never blocks.
    bool isEmpty() const;
    // Blocks up to `seconds` for the group to empty; true when it did. For tests and
    // benchmarks only: the program itself never waits on a group.
    bool wait(double seconds) const;
    // Posts `task` to the main queue once the group is empty (at once when it is now).
    void notifyMain(Task task);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable emptied_;
    int64_t count_ = 0;
    std::vector<Task> waiters_;
};

// One worker thread running its jobs in submission order.
class SerialQueue {
public:
    SerialQueue(std::string label, QoS qos);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(Task task);
    // The job is a member of `group` from this call until it has run.
    void async(Group& group, Task task);
    // Blocks until every job submitted so far has run. Tests and benchmarks only.
    void drain();
    bool isCurrent() const;

private:
    void run();

    const std::string label_;
    const QoS qos_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Task> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The shared pool. Utility work runs on fewer threads at a lower scheduling priority,
// so text recognition never competes with a copy or a decode the user is waiting for.
void globalQueue(QoS qos, Task task);
void globalQueue(QoS qos, Group& group, Task task);

// Runs work(0) … work(count - 1) on the user-initiated pool and the calling thread at once,
// and returns when all have run. The caller takes parts itself rather than wait for queued
// ones, so a pool thread may call it too, and a busy pool only makes it slower.
void concurrentPerform(size_t count, const std::function<void(size_t)>& work);

}  // namespace gd
