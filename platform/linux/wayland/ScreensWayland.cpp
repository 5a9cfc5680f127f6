/*
 * Builds the list of screens by joining GDK's monitors with what the compositor says about each
 * output, and finds the output in use by briefly mapping a surface. The constructor binds the
 * compositor's globals on a private event queue in one round trip. After that, refresh() requests
 * an xdg-output for each monitor missing from the map, and the listeners fill its OutputInfo while
 * that queue is dispatched. The queries are const but update this shared state through refresh().
 * On a display that is not Wayland the state stays empty, so they return an empty list, nullopt or
 * null.
 */
#include "platform/linux/wayland/ScreensWayland.h"

#include "platform/Log.h"

#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <wayland-client.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace gd {

namespace wayland {

// Flips the y axis about the bottom of the whole layout, not of the single output, so outputs of
// different heights keep their relative places. With layoutBottom 1440, an output at y 0 and 1080
// high gets the origin y 1440 - (0 + 1080) = 360, while one that is 1440 high gets 0.
Rect fromLogical(int x, int y, int width, int height, int layoutBottom)
{
    return Rect{{double(x), double(layoutBottom - (y + height))}, {double(width), double(height)}};
}

}  // namespace wayland

namespace {

// What xdg-output says about one output; filled by its events.
struct OutputInfo {
    // Null when the compositor has no xdg-output manager or GDK gave no wl_output; whoever drops
    // the entry destroys it first.
    zxdg_output_v1* xdg = nullptr;
    std::string name;
    // A width or height of zero means that no size has arrived, and screens() then keeps GDK's
    // geometry.
    int x = 0, y = 0, width = 0, height = 0;
};

void onLogicalPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y)
{
    auto* info = static_cast<OutputInfo*>(data);
    info->x = x;
    info->y = y;
}
void onLogicalSize(void* data, zxdg_output_v1*, int32_t width, int32_t height)
{
    auto* info = static_cast<OutputInfo*>(data);
    info->width = width;
    info->height = height;
}
// Values are stored as each event arrives, so nothing waits for this one. The empty handlers still
// have to exist, because libwayland aborts when an event reaches a null listener slot.
void onDone(void*, zxdg_output_v1*) {}
void onName(void* data, zxdg_output_v1*, const char* name) { static_cast<OutputInfo*>(data)->name = name ? name : ""; }
void onDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener = {onLogicalPosition, onLogicalSize, onDone, onName, onDescription};

}  // namespace

struct ScreensWayland::State {
    GdkDisplay* gdk = nullptr;
    wl_display* display = nullptr;
    wl_event_queue* queue = nullptr;
    wl_display* wrapper = nullptr;  // the display on our queue
    wl_registry* registry = nullptr;
    // This and the next three stay null when the compositor does not offer them. Without the
    // manager outputs have no names of their own; without any one of the others screenUserIsOn()
    // gives nullopt.
    zxdg_output_manager_v1* outputManager = nullptr;
    zwlr_layer_shell_v1* layerShell = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    std::map<GdkMonitor*, std::unique_ptr<OutputInfo>> outputs;  // GDK holds the monitors
    gulong removedHandler = 0;
    bool warnedNoNames = false;

    // Runs during the constructor's round trip, once per global. Binding a version above the
    // advertised one is a protocol error, hence the min(): a compositor offering xdg-output 2 is
    // bound at 2, one offering 4 at 3. The bound objects inherit the registry's queue, and so do
    // the objects made from them.
    static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version)
    {
        auto* s = static_cast<State*>(data);
        if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0)
            s->outputManager = static_cast<zxdg_output_manager_v1*>(
                wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
        else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0)
            s->layerShell = static_cast<zwlr_layer_shell_v1*>(wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, 1));
        else if (std::strcmp(interface, wl_compositor_interface.name) == 0)
            s->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, std::min(version, 4u)));
        else if (std::strcmp(interface, wl_shm_interface.name) == 0)
            s->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    }
    static void onGlobalRemove(void*, wl_registry*, uint32_t) {}

    // GDK may reuse a freed monitor's address, so the entry has to go with its monitor; otherwise
    // refresh() would take a new monitor at that address for a known one and keep the old name and
    // size.
    static void onMonitorRemoved(GdkDisplay*, GdkMonitor* monitor, gpointer data)
    {
        auto* s = static_cast<State*>(data);
        auto it = s->outputs.find(monitor);
        if (it == s->outputs.end()) return;
        // The proxy goes before its OutputInfo, since the listener holds a raw pointer to that.
        if (it->second->xdg) zxdg_output_v1_destroy(it->second->xdg);
        s->outputs.erase(it);
    }

    // Names every monitor GDK knows; one round trip when one is new.
    void refresh()
    {
        if (!display) return;
        // Handles only events already read from the connection into our queue and does not block,
        // so a moved or resized output is picked up here without a round trip.
        wl_display_dispatch_queue_pending(display, queue);  // updates that came meanwhile
        bool asked = false;
        const int n = gdk_display_get_n_monitors(gdk);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(gdk, i);
            if (outputs.count(monitor)) continue;
            // Has its own allocation, so the address handed to the listener stays valid when the
            // pointer is moved into the map below.
            auto info = std::make_unique<OutputInfo>();
            wl_output* output = gdk_wayland_monitor_get_wl_output(monitor);
            if (outputManager && output) {
                info->xdg = zxdg_output_manager_v1_get_xdg_output(outputManager, output);
                zxdg_output_v1_add_listener(info->xdg, &kXdgOutputListener, info.get());
                asked = true;
            }
            // Stored even without an xdg-output, so that the monitor is not tried again on the
            // next call.
            outputs.emplace(monitor, std::move(info));
        }
        // The compositor answers requests in order, so when this returns the position, size and
        // name of the new outputs have been delivered.
        if (asked) wl_display_roundtrip_queue(display, queue);
    }
};

ScreensWayland::ScreensWayland(GdkDisplay* display) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.gdk = display ? display : gdk_display_get_default();
    // Leaves s.display null, which is the mark the other methods test before they touch anything
    // Wayland.
    if (!s.gdk || !GDK_IS_WAYLAND_DISPLAY(s.gdk)) return;
    s.display = gdk_wayland_display_get_wl_display(s.gdk);
    s.queue = wl_display_create_queue(s.display);
    // The queue is set on a wrapper because setting it on the display itself would affect GDK's
    // use of it. The registry made from the wrapper is on our queue from the start, so none of its
    // events can land on GDK's queue before a later reassignment.
    s.wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(s.display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(s.wrapper), s.queue);
    s.registry = wl_display_get_registry(s.wrapper);
    static const wl_registry_listener kRegistryListener = {State::onGlobal, State::onGlobalRemove};
    wl_registry_add_listener(s.registry, &kRegistryListener, &s);
    wl_display_roundtrip_queue(s.display, s.queue);
    if (!s.outputManager) log("Glimmerdock: the compositor offers no xdg-output; outputs cannot be told apart by name");
    // The handler gets a pointer into state_, so the destructor has to disconnect it before the
    // state is freed.
    s.removedHandler = g_signal_connect(s.gdk, "monitor-removed", G_CALLBACK(State::onMonitorRemoved), &s);
}

ScreensWayland::~ScreensWayland()
{
    State& s = *state_;
    if (!s.display) return;
    g_signal_handler_disconnect(s.gdk, s.removedHandler);
    // Proxies go before the queue they are attached to, and the xdg-outputs before the manager
    // that made them. The wl_display belongs to GDK and stays open.
    for (auto& [monitor, info] : s.outputs)
        if (info->xdg) zxdg_output_v1_destroy(info->xdg);
    if (s.outputManager) zxdg_output_manager_v1_destroy(s.outputManager);
    if (s.layerShell) zwlr_layer_shell_v1_destroy(s.layerShell);
    if (s.compositor) wl_compositor_destroy(s.compositor);
    if (s.shm) wl_shm_destroy(s.shm);
    wl_registry_destroy(s.registry);
    wl_proxy_wrapper_destroy(s.wrapper);
    wl_event_queue_destroy(s.queue);
}

std::vector<Screen> ScreensWayland::screens() const
{
    State& s = *state_;
    std::vector<Screen> result;
    if (!s.display) return result;
    s.refresh();
    struct Row {
        std::string name;
        GdkRectangle logical;
        int scale;
    };
    std::vector<Row> rows;
    // The flip in fromLogical() needs the lowest edge of all outputs, so the rows are gathered
    // first and turned into screens in a second pass.
    int bottom = INT_MIN;
    const int n = gdk_display_get_n_monitors(s.gdk);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(s.gdk, i);
        const OutputInfo* info = s.outputs.count(monitor) ? s.outputs.at(monitor).get() : nullptr;
        Row row;
        gdk_monitor_get_geometry(monitor, &row.logical);  // logical, where GDK had xdg-output
        // The compositor's own logical rectangle wins over GDK's once it has a real size.
        if (info && info->width > 0 && info->height > 0) row.logical = {info->x, info->y, info->width, info->height};
        row.name = info && !info->name.empty() ? info->name : "";
        if (row.name.empty()) {
            const char* model = gdk_monitor_get_model(monitor);
            // The number keeps equal models apart: two unnamed monitors of the model "headless"
            // become "headless-1" and "headless-2". It follows GDK's order, so it can change when
            // a monitor goes.
            row.name = std::string(model ? model : "output") + "-" + std::to_string(i + 1);
        }
        row.scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        // An output without an area is left out of the result and must not move the bottom edge
        // either.
        if (row.logical.width <= 0 || row.logical.height <= 0) continue;
        bottom = std::max(bottom, row.logical.y + row.logical.height);
        rows.push_back(std::move(row));
    }
    for (const Row& row : rows) {
        Screen screen;
        screen.displayID = row.name;
        screen.frame = wayland::fromLogical(row.logical.x, row.logical.y, row.logical.width, row.logical.height, bottom);
        screen.backingScaleFactor = row.scale;
        result.push_back(std::move(screen));
    }
    return result;
}

std::optional<Screen> ScreensWayland::mainScreen() const
{
    // Wayland has no primary output; GDK calls the first one primary, and so do we.
    std::vector<Screen> all = screens();
    if (all.empty()) return std::nullopt;
    return all.front();
}

namespace {

// Lives on the stack of screenUserIsOn() as listener data, so the surface and layer objects
// pointing to it are destroyed before that method returns.
struct Probe {
    uint32_t serial = 0;
    bool configured = false, closed = false;
    wl_output* entered = nullptr;
};

void onProbeConfigure(void* data, zwlr_layer_surface_v1*, uint32_t serial, uint32_t, uint32_t)
{
    auto* p = static_cast<Probe*>(data);
    p->serial = serial;
    p->configured = true;
}
void onProbeClosed(void* data, zwlr_layer_surface_v1*) { static_cast<Probe*>(data)->closed = true; }
const zwlr_layer_surface_v1_listener kProbeListener = {onProbeConfigure, onProbeClosed};

void onProbeEnter(void* data, wl_surface*, wl_output* output)
{
    auto* p = static_cast<Probe*>(data);
    // The first output entered is kept, should the surface touch more than one.
    if (!p->entered) p->entered = output;
}
void onProbeLeave(void*, wl_surface*, wl_output*) {}
const wl_surface_listener kProbeSurfaceListener = {onProbeEnter, onProbeLeave};

// A 1×1 fully transparent buffer: invisible wherever the compositor puts it.
wl_buffer* transparentPixel(wl_shm* shm)
{
    int fd = memfd_create("glimmerdock-probe", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    wl_buffer* buffer = nullptr;
    // One pixel of four bytes, which is also the stride passed below.
    if (ftruncate(fd, 4) == 0) {  // zero-filled: alpha 0
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, 4);
        buffer = wl_shm_pool_create_buffer(pool, 0, 1, 1, 4, WL_SHM_FORMAT_ARGB8888);
        // The buffer keeps the pool's memory alive, and libwayland duplicated the descriptor when
        // the request was made, so both can be released here.
        wl_shm_pool_destroy(pool);
    }
    close(fd);
    return buffer;
}

}  // namespace

// Maps a tiny surface without naming an output and reads from its enter event where the compositor
// put it. This costs two blocking round trips, plus one if refresh() meets a new monitor. A
// surface that is refused or closed, or enters no output, gives nullopt.
std::optional<Screen> ScreensWayland::screenUserIsOn() const
{
    State& s = *state_;
    if (!s.display || !s.layerShell || !s.compositor || !s.shm) return std::nullopt;
    Probe probe;
    wl_surface* surface = wl_compositor_create_surface(s.compositor);
    wl_surface_add_listener(surface, &kProbeSurfaceListener, &probe);
    wl_region* nothing = wl_compositor_create_region(s.compositor);
    // An empty input region lets pointer and touch input through to whatever lies below.
    wl_surface_set_input_region(surface, nothing);
    wl_region_destroy(nothing);
    // No output: the compositor picks, as it would for the overlay itself.
    zwlr_layer_surface_v1* layer = zwlr_layer_shell_v1_get_layer_surface(
        s.layerShell, surface, nullptr, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "glimmerdock-probe");
    zwlr_layer_surface_v1_add_listener(layer, &kProbeListener, &probe);
    zwlr_layer_surface_v1_set_size(layer, 1, 1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    // Layer-shell wants this first commit without a buffer; the compositor answers with a
    // configure event, and attaching a buffer before acknowledging that is a protocol error.
    wl_surface_commit(surface);
    wl_display_roundtrip_queue(s.display, s.queue);
    wl_buffer* buffer = nullptr;
    if (probe.configured && !probe.closed) {
        zwlr_layer_surface_v1_ack_configure(layer, probe.serial);
        buffer = transparentPixel(s.shm);
        if (buffer) {
            wl_surface_attach(surface, buffer, 0, 0);
            wl_surface_commit(surface);
            // Only a surface with a buffer is mapped, so the enter event can arrive in this round
            // trip at the earliest.
            wl_display_roundtrip_queue(s.display, s.queue);
        }
    }
    // The layer role is destroyed before the surface that carries it, and the flush below sends
    // the requests now instead of with the next round trip.
    zwlr_layer_surface_v1_destroy(layer);
    wl_surface_destroy(surface);
    if (buffer) wl_buffer_destroy(buffer);
    wl_display_flush(s.display);
    if (!probe.entered) return std::nullopt;

    const int n = gdk_display_get_n_monitors(s.gdk);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(s.gdk, i);
        // The proxy in the enter event is the one GDK bound, since both share one connection, so
        // comparing pointers is enough.
        if (gdk_wayland_monitor_get_wl_output(monitor) != probe.entered) continue;
        s.refresh();
        const std::string name = s.outputs.count(monitor) ? s.outputs.at(monitor)->name : "";
        for (Screen& screen : screens())
            if (screen.displayID == name) return screen;
    }
    return std::nullopt;
}

GdkMonitor* ScreensWayland::monitorNamed(const std::string& name) const
{
    State& s = *state_;
    // Outputs that reported no name hold an empty string, so an empty request would match one of
    // them by accident.
    if (!s.display || name.empty()) return nullptr;
    s.refresh();
    for (auto& [monitor, info] : s.outputs)
        if (info->name == name) return monitor;
    return nullptr;
}

wl_output* ScreensWayland::outputNamed(const std::string& name) const
{
    GdkMonitor* monitor = monitorNamed(name);
    return monitor ? gdk_wayland_monitor_get_wl_output(monitor) : nullptr;
}

}  // namespace gd
