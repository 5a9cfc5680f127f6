#pragma once

// A helper program that holds an input device on the compositor's seat for as long as it
// runs (tests/wayland/virtual_keyboard.cpp, virtual_pointer.cpp, tests/kwin/fake_input.cpp)
// and takes commands a line at a time, answering each once the compositor has taken it.

#include "desktop/DesktopHarness.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace gd::desktop {

class Device {
public:
    explicit Device(const char* helper)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = detail::spawn({helper}, nullptr, out[1], -1, in[0]);
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        ready_ = line() == "ready";
        EXPECT_TRUE(ready_) << helper << " did not start";
    }
    ~Device()
    {
        if (to_) fclose(to_);  // end of input: the helper takes its device away and leaves
        if (from_) fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The helper's answer: "ok", or "error: …" saying why.
    std::string send(const std::string& command)
    {
        if (!ready_) return "(not started)";
        std::fprintf(to_, "%s\n", command.c_str());
        std::fflush(to_);
        return line();
    }

private:
    std::string line()
    {
        char buf[256] = {};
        if (!from_ || !std::fgets(buf, sizeof buf, from_)) return "(nothing)";
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    bool ready_ = false;
};

}  // namespace gd::desktop
