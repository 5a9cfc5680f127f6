#pragma once
// For tests of readers that must never block on a FIFO: runs the call on a thread of its own
// and, when it has not returned in time, opens the FIFO for writing, which releases a reader
// stuck in open(). The test then fails with a message instead of hanging. For a reader on a
// worker the test does not own, releaseBlockedReader alone does the same.
//
//   EXPECT_TRUE(returnsWithoutBlocking(fifo, [&] { image = images::decodeFile(fifo); }));

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace gd::test {

// Opens `fifo` for writing and closes it at once, which hands EOF to a reader waiting in
// open() on it; true when there was one. Waits up to `seconds` for such a reader.
inline bool releaseBlockedReader(const std::string& fifo, double seconds = 1)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        // Fails with ENXIO while no reader has the FIFO open.
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

template <class Call>
bool returnsWithoutBlocking(const std::string& fifo, Call call, double seconds = 10)
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
        call();
        done.set_value();
    });
    bool returned = finished.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
    while (!returned && finished.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        releaseBlockedReader(fifo, 0.1);
    worker.join();
    return returned;
}

}  // namespace gd::test
