/*
 * Copies the picture of one output from the compositor through wlr-screencopy and delivers it as
 * an image of the size asked for. A capture repairs the connection if needed, syncs so that the
 * output list is current, hides the registered surfaces over the output, requests a frame and
 * waits, within a limit, until it stands in shared memory. The surfaces then come back while the
 * pool converts and scales the pixels. State has no lock; what it shares with the pool is the
 * ShmBuffer, marked by its busy flag. Success completes on the pool, failure inside the capture
 * call.
 */
#include "platform/linux/wayland/ScreenCaptureWayland.h"

#include "platform/linux/media/PixelRows.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

namespace gd {
namespace {

// A frame comes with the output's next repaint, which screencopy itself asks for: one
// refresh at most. Far beyond that the compositor is not going to send it.
constexpr int kFrameTimeoutMilliseconds = 1000;
// The compositor's answer to a request that needs no repaint.
constexpr int kReplyTimeoutMilliseconds = 1000;
// How long idle buffers are kept after the last capture: a whole output (33 MB at 4K) should
// not stay in memory between showings.
constexpr double kIdleReleaseSeconds = 2.0;
// A soft limit: when all cached buffers are busy, buffer() evicts none and the list grows past it
// until the idle release.
constexpr size_t kCachedBuffers = 4;

using SteadyClock = std::chrono::steady_clock;

std::string errnoText(int code) { return std::strerror(code); }

// The wl_shm formats whose pixels we can read, as the byte order of one pixel in memory.
enum class Layout { BGRX, RGBX, XRGB2101010, XBGR2101010, Unknown };

// The format names list channels from the high bits down in a little-endian word, so XRGB8888 lies
// in memory as b, g, r, x. The alpha variants share a layout with the x ones because their alpha
// bits are not used.
Layout layoutOf(uint32_t format) {
    switch (format) {
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888:
        return Layout::BGRX;
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888:
        return Layout::RGBX;
    case WL_SHM_FORMAT_XRGB2101010:
    case WL_SHM_FORMAT_ARGB2101010:
        return Layout::XRGB2101010;
    case WL_SHM_FORMAT_XBGR2101010:
    case WL_SHM_FORMAT_ABGR2101010:
        return Layout::XBGR2101010;
    default:
        return Layout::Unknown;
    }
}

// One capture's shared memory: a memfd mapped here and known to the compositor as a
// wl_buffer. Busy while the pool converts it; created and destroyed on the main thread.
struct ShmBuffer {
    wl_buffer* buffer = nullptr;
    // MAP_FAILED, not null, marks "not mapped", so the destructor of a half-made buffer skips
    // munmap.
    void* data = MAP_FAILED;
    size_t size = 0;
    uint32_t format = 0;
    int width = 0, height = 0, stride = 0;
    // The pool clears this with release and the main thread reads it with acquire, so the pool's
    // last read of the pixels comes before the compositor is told to write there again.
    std::atomic<bool> busy{false};

    // Any thread: the wl_buffer is gone by then when the pool holds the last reference (the
    // connection's end destroys it).
    ~ShmBuffer() {
        if (buffer) wl_buffer_destroy(buffer);
        if (data != MAP_FAILED) munmap(data, size);
    }
};

// Rows of b, g, r, x bytes, top row first.
std::vector<uint8_t> toBGRX(const ShmBuffer& shm, Layout layout, bool yInvert) {
    // The result is tightly packed: padding at the end of a source row is dropped, so a 1920 pixel
    // row with a stride of 8192 becomes 7680 bytes.
    const int w = shm.width, h = shm.height;
    std::vector<uint8_t> out(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        // An inverted frame has its bottom row first in memory. With h = 3, output row 0 comes
        // from source row 2 and row 2 from row 0.
        const auto* row = static_cast<const uint8_t*>(shm.data) + size_t(yInvert ? h - 1 - y : y) * shm.stride;
        uint8_t* p = out.data() + size_t(y) * w * 4;
        for (int x = 0; x < w; ++x, p += 4, row += 4) {
            switch (layout) {
            case Layout::BGRX:
                p[0] = row[0], p[1] = row[1], p[2] = row[2];
                break;
            case Layout::RGBX:
                p[0] = row[2], p[1] = row[1], p[2] = row[0];
                break;
            case Layout::XRGB2101010:
            case Layout::XBGR2101010: {
                uint32_t v;
                std::memcpy(&v, row, 4);  // little-endian words, as wl_shm defines them
                // Each shift keeps the top 8 of a channel's 10 bits (bits 20-29, 10-19 and 0-9),
                // so 512 becomes 128 and 1023 becomes 255. The cast to uint8_t cuts off the
                // neighbouring channel and the two alpha bits.
                const uint8_t high = uint8_t(v >> 22), middle = uint8_t(v >> 12), low = uint8_t(v >> 2);
                const bool rgb = layout == Layout::XRGB2101010;
                p[0] = rgb ? low : high, p[1] = middle, p[2] = rgb ? high : low;
                break;
            }
            // Not reached from a capture: captureNow() refuses unknown formats before it asks for
            // a buffer.
            case Layout::Unknown:
                break;
            }
            p[3] = 255;
        }
    }
    return out;
}

// Runs on the pool.
Image toImage(const ShmBuffer& shm, bool yInvert, int width, int height) {
    const Layout layout = layoutOf(shm.format);
    std::vector<uint8_t> converted;
    const uint8_t* pixels = static_cast<const uint8_t*>(shm.data);
    size_t stride = size_t(shm.stride);
    // A BGRX frame that is the right way up is used straight from the mapping, with the
    // compositor's own stride. Otherwise the pixels point into `converted`, which is declared
    // outside this block because it must live until the image is made.
    if (layout != Layout::BGRX || yInvert) {
        converted = toBGRX(shm, layout, yInvert);
        pixels = converted.data();
        stride = size_t(shm.width) * 4;
    }
    if (shm.width == width && shm.height == height)
        return images::fromPixels(width, height, PixelFormat::BGRX8, pixels, stride);
    // The size asked for need not be the output's own, for example 1920x1080 from a 3840x2160
    // output; the resampled rows are again packed at width * 4.
    const std::vector<uint8_t> scaled = gd::pixels::resampleBGRX(pixels, shm.width, shm.height, stride, width, height);
    return images::fromPixels(width, height, PixelFormat::BGRX8, scaled.data(), size_t(width) * 4);
}

// One wl_output with its xdg-output. Held by shared_ptr because the listeners keep its raw address
// and a running capture must still be able to read `gone` after the list has dropped it.
struct OutputInfo {
    // The registry's number for the output, which is what capture() takes as displayID. It belongs
    // to one connection, so a reconnect may number the same output differently.
    uint32_t globalName = 0;
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    std::string name;
    int modeWidth = 0, modeHeight = 0;
    int scale = 1;
    bool gone = false;  // its global was removed; a capture in flight on it ends

    // May run twice, since the pointers are cleared. Destroying the proxies also stops their
    // events, which would otherwise write to this object after it is freed.
    void release() {
        if (xdg) zxdg_output_v1_destroy(xdg);
        if (output) {
            // The release request exists from version 3 of wl_output; on an older binding only the
            // local proxy can be destroyed.
            if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
                wl_output_release(output);
            else
                wl_output_destroy(output);
        }
        xdg = nullptr;
        output = nullptr;
    }
};

// What the compositor said about one frame.
struct Frame {
    // Set once a shared-memory buffer has been described; the four numbers below mean nothing
    // before that.
    bool shm = false;
    uint32_t format = 0, width = 0, height = 0, stride = 0;
    // The compositor has listed its buffer choices, so the copy may be requested.
    bool buffersDone = false;
    uint32_t flags = 0;
    bool ready = false;
    bool failed = false;
};

}  // namespace

// The connection and everything bound on it. Idle-release timers hold it weakly, and pool jobs do
// not hold it at all, so neither keeps the connection open after the owner has gone.
struct ScreenCaptureWayland::State {
    struct Request {
        std::string output;
        int width, height;
        Completion completion;
    };

    std::string displayName;  // empty: $WAYLAND_DISPLAY
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_shm* shm = nullptr;
    zwlr_screencopy_manager_v1* screencopy = nullptr;
    zxdg_output_manager_v1* xdgOutputs = nullptr;
    std::vector<std::shared_ptr<OutputInfo>> outputs;
    std::string unusable;  // why nothing can be captured (empty: capture works)
    bool broken = false;   // the connection failed; the next capture connects again
    bool retry = false;    // the last connect() reached no working compositor

    // Ordered by id, so surfaces are hidden and shown in the order they were added.
    std::map<int, Surface> surfaces;
    int nextSurface = 1;

    // Reused between captures of the same size and format; may also hold buffers that the pool is
    // still reading.
    std::vector<std::shared_ptr<ShmBuffer>> buffers;
    SteadyClock::time_point lastCapture;

    ~State() { disconnect(); }

    bool connect();
    void disconnect();
    bool lost();
    void reconnectIfNeeded();
    // Dispatches our connection until `done` holds; false with `error` on a time-out or a
    // broken connection.
    bool waitFor(const std::function<bool()>& done, int timeoutMilliseconds, const std::string& what,
                 std::string* error);
    // A round trip that gives up after a while: a compositor that stops answering never
    // holds the main thread for longer.
    bool sync(std::string* error);
    void watchOutput(const std::shared_ptr<OutputInfo>& output);
    std::shared_ptr<OutputInfo> outputNamed(const std::string& name);

    std::shared_ptr<ShmBuffer> buffer(const Frame& frame, const std::string& output, std::string* error);
    void scheduleIdleRelease(const std::weak_ptr<State>& weak);
    bool captureNow(Request& request, std::string* error);

    static const wl_registry_listener registryListener;
    static const wl_output_listener outputListener;
    static const zxdg_output_v1_listener xdgOutputListener;
    static const zwlr_screencopy_frame_v1_listener frameListener;
};

const wl_registry_listener ScreenCaptureWayland::State::registryListener = {
    .global =
        [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
            auto* self = static_cast<State*>(data);
            const std::string_view which(interface);
            // The first global of each singleton kind is bound and repeats are ignored, so no
            // earlier proxy is overwritten and leaked.
            if (which == wl_shm_interface.name && !self->shm) {
                self->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
            } else if (which == zwlr_screencopy_manager_v1_interface.name && !self->screencopy) {
                self->screencopy = static_cast<zwlr_screencopy_manager_v1*>(
                    wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, std::min(version, 3u)));
            } else if (which == zxdg_output_manager_v1_interface.name && !self->xdgOutputs) {
                self->xdgOutputs = static_cast<zxdg_output_manager_v1*>(
                    wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
                // Globals come in any order: outputs announced before the manager get their
                // xdg-output here, later ones in the branch below.
                for (const auto& output : self->outputs) self->watchOutput(output);
            } else if (which == wl_output_interface.name) {
                auto output = std::make_shared<OutputInfo>();
                output->globalName = name;
                // Version 2 brings the scale; the name comes from xdg-output.
                output->output = static_cast<wl_output*>(
                    wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 3u)));
                // The listener gets the object's heap address, which stays valid when the vector
                // of shared pointers grows.
                wl_output_add_listener(output->output, &outputListener, output.get());
                self->outputs.push_back(output);
                self->watchOutput(output);
            }
        },
    .global_remove =
        [](void* data, wl_registry*, uint32_t name) {
            auto* self = static_cast<State*>(data);
            for (auto it = self->outputs.begin(); it != self->outputs.end(); ++it) {
                // `gone` is set before the entry leaves the list, so a capture waiting on this
                // output ends at once and not at its time-out. The return is needed because erase
                // invalidates the iterator.
                if ((*it)->globalName != name) continue;
                (*it)->gone = true;
                (*it)->release();
                self->outputs.erase(it);
                return;
            }
        },
};

const wl_output_listener ScreenCaptureWayland::State::outputListener = {
    .geometry = [](void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                   int32_t) {},
    .mode =
        [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
            // An output may announce other modes it supports; the current one alone gives the
            // size.
            if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
            auto* output = static_cast<OutputInfo*>(data);
            output->modeWidth = width;
            output->modeHeight = height;
        },
    .done = [](void*, wl_output*) {},
    .scale = [](void* data, wl_output*, int32_t factor) { static_cast<OutputInfo*>(data)->scale = factor; },
    .name = [](void*, wl_output*, const char*) {},
    .description = [](void*, wl_output*, const char*) {},
};

const zxdg_output_v1_listener ScreenCaptureWayland::State::xdgOutputListener = {
    .logical_position = [](void*, zxdg_output_v1*, int32_t, int32_t) {},
    .logical_size = [](void*, zxdg_output_v1*, int32_t, int32_t) {},
    .done = [](void*, zxdg_output_v1*) {},
    .name = [](void* data, zxdg_output_v1*, const char* name) { static_cast<OutputInfo*>(data)->name = name; },
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

const zwlr_screencopy_frame_v1_listener ScreenCaptureWayland::State::frameListener = {
    .buffer =
        [](void* data, zwlr_screencopy_frame_v1* proxy, uint32_t format, uint32_t width, uint32_t height,
           uint32_t stride) {
            auto* frame = static_cast<Frame*>(data);
            // The first shared-memory offer we can read wins; a later one of another format is
            // an alternative we do not need.
            if (frame->shm && layoutOf(frame->format) != Layout::Unknown) return;
            // An unreadable earlier offer is overwritten. If no offer is readable, the last one
            // stays, and its format is the one named in the error.
            frame->shm = true;
            frame->format = format, frame->width = width, frame->height = height, frame->stride = stride;
            // Before version 3 the one buffer event is all there is.
            if (zwlr_screencopy_frame_v1_get_version(proxy) < ZWLR_SCREENCOPY_FRAME_V1_BUFFER_DONE_SINCE_VERSION)
                frame->buffersDone = true;
        },
    .flags = [](void* data, zwlr_screencopy_frame_v1*, uint32_t flags) { static_cast<Frame*>(data)->flags = flags; },
    .ready = [](void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t,
                uint32_t) { static_cast<Frame*>(data)->ready = true; },
    .failed = [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->failed = true; },
    .damage = [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    .linux_dmabuf = [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},
    .buffer_done = [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->buffersDone = true; },
};

// Safe to call for each pairing of output and manager in whatever order they appear: it does
// nothing until both exist and never makes a second xdg-output.
void ScreenCaptureWayland::State::watchOutput(const std::shared_ptr<OutputInfo>& output) {
    if (!xdgOutputs || output->xdg || !output->output) return;
    output->xdg = zxdg_output_manager_v1_get_xdg_output(xdgOutputs, output->output);
    zxdg_output_v1_add_listener(output->xdg, &xdgOutputListener, output.get());
}

// Expects the cleared state that disconnect() leaves. On failure it returns false with the reason
// in `unusable`, and may leave a display open for the next disconnect() to close.
bool ScreenCaptureWayland::State::connect() {
    // A compositor that cannot be reached (yet) is tried again by the next capture; one that
    // lacks a protocol is not.
    retry = true;
    display = wl_display_connect(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) {
        unusable = "cannot connect to the Wayland display: " + errnoText(errno);
        return false;
    }
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, this);
    // The globals, then what each bound output and xdg-output says about itself.
    std::string error;
    // The first pass delivers the globals, whose handlers send the bind requests; the second
    // delivers the answers to those, such as output names and modes. With one pass the outputs
    // could still be nameless.
    for (int pass = 0; pass < 2; ++pass) {
        if (!sync(&error)) {
            unusable = error;
            return false;
        }
    }
    retry = false;
    std::vector<std::string> missing;
    if (!screencopy) missing.push_back("zwlr_screencopy_manager_v1 (wlr-screencopy-unstable-v1)");
    if (!xdgOutputs) missing.push_back("zxdg_output_manager_v1 (xdg-output-unstable-v1)");
    if (!shm) missing.push_back("wl_shm");
    unusable.clear();
    // Joins the names with commas: without xdg-output and wl_shm the message ends in
    // "zxdg_output_manager_v1 (xdg-output-unstable-v1), wl_shm".
    for (const std::string& name : missing) unusable += (unusable.empty() ? "" : ", ") + name;
    if (!unusable.empty()) unusable = "the compositor offers no " + unusable;
    return unusable.empty();
}

void ScreenCaptureWayland::State::disconnect() {
    // A buffer the pool still converts outlives the connection; its wl_buffer does not.
    for (const auto& cached : buffers) {
        // Destroyed and cleared here, while the display still exists, so that a buffer the pool
        // releases later just unmaps its memory.
        if (cached->buffer) wl_buffer_destroy(cached->buffer);
        cached->buffer = nullptr;
    }
    buffers.clear();
    for (const auto& output : outputs) output->release();
    outputs.clear();
    if (screencopy) zwlr_screencopy_manager_v1_destroy(screencopy);
    if (xdgOutputs) zxdg_output_manager_v1_destroy(xdgOutputs);
    if (shm) wl_shm_destroy(shm);
    if (registry) wl_registry_destroy(registry);
    screencopy = nullptr, xdgOutputs = nullptr, shm = nullptr, registry = nullptr;
    // Comes last: the proxies destroyed above belong to this display and must not be touched after
    // it is gone.
    if (display) wl_display_disconnect(display);
    display = nullptr;
    broken = false;
}

// A compositor that went away (a restart) or was not there yet is reached again on the next
// capture; a failure is that capture's error, which its caller logs.
void ScreenCaptureWayland::State::reconnectIfNeeded() {
    if (!lost() && !retry) return;
    disconnect();
    connect();
}

// False without a display; a connection that was never made is covered by `retry` instead.
bool ScreenCaptureWayland::State::lost() { return display && (broken || wl_display_get_error(display) != 0); }

bool ScreenCaptureWayland::State::waitFor(const std::function<bool()>& done, int timeoutMilliseconds,
                                         const std::string& what, std::string* error) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    const int fd = wl_display_get_fd(display);
    // The condition is tested after each dispatch and before the clock, so an answer that has
    // already arrived counts even when the deadline has passed.
    while (wl_display_dispatch_pending(display) >= 0 && !done()) {
        // A successful prepare_read must be matched by read_events or cancel_read, which is why
        // each way out below has one. Non-zero means events are already queued, and the loop
        // dispatches them first.
        if (wl_display_prepare_read(display) != 0) continue;  // events arrived meanwhile
        // The requests must leave before the poll, or the compositor would have nothing to answer.
        // EAGAIN just means the socket is full for now.
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        pollfd watch{fd, POLLIN, 0};
        // Recomputed on each turn, so a stream of unrelated events cannot stretch the wait. Less
        // than a millisecond left counts as none.
        const int polled = left.count() > 0 ? poll(&watch, 1, int(left.count())) : 0;
        if (polled <= 0) {
            wl_display_cancel_read(display);
            if (polled < 0 && errno == EINTR) continue;
            *error = what + " within " + std::to_string(timeoutMilliseconds) + " ms";
            return false;
        }
        if (wl_display_read_events(display) < 0) break;
    }
    if (!lost() && done()) return true;
    // libwayland leaves a flush's EPIPE unrecorded until a read; we keep it ourselves.
    const int code = wl_display_get_error(display) ? wl_display_get_error(display) : errno;
    // Makes lost() true, so the next capture reconnects even where libwayland has recorded no
    // error.
    broken = true;
    *error = "the Wayland connection broke: " + errnoText(code);
    return false;
}

bool ScreenCaptureWayland::State::sync(std::string* error) {
    static const wl_callback_listener listener = {
        .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; },
    };
    bool answered = false;
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &listener, &answered);
    const bool ok = waitFor([&] { return answered; }, kReplyTimeoutMilliseconds, "the compositor did not answer", error);
    // Destroyed after a time-out too: a late answer would otherwise be written to `answered`,
    // which is gone from the stack by then.
    wl_callback_destroy(callback);
    return ok;
}

std::shared_ptr<OutputInfo> ScreenCaptureWayland::State::outputNamed(const std::string& name) {
    for (const auto& output : outputs)
        if (output->name == name) return output;
    return nullptr;
}

std::shared_ptr<ShmBuffer> ScreenCaptureWayland::State::buffer(const Frame& frame, const std::string& output,
                                                              std::string* error) {
    // All four values must match, since the wl_buffer was created with them. The caller marks the
    // buffer busy; here it is just found or made.
    for (const auto& cached : buffers)
        if (cached->format == frame.format && cached->width == int(frame.width) &&
            cached->height == int(frame.height) && cached->stride == int(frame.stride) &&
            !cached->busy.load(std::memory_order_acquire))
            return cached;

    auto made = std::make_shared<ShmBuffer>();
    made->format = frame.format;
    made->width = int(frame.width), made->height = int(frame.height), made->stride = int(frame.stride);
    // For 3840x2160 at a stride of 15360 this is 33177600 bytes. captureNow() has checked that the
    // size fits the int32 that wl_shm takes.
    made->size = size_t(frame.stride) * frame.height;
    const int fd = memfd_create("glimmerdock-capture", MFD_CLOEXEC);
    if (fd < 0) {
        *error = "no memory for the capture of " + output + ": " + errnoText(errno);
        return nullptr;
    }
    // fallocate, not ftruncate: a full tmpfs fails here rather than with SIGBUS when the
    // compositor writes.
    const int allocated = posix_fallocate(fd, 0, off_t(made->size));
    if (allocated == 0) made->data = mmap(nullptr, made->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (allocated != 0 || made->data == MAP_FAILED) {
        *error = "no memory for the capture of " + output + ": " + errnoText(allocated ? allocated : errno);
        close(fd);
        return nullptr;
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int32_t(made->size));
    made->buffer = wl_shm_pool_create_buffer(pool, 0, made->width, made->height, made->stride, made->format);
    wl_shm_pool_destroy(pool);  // the buffer keeps the memory
    // The mapping and the descriptor passed to the compositor keep the memory alive without this
    // one.
    close(fd);
    // Room is made before the new buffer is added, so it cannot be the one evicted. The first idle
    // buffer in the list, the one made earliest, goes.
    if (buffers.size() >= kCachedBuffers) {
        auto idle = std::find_if(buffers.begin(), buffers.end(),
                                 [](const auto& b) { return !b->busy.load(std::memory_order_acquire); });
        if (idle != buffers.end()) buffers.erase(idle);
    }
    buffers.push_back(made);
    return made;
}

void ScreenCaptureWayland::State::scheduleIdleRelease(const std::weak_ptr<State>& weak) {
    lastCapture = SteadyClock::now();
    // After captures at 0 s and 1 s, the timer at 2.05 s sees 1.05 s of rest and does nothing; the
    // one at 3.05 s sees 2.05 s and releases. The extra 0.05 s keeps a timer from arriving just
    // short of its own limit.
    mainQueue().after(kIdleReleaseSeconds + 0.05, [weak] {
        auto self = weak.lock();
        if (!self || SteadyClock::now() - self->lastCapture < std::chrono::duration<double>(kIdleReleaseSeconds))
            return;  // a later capture has its own release coming
        std::erase_if(self->buffers, [](const auto& b) { return !b->busy.load(std::memory_order_acquire); });
        // The compositor maps each buffer too: it lets go of the memory once it hears of it.
        if (self->display) wl_display_flush(self->display);
        if (!self->buffers.empty()) self->scheduleIdleRelease(weak);  // one is still being converted
    });
}

// Blocks until the frame is in shared memory, then leaves the conversion to the pool. True means
// `request` has been moved away and its completion will run there; on false it is untouched and
// the caller must complete it. `error` must come in empty, as it is tested below.
bool ScreenCaptureWayland::State::captureNow(Request& request, std::string* error) {
    const std::shared_ptr<OutputInfo> output = outputNamed(request.output);
    if (!output) {
        *error = "output " + request.output + " is not connected";
        return false;
    }
    const std::string& name = request.output;
    Frame frame;
    zwlr_screencopy_frame_v1* proxy = zwlr_screencopy_manager_v1_capture_output(screencopy, 0, output->output);
    zwlr_screencopy_frame_v1_add_listener(proxy, &frameListener, &frame);
    // Declared after `frame`, so on each return the proxy is destroyed first and no later event
    // can write to a dead Frame.
    struct Destroy {
        zwlr_screencopy_frame_v1* proxy;
        ~Destroy() { zwlr_screencopy_frame_v1_destroy(proxy); }
    } destroy{proxy};
    // Either event ends both waits early. waitFor() then returns true with `error` empty, so the
    // cause has to be worked out afterwards.
    auto ended = [&] { return frame.failed || output->gone; };

    if (!waitFor([&] { return frame.buffersDone || ended(); }, kReplyTimeoutMilliseconds,
                 "the compositor described no buffer for output " + name, error))
        return false;
    if (output->gone) {
        *error = "output " + name + " disappeared during the capture";
        return false;
    }
    if (frame.failed) {
        *error = "the compositor refused to copy output " + name;
        return false;
    }
    if (!frame.shm) {
        *error = "the compositor offers no shared-memory buffer for output " + name;
        return false;
    }
    if (layoutOf(frame.format) == Layout::Unknown) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08x", frame.format);
        *error = "output " + name + " has the pixel format " + code + ", which cannot be read";
        return false;
    }
    // The stride must hold four bytes per pixel, or rows would be read past their end. The
    // INT32_MAX limit is that of the shared-memory pool's size, and with it the values also fit
    // the ints of ShmBuffer.
    if (frame.width == 0 || frame.height == 0 || int64_t(frame.width) * frame.height > images::kMaxPixels ||
        frame.stride < uint64_t(frame.width) * 4 || uint64_t(frame.stride) * frame.height > uint64_t(INT32_MAX)) {
        *error = "output " + name + " offers a " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                 " buffer (stride " + std::to_string(frame.stride) + "), which cannot be captured";
        return false;
    }
    std::shared_ptr<ShmBuffer> shm = buffer(frame, name, error);
    if (!shm) return false;
    shm->busy.store(true, std::memory_order_release);
    zwlr_screencopy_frame_v1_copy(proxy, shm->buffer);
    // A frame that is ready counts even if the output vanished in the same batch of events: its
    // pixels are already complete.
    if (!waitFor([&] { return frame.ready || ended(); }, kFrameTimeoutMilliseconds,
                 "output " + name + " sent no frame", error) ||
        !frame.ready) {
        if (error->empty())
            *error = output->gone ? "output " + name + " disappeared during the capture"
                                  : "the compositor refused to copy output " + name;
        // Whatever the compositor might still write, the buffer is not reused.
        std::erase(buffers, shm);
        shm->busy.store(false, std::memory_order_release);
        return false;
    }
    const bool yInvert = frame.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
    // The job owns its buffer reference and the request, so it finishes even if the
    // ScreenCaptureWayland is destroyed meanwhile.
    globalQueue(QoS::UserInitiated, [shm, yInvert, request = std::move(request)]() mutable {
        Image image = toImage(*shm, yInvert, request.width, request.height);
        shm->busy.store(false, std::memory_order_release);
        shm.reset();  // free for the next capture before the completion runs
        if (image)
            request.completion(std::move(image), std::nullopt);
        else
            request.completion(Image(), "the output's pixels could not be made into an image");
    });
    return true;
}

// A failed connection is logged and not fatal: where the compositor could not be reached, the next
// capture tries again.
ScreenCaptureWayland::ScreenCaptureWayland(const char* displayName) : state_(std::make_shared<State>()) {
    if (displayName) state_->displayName = displayName;
    if (!state_->connect()) log("Glimmerdock: " + state_->unusable + ": screen capture cannot work");
}

ScreenCaptureWayland::~ScreenCaptureWayland() = default;

// Tells the result of the last connection attempt without asking the compositor; a connection lost
// since then shows here after a reconnect has failed.
bool ScreenCaptureWayland::isSupported() const { return state_->unusable.empty(); }

std::vector<ScreenCaptureWayland::Output> ScreenCaptureWayland::outputs() {
    State& s = *state_;
    std::vector<Output> list;
    std::string error;
    // The sync takes in outputs that were plugged in or removed since the last call. Nothing is
    // reconnected here: a lost or silent connection gives an empty list.
    if (!s.display || s.lost() || !s.sync(&error)) return list;
    for (const auto& output : s.outputs)
        list.push_back({output->globalName, output->name, output->modeWidth, output->modeHeight, output->scale});
    return list;
}

// Ids start at 1 and are not reused, so a stale id cannot remove a newer surface.
int ScreenCaptureWayland::addSurface(Surface surface) {
    const int id = state_->nextSurface++;
    state_->surfaces.emplace(id, std::move(surface));
    return id;
}

void ScreenCaptureWayland::removeSurface(int id) { state_->surfaces.erase(id); }

void ScreenCaptureWayland::capture(uint32_t displayID, int pixelWidth, int pixelHeight, Completion completion) {
    if (!completion) completion = [](Image, std::optional<std::string>) {};
    State& s = *state_;
    s.reconnectIfNeeded();
    std::string error;
    // Done before the lookup, so an output that has just appeared can be found by its number.
    if (s.unusable.empty() && !s.sync(&error)) {
        completion(Image(), error);
        return;
    }
    for (const auto& output : s.outputs)
        if (output->globalName == displayID) {
            // A copy, because captureOutput() syncs again and may drop this output, and its name,
            // from the list. The loop must not go on after that call for the same reason.
            const std::string name = output->name;
            captureOutput(name, pixelWidth, pixelHeight, std::move(completion));
            return;
        }
    completion(Image(), s.unusable.empty() ? "display " + std::to_string(displayID) + " is not connected" : s.unusable);
}

void ScreenCaptureWayland::captureOutput(const std::string& output, int pixelWidth, int pixelHeight,
                                         Completion completion) {
    if (!completion) completion = [](Image, std::optional<std::string>) {};
    State& s = *state_;
    s.reconnectIfNeeded();
    if (!s.unusable.empty()) {
        completion(Image(), s.unusable);
        return;
    }
    // Multiplied as 64-bit: 100000 x 100000 is 10000000000, which would overflow an int.
    if (pixelWidth <= 0 || pixelHeight <= 0 || int64_t(pixelWidth) * pixelHeight > images::kMaxPixels) {
        completion(Image(), "invalid capture size " + std::to_string(pixelWidth) + "x" + std::to_string(pixelHeight));
        return;
    }
    // Outputs that came or went since the last capture.
    std::string error;
    if (!s.sync(&error)) {
        completion(Image(), error);
        return;
    }
    State::Request request{output, pixelWidth, pixelHeight, std::move(completion)};
    // Copies: a hide or show may add or remove surfaces.
    std::vector<Surface> hidden;
    for (const auto& [id, surface] : s.surfaces)
        if (surface.isOver && surface.isOver(output)) hidden.push_back(surface);
    // Must come before captureNow(), or the surfaces would be in the picture.
    for (const Surface& surface : hidden)
        if (surface.hide) surface.hide();
    const bool started = s.captureNow(request, &error);
    // Scheduled after failures too, so buffers left from earlier captures are still released.
    s.scheduleIdleRelease(state_);
    // Runs whether or not the capture worked, so no surface stays hidden. The frame is already in
    // shared memory by now, so the surfaces cannot get into it while the pool converts.
    for (const Surface& surface : hidden)
        if (surface.show) surface.show();
    // The request still holds its completion when captureNow() fails; it runs here, once the
    // surfaces are back.
    if (!started) request.completion(Image(), error);
}

}  // namespace gd
