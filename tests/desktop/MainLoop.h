#pragma once

// Waiting on GLib's default main context, for tests and benchmarks that drive a backend in
// their own process (a capture, a window of theirs) instead of the whole program.

#include "platform/Image.h"

#include <glib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace gd::testing {

// Runs the default main context until `done` holds; false once `seconds` have passed.
inline bool runUntil(const std::function<bool()>& done, double seconds = 10)
{
    // A steady tick so that results arriving from the pool are noticed without other events.
    const guint tick = g_timeout_add(1, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const gint64 deadline = g_get_monotonic_time() + gint64(seconds * 1e6);
    bool ok = true;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

inline void pumpFor(double seconds)
{
    const gint64 until = g_get_monotonic_time() + gint64(seconds * 1e6);
    runUntil([&] { return g_get_monotonic_time() >= until; }, seconds + 1);
}

struct CaptureResult {
    Image image;
    std::optional<std::string> error;
    int calls = 0;         // how many times the completion ran: once, or the capture is broken
    bool completed = false;  // within the wait
};

using CaptureCompletion = std::function<void(Image, std::optional<std::string>)>;

// One capture through the real main loop: `start` begins it with the completion to call.
// After the first completion the loop runs a little longer, so a second one would be counted.
inline CaptureResult captureAndWait(const std::function<void(CaptureCompletion)>& start, double seconds = 10)
{
    struct Shared {
        std::mutex mutex;
        CaptureResult result;
        std::atomic<int> calls{0};
    };
    auto shared = std::make_shared<Shared>();
    start([shared](Image image, std::optional<std::string> error) {
        std::lock_guard lock(shared->mutex);
        shared->result.image = std::move(image);
        shared->result.error = std::move(error);
        shared->calls.fetch_add(1);
    });
    const bool completed = runUntil([&] { return shared->calls.load() > 0; }, seconds);
    pumpFor(0.05);
    std::lock_guard lock(shared->mutex);
    CaptureResult result = shared->result;
    result.calls = shared->calls.load();
    result.completed = completed;
    return result;
}

}  // namespace gd::testing
