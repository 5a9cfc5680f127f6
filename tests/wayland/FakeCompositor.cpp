/*
 * Serves a small Wayland display to a client under test and answers its screen capture requests in
 * a chosen way. The constructor creates the display, its socket and its globals, then starts the
 * thread that runs the event loop, so a client can connect once it returns. From then on the
 * protocol handlers run on that thread: binding a global creates a resource, capturing creates a
 * frame, and copying the frame acts on the configured behaviour. Handlers are plain C callbacks,
 * so they reach the options and counters through the Impl pointer stored as user data on each
 * resource.
 */
#include "wayland/FakeCompositor.h"

#include "wlr-screencopy-unstable-v1-server-protocol.h"
#include "xdg-output-unstable-v1-server-protocol.h"

#include <unistd.h>
#include <wayland-server.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace gd::testing {

// State behind the user data pointer that the protocol callbacks receive. Being nested in
// FakeCompositor, it lets them reach the private members through `owner`.
struct FakeCompositor::Impl {
    FakeCompositor* owner = nullptr;
    // Null once RemoveOutput has destroyed the global.
    wl_global* output = nullptr;
};

namespace {

// Valid only for resources whose user data was set to impl_, as every bind and create handler here
// does.
FakeCompositor::Impl* implOf(wl_resource* resource) {
    return static_cast<FakeCompositor::Impl*>(wl_resource_get_user_data(resource));
}

// Serves both the "destroy" and the "release" requests, which have the same signature.
void destroyResource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

}  // namespace

// Gives each channel its own gradient, so swapped channels, shifted rows or a flipped picture show
// up in a comparison. Values wrap at 256: (10, 4) gives 41, 22, 42, while at (63, 47) blue is 330
// and is stored as 74.
void FakeCompositor::pixel(int x, int y, uint8_t rgb[3]) {
    rgb[0] = uint8_t(x * 4 + 1);
    rgb[1] = uint8_t(y * 5 + 2);
    rgb[2] = uint8_t((x + y) * 3);
}

namespace {

// Writes the pattern in the buffer's format; 10-bit channels get the 8-bit value in their top bits.
void fill(const FakeCompositor::Options& o, wl_shm_buffer* shm) {
    // The pixels live in memory shared with the client; libwayland needs accesses bracketed by
    // begin and end to survive a client that shrinks its pool meanwhile.
    wl_shm_buffer_begin_access(shm);
    auto* base = static_cast<uint8_t*>(wl_shm_buffer_get_data(shm));
    const int stride = wl_shm_buffer_get_stride(shm);
    for (int y = 0; y < o.height; ++y) {
        const int row = o.yInvert ? o.height - 1 - y : y;
        for (int x = 0; x < o.width; ++x) {
            uint8_t c[3];
            FakeCompositor::pixel(x, y, c);
            uint8_t* p = base + size_t(row) * stride + size_t(x) * 4;
            uint32_t v = 0;
            switch (o.format) {
            case WL_SHM_FORMAT_XRGB8888:
            case WL_SHM_FORMAT_ARGB8888:
                v = 0xffu << 24 | uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
                break;
            case WL_SHM_FORMAT_XBGR8888:
            case WL_SHM_FORMAT_ABGR8888:
                v = 0xffu << 24 | uint32_t(c[2]) << 16 | uint32_t(c[1]) << 8 | c[0];
                break;
            case WL_SHM_FORMAT_XRGB2101010:
                // Each channel is 10 bits wide, so an 8-bit value is shifted two further than the
                // channel's start: 41 becomes 164. The top two bits are set to full alpha.
                v = 3u << 30 | uint32_t(c[0]) << 22 | uint32_t(c[1]) << 12 | uint32_t(c[2]) << 2;
                break;
            case WL_SHM_FORMAT_XBGR2101010:
                v = 3u << 30 | uint32_t(c[2]) << 22 | uint32_t(c[1]) << 12 | uint32_t(c[0]) << 2;
                break;
            // For any other format v stays 0 and the buffer is filled with zeros.
            default:
                break;
            }
            std::memcpy(p, &v, 4);  // little-endian, as wl_shm's formats are
        }
    }
    wl_shm_buffer_end_access(shm);
}

}  // namespace

FakeCompositor::FakeCompositor(Options options) : options_(std::move(options)) {
    display_ = wl_display_create();
    impl_ = new Impl{this};
    if (!display_ || wl_display_init_shm(display_) != 0) throw std::runtime_error("fake compositor: no display");
    // libwayland's wl_shm takes only ARGB8888 and XRGB8888 unless told more.
    if (options_.format > WL_SHM_FORMAT_XRGB8888) wl_display_add_shm_format(display_, options_.format);
    // The process id keeps test programs running side by side apart, and the counter moves on when
    // a name is already taken. The loop ends at the first socket that could be added.
    for (int n = 0; n < 100 && socket_.empty(); ++n) {
        const std::string name = "gd-fake-" + std::to_string(getpid()) + "-" + std::to_string(n);
        if (wl_display_add_socket(display_, name.c_str()) == 0) socket_ = name;
    }
    if (socket_.empty()) throw std::runtime_error("fake compositor: no socket (is XDG_RUNTIME_DIR set?)");

    // libwayland keeps the pointer to a handler table and does not copy it, so the tables are
    // static and outlive the constructor.
    static const struct wl_output_interface outputImpl = {.release = destroyResource};
    impl_->output = wl_global_create(display_, &wl_output_interface, 3, impl_, [](wl_client* client, void* data,
                                                                                 uint32_t version, uint32_t id) {
        auto* impl = static_cast<Impl*>(data);
        const Options& o = impl->owner->options_;
        wl_resource* resource = wl_resource_create(client, &wl_output_interface, int(version), id);
        wl_resource_set_implementation(resource, &outputImpl, impl, nullptr);
        wl_output_send_geometry(resource, 0, 0, 0, 0, WL_OUTPUT_SUBPIXEL_UNKNOWN, "fake", "fake",
                                WL_OUTPUT_TRANSFORM_NORMAL);
        wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT, o.width, o.height, 60000);
        // Scale and done exist only from version 2 of wl_output; a client bound to version 1 must
        // not be sent them.
        if (version >= 2) {
            wl_output_send_scale(resource, o.scale);
            wl_output_send_done(resource);
        }
    });

    if (options_.xdgOutput) {
        static const struct zxdg_output_v1_interface xdgOutputImpl = {.destroy = destroyResource};
        static const struct zxdg_output_manager_v1_interface managerImpl = {
            .destroy = destroyResource,
            .get_xdg_output =
                [](wl_client* client, wl_resource* manager, uint32_t id, wl_resource*) {
                    Impl* impl = implOf(manager);
                    const Options& o = impl->owner->options_;
                    wl_resource* resource =
                        wl_resource_create(client, &zxdg_output_v1_interface, wl_resource_get_version(manager), id);
                    wl_resource_set_implementation(resource, &xdgOutputImpl, impl, nullptr);
                    zxdg_output_v1_send_logical_position(resource, 0, 0);
                    // The logical size is the mode divided by the scale in whole numbers: 64x48 at
                    // scale 2 is announced as 32x24.
                    zxdg_output_v1_send_logical_size(resource, o.width / o.scale, o.height / o.scale);
                    zxdg_output_v1_send_name(resource, o.outputName.c_str());
                },
        };
        wl_global_create(display_, &zxdg_output_manager_v1_interface, 3, impl_,
                         [](wl_client* client, void* data, uint32_t version, uint32_t id) {
                             wl_resource* resource =
                                 wl_resource_create(client, &zxdg_output_manager_v1_interface, int(version), id);
                             wl_resource_set_implementation(resource, &managerImpl, data, nullptr);
                         });
    }

    if (options_.screencopy) {
        static const struct zwlr_screencopy_frame_v1_interface frameImpl = {
            .copy =
                [](wl_client*, wl_resource* frame, wl_resource* buffer) {
                    Impl* impl = implOf(frame);
                    const Options& o = impl->owner->options_;
                    switch (o.behaviour) {
                    case Behaviour::Copy: {
                        wl_shm_buffer* shm = wl_shm_buffer_get(buffer);
                        // Only a shared memory buffer of exactly the offered size is accepted.
                        // Anything else is a protocol error, which ends the client's connection.
                        if (!shm || wl_shm_buffer_get_width(shm) != o.width || wl_shm_buffer_get_height(shm) != o.height) {
                            wl_resource_post_error(frame, ZWLR_SCREENCOPY_FRAME_V1_ERROR_INVALID_BUFFER, "bad buffer");
                            return;
                        }
                        fill(o, shm);
                        // Flags go out before ready, because ready ends the frame and the client
                        // must already know which way up the rows are.
                        zwlr_screencopy_frame_v1_send_flags(frame, o.yInvert ? ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT : 0);
                        zwlr_screencopy_frame_v1_send_ready(frame, 0, 0, 0);
                        break;
                    }
                    case Behaviour::Refuse:
                        zwlr_screencopy_frame_v1_send_failed(frame);
                        break;
                    case Behaviour::RemoveOutput:
                        // Clearing the pointer below keeps a second copy request from destroying
                        // the global twice.
                        if (impl->output) wl_global_destroy(impl->output);
                        impl->output = nullptr;
                        break;
                    case Behaviour::Silent:
                        break;
                    }
                },
            .destroy = destroyResource,
            .copy_with_damage = [](wl_client*, wl_resource*, wl_resource*) {},
        };
        static const struct zwlr_screencopy_manager_v1_interface managerImpl = {
            .capture_output =
                [](wl_client* client, wl_resource* manager, uint32_t id, int32_t overlayCursor, wl_resource*) {
                    Impl* impl = implOf(manager);
                    FakeCompositor* owner = impl->owner;
                    const Options& o = owner->options_;
                    // Stored before the counter goes up, so a test thread that sees the new count
                    // also sees this request's cursor value, or a later one.
                    owner->lastOverlayCursor_ = overlayCursor;
                    ++owner->captureRequests_;
                    const int version = wl_resource_get_version(manager);
                    wl_resource* frame = wl_resource_create(client, &zwlr_screencopy_frame_v1_interface, version, id);
                    wl_resource_set_implementation(frame, &frameImpl, impl, nullptr);
                    // The stride is four bytes a pixel, 256 for a width of 64, which suits every
                    // format that fill() writes.
                    zwlr_screencopy_frame_v1_send_buffer(frame, o.format, uint32_t(o.width), uint32_t(o.height),
                                                         uint32_t(o.width) * 4);
                    // The buffer_done event exists only from version 3 of the protocol.
                    if (version >= 3) zwlr_screencopy_frame_v1_send_buffer_done(frame);
                },
            .capture_output_region = [](wl_client*, wl_resource*, uint32_t, int32_t, wl_resource*, int32_t, int32_t,
                                        int32_t, int32_t) {},
            .destroy = destroyResource,
        };
        wl_global_create(display_, &zwlr_screencopy_manager_v1_interface, 3, impl_,
                         [](wl_client* client, void* data, uint32_t version, uint32_t id) {
                             wl_resource* resource =
                                 wl_resource_create(client, &zwlr_screencopy_manager_v1_interface, int(version), id);
                             wl_resource_set_implementation(resource, &managerImpl, data, nullptr);
                         });
    }

    // Not wl_display_run(): a terminate that comes before it starts would be lost.
    thread_ = std::thread([this] {
        wl_event_loop* loop = wl_display_get_event_loop(display_);
        while (!stop_.load()) {
            // Waits at most 20 ms for events, so stop_ is noticed soon even when no client says
            // anything.
            wl_event_loop_dispatch(loop, 20);
            // Events sent by the handlers sit in each client's output buffer until flushed;
            // without this a client could wait for an answer already given.
            wl_display_flush_clients(display_);
        }
    });
}

// The order matters. The loop is stopped and joined first, since libwayland's display must not be
// used from two threads at once; then clients go before the display they belong to, and impl_ goes
// last because resources and globals point to it.
FakeCompositor::~FakeCompositor() {
    stop_ = true;
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    delete impl_;
}

}  // namespace gd::testing
