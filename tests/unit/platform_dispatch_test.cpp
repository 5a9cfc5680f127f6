// The queues the controller and the library are built on: order, group membership, the
// zero-deadline test, and the manual main queue's virtual clock that the core tests rely on.

#include "fakes/ManualMainQueue.h"
#include "platform/Dispatch.h"
#include "platform/linux/KeyFileDefaults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace gd;

namespace {

// Checks the serial queue, groups, the global pool and concurrentPerform on real threads, the
// manual main queue on its virtual clock, and then the key-file settings store on real files. The
// fixture installs its own ManualMainQueue as the main queue, so a task posted there runs only
// when the test pumps the queue or advances its clock. Tests with background jobs wait for them
// before reading results, because the jobs refer to the test's local variables. The settings tests
// need no queue; each works in a temporary directory named after the process and removes it at the
// end.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override { setMainQueue(&main); }
    // Runs before the member queue is destroyed, so the global pointer is not left on a dead
    // object.
    void TearDown() override { setMainQueue(nullptr); }
    test::ManualMainQueue main;
};

TEST_F(DispatchTest, SerialQueue_RunsJobsInSubmissionOrderOneAtATime)
{
    SerialQueue queue("test.serial", QoS::UserInitiated);
    // A plain vector is enough although another thread fills it: the queue runs one job at a time,
    // and drain() comes before the first read.
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            // fetch_add returns the value before the addition, so anything but 0 means that
            // another job is inside at this moment.
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    queue.drain();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
}

TEST_F(DispatchTest, Group_IsNotEmptyWhileAMemberIsQueuedOrRunning)
{
    SerialQueue queue("test.group", QoS::Default);
    Group group;
    std::atomic<bool> release{false};
    // This job holds the queue until release is set, so the checks below are certain to see one
    // running and one queued member.
    queue.async(group, [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    queue.async(group, [] {});  // queued behind the running one
    EXPECT_FALSE(group.isEmpty());

    bool notified = false;
    group.notifyMain([&] { notified = true; });
    main.runUntilIdle();
    EXPECT_FALSE(notified) << "the notification must wait for every member";

    release = true;
    ASSERT_TRUE(group.wait(5));
    // The wait on the group can end before its notification has reached the main queue, so the
    // queue is pumped until the task has run, for at most five seconds.
    main.runUntilIdleWaiting(5, [&] { return notified; });
    EXPECT_TRUE(notified);
    EXPECT_TRUE(group.isEmpty());
}

TEST_F(DispatchTest, Group_NotifyOnAnEmptyGroupPostsAtOnce)
{
    Group group;
    bool notified = false;
    // There is no member whose end could trigger the post, so notifyMain has to make it by itself,
    // or the task would never run.
    group.notifyMain([&] { notified = true; });
    EXPECT_FALSE(notified) << "the task goes through the main queue, never runs inline";
    main.runUntilIdle();
    EXPECT_TRUE(notified);
}

TEST_F(DispatchTest, GlobalQueue_RunsOffTheCallingThreadInsideItsGroup)
{
    Group group;
    std::atomic<std::thread::id> ranOn{};
    for (QoS qos : {QoS::UserInitiated, QoS::Utility})
        globalQueue(qos, group, [&] { ranOn = std::this_thread::get_id(); });
    // Both jobs write to ranOn through a reference, so they must be done before it is read and
    // before the test returns.
    ASSERT_TRUE(group.wait(5));
    EXPECT_NE(ranOn.load(), std::this_thread::get_id());
}

// Every part runs once, all of them before the call returns, and the pool threads it runs on
// may themselves split work: a part that waited for queued parts would deadlock there.
TEST_F(DispatchTest, ConcurrentPerform_EachPartOnceBeforeItReturnsEvenNested)
{
    struct Run {
        // Atomics can be neither copied nor moved, so both vectors are built at their final size.
        // Part j of outer part i counts in slot i * 50 + j; part 3 of outer part 2, for example,
        // in slot 103.
        std::vector<std::atomic<int>> outer = std::vector<std::atomic<int>>(64);
        std::vector<std::atomic<int>> inner = std::vector<std::atomic<int>>(64 * 50);
        std::atomic<bool> sawEveryInner{true};
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
    };
    // Shared with the detached thread: if the wait below times out and the test returns, the
    // thread still has valid counters to write to.
    auto run = std::make_shared<Run>();
    // On its own thread, so that a deadlock fails the test instead of hanging it.
    std::thread([run] {
        concurrentPerform(run->outer.size(), [&](size_t i) {
            run->outer[i] += 1;
            concurrentPerform(50, [&](size_t j) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));  // keep the pool busy
                run->inner[i * 50 + j] += 1;
            });
            // The inner call has returned, so its 50 parts must each have run exactly once by now,
            // whatever the other outer parts are doing.
            for (size_t j = 0; j < 50; ++j)
                if (run->inner[i * 50 + j] != 1) run->sawEveryInner = false;
        });
        std::lock_guard lock(run->mutex);
        run->done = true;
        run->finished.notify_all();
    }).detach();
    std::unique_lock lock(run->mutex);
    // The predicate covers a thread that finishes before the wait begins, whose notification would
    // otherwise be missed.
    ASSERT_TRUE(run->finished.wait_for(lock, std::chrono::seconds(60), [&] { return run->done; }))
        << "concurrentPerform did not return";
    for (const auto& n : run->outer) EXPECT_EQ(n.load(), 1);
    for (const auto& n : run->inner) EXPECT_EQ(n.load(), 1);
    EXPECT_TRUE(run->sawEveryInner) << "an inner call returned before its parts had run";
    concurrentPerform(0, [](size_t) { ADD_FAILURE() << "no parts, no calls"; });
}

TEST_F(DispatchTest, ManualMainQueue_RunsDelayedAndRepeatingTasksAtTheirVirtualTimes)
{
    std::vector<std::pair<std::string, double>> ran;
    // The tasks are registered in the reverse of the order in which they fall due, so the order in
    // ran comes from their times and not from registration.
    main.after(10, [&] { ran.emplace_back("once", main.now()); });
    main.every(1800, [&] { ran.emplace_back("every", main.now()); });
    main.async([&] { ran.emplace_back("now", main.now()); });

    main.runUntilIdle();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].first, "now");

    // Stops just short of the ten seconds, where nothing may run; the next step of 0.1 reaches the
    // deadline exactly.
    main.advance(9.9);
    EXPECT_EQ(ran.size(), 1u);
    main.advance(0.1);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[1], std::make_pair(std::string("once"), 10.0));

    // One jump from 10 to 3600 passes two periods of the repeating task. Each run must see its own
    // due time, 1800 and then 3600, not the time the jump ends at.
    main.advance(3600 - 10);
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[2], std::make_pair(std::string("every"), 1800.0));
    EXPECT_EQ(ran[3], std::make_pair(std::string("every"), 3600.0));
}

TEST(KeyFileDefaults, ValuesSurviveAFreshReaderAndAHandEdit)
{
    auto dir = std::filesystem::temp_directory_path() / ("gd-defaults-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    // The glimmerdock folder does not exist yet: reading has to cope with that, and the first
    // write has to create it.
    std::string path = (dir / "glimmerdock" / "defaults.ini").string();
    {
        KeyFileDefaults d(path);
        EXPECT_FALSE(d.boolForKey("didFirstLaunch"));
        d.setBool("didFirstLaunch", true);
        d.setString("libraryPath", "~/Shots");
    }
    // A second object on the same path can only know the values from disk. The "~" comes back as
    // it was stored; expanding it is not the store's job.
    KeyFileDefaults fresh(path);
    EXPECT_TRUE(fresh.boolForKey("didFirstLaunch"));
    EXPECT_EQ(fresh.stringForKey("libraryPath"), "~/Shots");

    // A user edits the file by hand; the next read sees it.
    std::ofstream(path) << "[Glimmerdock]\nlibraryPath=/srv/shots\n";
    EXPECT_EQ(fresh.stringForKey("libraryPath"), "/srv/shots");
    // The edited text no longer has this key, so a value remembered from the earlier read would
    // show up here.
    EXPECT_FALSE(fresh.boolForKey("didFirstLaunch"));

    fresh.removeKey("libraryPath");
    EXPECT_FALSE(fresh.stringForKey("libraryPath").has_value());
    std::filesystem::remove_all(dir);
}

// Neither reading nor writing may fail on text that is not a key file: reads give the defaults,
// and a write leaves a file that a new reader understands.
TEST(KeyFileDefaults, ADamagedFileReadsAsEmpty)
{
    auto dir = std::filesystem::temp_directory_path() / ("gd-defaults-bad-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "defaults.ini").string();
    std::ofstream(path) << "\x01\x02 not = a [key file\n[[[";
    KeyFileDefaults d(path);
    EXPECT_FALSE(d.boolForKey("didFirstLaunch"));
    d.setBool("askedScreenAccess", true);
    EXPECT_TRUE(KeyFileDefaults(path).boolForKey("askedScreenAccess"));
    std::filesystem::remove_all(dir);
}

// A slip in a hand edit makes the whole file unreadable; the next write must not throw
// away the user's other settings with it.
TEST(KeyFileDefaults, WriteOverAnUnreadableFileKeepsItsText)
{
    auto dir = std::filesystem::temp_directory_path() / ("gd-defaults-slip-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string path = (dir / "defaults.ini").string();
    const std::string text = "[Glimmerdock]\nlibraryPath=/srv/shots\nthis line has no equals sign\n";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the store looks at it.
    std::ofstream(path) << text;
    KeyFileDefaults d(path);
    d.setBool("didFirstLaunch", true);
    EXPECT_TRUE(KeyFileDefaults(path).boolForKey("didFirstLaunch"));
    // The unreadable text is kept beside the settings under the added ending .damaged, and must be
    // the same to the byte.
    std::ifstream in(path + ".damaged");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, text);
    std::filesystem::remove_all(dir);
}

// A write replaces the settings file as a whole: a link in its place (a dotfiles checkout)
// is replaced, its target is never written, and a temporary a kill left is cleared.
TEST(KeyFileDefaults, WriteReplacesALinkAndClearsLeftovers)
{
    auto dir = std::filesystem::temp_directory_path() / ("gd-defaults-link-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "dotfiles");
    const std::string target = (dir / "dotfiles" / "defaults.ini").string();
    std::ofstream(target) << "[Glimmerdock]\nlibraryPath=/srv/shots\n";
    const std::string path = (dir / "defaults.ini").string();
    std::filesystem::create_symlink(target, path);
    // Two leftovers that differ only in the settings file they belong to. The write may clear the
    // one named after defaults.ini and must leave the other.
    std::ofstream(dir / ".defaults.ini.tmp-Ab12Cd") << "[Glimm";
    std::ofstream(dir / ".other.ini.tmp-Ab12Cd") << "not ours";

    KeyFileDefaults d(path);
    d.setBool("didFirstLaunch", true);
    // symlink_status looks at the link itself; status would follow it and report a regular file
    // even if the link were still there.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_TRUE(KeyFileDefaults(path).boolForKey("didFirstLaunch"));
    // The value was read through the link and has to be carried over into the new file that takes
    // its place.
    EXPECT_EQ(KeyFileDefaults(path).stringForKey("libraryPath"), "/srv/shots");
    EXPECT_FALSE(KeyFileDefaults(target).boolForKey("didFirstLaunch")) << "written through the link";
    EXPECT_FALSE(std::filesystem::exists(dir / ".defaults.ini.tmp-Ab12Cd"));
    EXPECT_TRUE(std::filesystem::exists(dir / ".other.ini.tmp-Ab12Cd"));
    std::filesystem::remove_all(dir);
}

}  // namespace
