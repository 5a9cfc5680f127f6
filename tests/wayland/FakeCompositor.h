#pragma once
// A Wayland compositor of our own, for the faults a real one cannot be made to show on
// demand. It differs from a real compositor in every way that is not asked for here: it
// draws nothing, has no surfaces, no seat and no repaint; it offers wl_shm (libwayland's),
// one output with an xdg-output name, and screencopy only when `screencopy` is set. Its
// screencopy answers each copy at once as `behaviour` says, filling the buffer with
// FakeCompositor::pixel(). It runs on a thread of its own from start() to the destructor.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct wl_display;

namespace gd::testing {

class FakeCompositor {
public:
    enum class Behaviour {
        Copy,            // buffer, copy, flags, ready
        Refuse,          // "failed" after the copy request
        RemoveOutput,    // the output's global goes away after the copy request; no answer
        Silent,          // never answers the copy request
    };
    struct Options {
        bool screencopy = true;
        bool xdgOutput = true;
        Behaviour behaviour = Behaviour::Copy;
        uint32_t format = 1;  // WL_SHM_FORMAT_XRGB8888
        bool yInvert = false;
        int width = 64, height = 48;  // the output's mode and the buffer offered
        int scale = 1;
        std::string outputName = "FAKE-1";
    };

    explicit FakeCompositor(Options options);
    ~FakeCompositor();

    // The socket's name in $XDG_RUNTIME_DIR, for wl_display_connect().
    const std::string& socket() const { return socket_; }
    // overlay_cursor of the last capture request; -1 before any.
    int lastOverlayCursor() const { return lastOverlayCursor_.load(); }
    int captureRequests() const { return captureRequests_.load(); }

    // What the fake writes at (x, y) of the output, as r, g, b.
    static void pixel(int x, int y, uint8_t rgb[3]);

    struct Impl;

private:
    Options options_;
    std::string socket_;
    wl_display* display_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> lastOverlayCursor_{-1};
    std::atomic<int> captureRequests_{0};
    Impl* impl_ = nullptr;
};

}  // namespace gd::testing
