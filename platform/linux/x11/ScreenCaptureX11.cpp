#include "platform/linux/x11/ScreenCaptureX11.h"

#include "platform/linux/media/PixelRows.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/linux/x11/x11Monitors.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/shm.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace gd {
namespace {

// The screen is taken as repainted once no damage has reached the uncovered area for this
// long, and never waited for longer than the bound: a clock or a video elsewhere on the
// monitor damages it forever.
constexpr gint64 kQuietMicroseconds = 30000;
constexpr gint64 kRepaintBoundMicroseconds = 150000;
// Without XDamage there is nothing to watch: give the other clients a fixed time.
constexpr gint64 kBlindWaitMicroseconds = 100000;
constexpr guint kTickMilliseconds = 5;
// How long idle segments are kept after the last capture.
constexpr guint kIdleReleaseSeconds = 2;
// Idle segments kept for reuse; one per monitor size is the common case.
constexpr size_t kCachedSegments = 4;
// A capture at the monitor's size is read a band of about this many bytes at a time into a
// ring of this many slots (4 MB of shared memory at any size), with this many requests ahead.
constexpr size_t kSlotBytes = size_t(1) << 20;
constexpr int kSlots = 4;
constexpr int kRequestsAhead = 2;
// A band's progress through the ring.
constexpr uint8_t kWaiting = 0, kClaimed = 1, kDone = 2;

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
};

Box intersect(Box a, Box b) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    return Box{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

Box unite(Box a, Box b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return Box{x0, y0, x1 - x0, y1 - y0};
}

std::string xErrorText(Display* display, int code) {
    char text[256] = {};
    XGetErrorText(display, code, text, sizeof text);
    return std::string(text) + " (X error " + std::to_string(code) + ")";
}

// A shared-memory image the X server writes the root's pixels into. Busy while the pool
// converts it; only the main thread creates, attaches and detaches it.
struct Segment {
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    int width = 0, height = 0;
    bool attached = false;  // the server holds it (main thread only)
    bool keptWhileIdle = false;
    std::atomic<bool> busy{false};

    Segment() { info.shmid = -1; info.shmaddr = reinterpret_cast<char*>(-1); }
    ~Segment() {
        if (image) {
            image->data = nullptr;  // shared memory, not the image's own allocation
            XDestroyImage(image);   // frees the structure only; no request to the server
        }
        if (info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
    }
};

// The pixels of one capture on their way to the pool: a busy shared segment, or an image of
// XGetImage's own. Leaving releases them; no X request is made here, so any thread may.
struct Pixels {
    std::shared_ptr<Segment> segment;
    XImage* owned = nullptr;

    const XImage* image() const { return segment ? segment->image : owned; }
    ~Pixels() {
        if (segment) segment->busy.store(false, std::memory_order_release);
        if (owned) XDestroyImage(owned);
    }
};

bool isBGRX(const XImage& image) {
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
           image.green_mask == 0x00ff00 && image.blue_mask == 0x0000ff;
}

uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long max = mask >> shift;
    const unsigned long value = (pixel & mask) >> shift;
    return uint8_t((value * 255 + max / 2) / max);
}

// Any other visual (16-bit, big-endian servers) into b, g, r, x bytes.
std::vector<uint8_t> toBGRX(const XImage& image) {
    std::vector<uint8_t> out(size_t(image.width) * image.height * 4);
    XImage& source = const_cast<XImage&>(image);  // XGetPixel only reads
    uint8_t* p = out.data();
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x, p += 4) {
            const unsigned long pixel = XGetPixel(&source, x, y);
            p[0] = channel(pixel, image.blue_mask);
            p[1] = channel(pixel, image.green_mask);
            p[2] = channel(pixel, image.red_mask);
            p[3] = 255;
        }
    return out;
}

// Runs on the pool.
Image toImage(const XImage& image, int width, int height, std::vector<uint8_t> profile) {
    std::vector<uint8_t> converted;
    const uint8_t* pixels = reinterpret_cast<const uint8_t*>(image.data);
    size_t stride = size_t(image.bytes_per_line);
    if (!isBGRX(image)) {
        converted = toBGRX(image);
        pixels = converted.data();
        stride = size_t(image.width) * 4;
    }
    if (image.width == width && image.height == height)
        return images::fromPixels(width, height, PixelFormat::BGRX8, pixels, stride, std::move(profile));
    const std::vector<uint8_t> scaled = gd::pixels::resampleBGRX(pixels, image.width, image.height, stride, width, height);
    return images::fromPixels(width, height, PixelFormat::BGRX8, scaled.data(), size_t(width) * 4,
                              std::move(profile));
}

// A display profile has to be an RGB one to describe the root's pixels; anything else is
// ignored rather than attached to every capture.
bool isRGBProfile(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 132) return false;
    const uint32_t declared = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    return declared >= 132 && declared <= bytes.size() && std::memcmp(&bytes[36], "acsp", 4) == 0 &&
           std::memcmp(&bytes[16], "RGB ", 4) == 0;
}

}  // namespace

struct ScreenCaptureX11::State {
    struct Request {
        std::string displayID;
        int width, height;
        Completion completion;
    };
    // One of our windows taken off the screen for a capture: moved out of the root's area
    // (`movedAway`, from `x`, `y` to `awayX`, `awayY`, device pixels), or unmapped.
    struct OffScreen {
        GtkWidget* window;  // holds a reference
        Window xid;
        bool hadFocus;
        bool overrideRedirect;
        bool movedAway = false;
        int x = 0, y = 0, awayX = 0, awayY = 0;
    };

    GdkDisplay* gdk = nullptr;
    Display* x = nullptr;
    Window root = None;

    bool shmUsable = false;  // cleared for the rest of the run once the server refuses an attach
    int damageEventBase = 0;
    bool damageUsable = false;
    int inputOpcode = -1;  // XInput2's major opcode, for its focus events

    std::vector<std::shared_ptr<Segment>> segments;
    guint idleRelease = 0;  // drops the segments once captures have stopped for a while

    // While `waiting` is not empty our windows are off the screen and every new capture joins it.
    std::vector<Request> waiting;
    std::vector<OffScreen> offScreen;
    std::vector<std::function<void()>> windowsBack;  // run once `offScreen` is on screen again
    Box uncovered;          // root pixels our windows covered, watched for repaint
    Damage damage = None;
    guint tick = 0;
    bool filtering = false;
    gint64 offScreenAt = 0;
    gint64 lastDamage = 0;
    bool sawDamage = false;

    ~State();

    std::shared_ptr<Segment> segment(int width, int height, bool keepWhileIdle = false);
    void releaseSegment(const std::shared_ptr<Segment>& segment);
    // Through a shared segment when `tryShared` and the server takes one, else XGetImage.
    std::shared_ptr<Pixels> readPixels(Box box, std::string* error, bool tryShared = true);
    std::vector<uint8_t> rootProfile();
    Box rootBox();

    // Reads now and hands the conversion to the pool; false when nothing was read, with
    // `error` unless the monitor has gone.
    bool captureNow(const Request& request, std::string* error);
    // The same for a capture kept at the monitor's size, read a band at a time through a
    // ring of shared memory. False when it cannot be read so, with `failed` set when the
    // server refused a band (logged); the completion is then left to the caller.
    bool captureInBands(Box box, const Request& request, bool* failed);
    std::vector<GtkWidget*> ownWindowsOver(Box monitor);
    void takeOffAndWait(const std::vector<GtkWidget*>& windows);
    bool moveAway(OffScreen& item, Box screen);
    void finishWaiting();
    bool isUnmappedWindow(Window window);

    void scheduleIdleRelease();
    static gboolean onIdleRelease(gpointer data);
    static GdkFilterReturn onXEvent(GdkXEvent* xevent, GdkEvent* event, gpointer data);
    static gboolean onTick(gpointer data);
};

ScreenCaptureX11::State::~State() {
    if (idleRelease) g_source_remove(idleRelease);
    windowsBack.clear();  // their owners are going too
    if (!waiting.empty()) finishWaiting();
    for (const auto& segment : segments) releaseSegment(segment);
}

Box ScreenCaptureX11::State::rootBox() {
    XWindowAttributes attributes;
    gdk_x11_display_error_trap_push(gdk);
    const Status ok = XGetWindowAttributes(x, root, &attributes);
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return ok ? Box{0, 0, attributes.width, attributes.height} : Box{};
}

void ScreenCaptureX11::State::releaseSegment(const std::shared_ptr<Segment>& segment) {
    if (segment->attached) {
        gdk_x11_display_error_trap_push(gdk);
        XShmDetach(x, &segment->info);
        gdk_x11_display_error_trap_pop_ignored(gdk);
        segment->attached = false;
    }
}

// A segment holds a whole monitor (33 MB at 4K) in shared memory; between showings a
// background utility should not keep it. The ring of banded reads (4 MB) is the exception.
void ScreenCaptureX11::State::scheduleIdleRelease() {
    if (idleRelease) g_source_remove(idleRelease);
    idleRelease = g_timeout_add_seconds(kIdleReleaseSeconds, onIdleRelease, this);
}

gboolean ScreenCaptureX11::State::onIdleRelease(gpointer data) {
    auto* state = static_cast<State*>(data);
    state->idleRelease = 0;
    bool converting = false;
    for (auto it = state->segments.begin(); it != state->segments.end();) {
        if ((*it)->keptWhileIdle) {
            ++it;
        } else if (!(*it)->busy.load(std::memory_order_acquire)) {
            state->releaseSegment(*it);
            it = state->segments.erase(it);
        } else {
            converting = true;
            ++it;
        }
    }
    if (converting) state->scheduleIdleRelease();
    return G_SOURCE_REMOVE;
}

std::shared_ptr<Segment> ScreenCaptureX11::State::segment(int width, int height, bool keepWhileIdle) {
    scheduleIdleRelease();
    for (const auto& cached : segments)
        if (cached->width == width && cached->height == height && !cached->busy.load(std::memory_order_acquire))
            return cached;

    auto made = std::make_shared<Segment>();
    made->width = width;
    made->height = height;
    made->keptWhileIdle = keepWhileIdle;
    const int screen = DefaultScreen(x);
    made->image = XShmCreateImage(x, DefaultVisual(x, screen), unsigned(DefaultDepth(x, screen)), ZPixmap, nullptr,
                                  &made->info, unsigned(width), unsigned(height));
    if (!made->image) return nullptr;
    const size_t bytes = size_t(made->image->bytes_per_line) * size_t(height);
    made->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (made->info.shmid < 0) {
        log("Glimmerdock: shared memory for a screen capture failed: " + std::string(std::strerror(errno)));
        return nullptr;
    }
    made->info.shmaddr = static_cast<char*>(shmat(made->info.shmid, nullptr, 0));
    made->image->data = made->info.shmaddr;
    made->info.readOnly = False;
    if (made->info.shmaddr == reinterpret_cast<char*>(-1)) {
        shmctl(made->info.shmid, IPC_RMID, nullptr);
        made->image->data = nullptr;
        return nullptr;
    }
    // Fresh shared pages cost the server a fault each that allocates and clears the page;
    // allocated here in one call, the server's first write finds them and ours reads them
    // without faulting. Only a hint: older systems refuse it.
    madvise(made->info.shmaddr, bytes, MADV_POPULATE_WRITE);
    gdk_x11_display_error_trap_push(gdk);
    XShmAttach(x, &made->info);
    XSync(x, False);
    const int error = gdk_x11_display_error_trap_pop(gdk);
    // Marked for removal now, so the segment goes away with the last detach even if we crash.
    shmctl(made->info.shmid, IPC_RMID, nullptr);
    if (error) {
        // A server on another machine cannot map our memory; it never will in this run.
        log("Glimmerdock: XShmAttach failed: " + xErrorText(x, error) + "; capturing with XGetImage");
        shmUsable = false;
        return nullptr;
    }
    made->attached = true;

    segments.push_back(made);
    for (auto it = segments.begin(); segments.size() > kCachedSegments && it != segments.end();) {
        if (*it != made && !(*it)->busy.load(std::memory_order_acquire)) {
            releaseSegment(*it);
            it = segments.erase(it);
        } else {
            ++it;
        }
    }
    return made;
}

std::shared_ptr<Pixels> ScreenCaptureX11::State::readPixels(Box box, std::string* error, bool tryShared) {
    if (shmUsable && tryShared) {
        if (auto shared = segment(box.width, box.height)) {
            gdk_x11_display_error_trap_push(gdk);
            const Bool ok = XShmGetImage(x, root, shared->image, box.x, box.y, AllPlanes);
            const int code = gdk_x11_display_error_trap_pop(gdk);
            if (ok && !code) {
                shared->busy.store(true, std::memory_order_release);
                auto pixels = std::make_shared<Pixels>();
                pixels->segment = std::move(shared);
                return pixels;
            }
            log("Glimmerdock: XShmGetImage failed: " + (code ? xErrorText(x, code) : std::string("no image")) +
                "; trying XGetImage");
        }
    }
    gdk_x11_display_error_trap_push(gdk);
    XImage* image = XGetImage(x, root, box.x, box.y, unsigned(box.width), unsigned(box.height), AllPlanes, ZPixmap);
    const int code = gdk_x11_display_error_trap_pop(gdk);
    if (!image || code) {
        if (image) XDestroyImage(image);
        *error = "XGetImage failed: " + (code ? xErrorText(x, code) : std::string("no image"));
        return nullptr;
    }
    auto pixels = std::make_shared<Pixels>();
    pixels->owned = image;
    return pixels;
}

std::vector<uint8_t> ScreenCaptureX11::State::rootProfile() {
    const Atom atom = XInternAtom(x, "_ICC_PROFILE", True);
    if (atom == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(gdk);
    const int status = XGetWindowProperty(x, root, atom, 0, LONG_MAX / 4, False, XA_CARDINAL, &type, &format,
                                          &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(gdk);
    std::vector<uint8_t> bytes;
    if (status == Success && data && type == XA_CARDINAL && format == 8) bytes.assign(data, data + count);
    if (data) XFree(data);
    if (!bytes.empty() && !isRGBProfile(bytes)) {
        log("Glimmerdock: ignoring the root window's _ICC_PROFILE: not an RGB ICC profile");
        bytes.clear();
    }
    return bytes;
}

bool ScreenCaptureX11::State::captureNow(const Request& request, std::string* error) {
    const std::optional<x11::Monitor> monitor = x11::monitorNamed(x, request.displayID);
    // A monitor that has gone is no failure of the capture service: nothing, and no error.
    if (!monitor) return false;
    // A monitor declared larger than the root is read as far as the root goes.
    const Box box = intersect(Box{monitor->x, monitor->y, monitor->width, monitor->height}, rootBox());
    if (box.empty()) {
        *error = "display " + monitor->name + " lies outside the screen";
        return false;
    }
    bool sharedFailed = false;
    if (box.width == request.width && box.height == request.height && captureInBands(box, request, &sharedFailed))
        return true;
    std::shared_ptr<Pixels> pixels = readPixels(box, error, !sharedFailed);
    if (!pixels) return false;
    globalQueue(QoS::UserInitiated, [pixels = std::move(pixels), request, profile = rootProfile()]() mutable {
        Image image = toImage(*pixels->image(), request.width, request.height, std::move(profile));
        pixels.reset();  // the segment is free for the next capture before the completion runs
        if (image)
            request.completion(std::move(image), std::nullopt);
        else
            request.completion(Image(), "the screen's pixels could not be made into an image");
    });
    return true;
}

bool ScreenCaptureX11::State::captureInBands(Box box, const Request& request, bool* failed) {
    if (!shmUsable) return false;
    // A ring of a few bands, whatever the monitor's size: the server writes one slot while the
    // pool converts the others, the slots stay in the cache between the two, and a first
    // capture faults in a few megabytes of shared memory rather than the whole monitor.
    const size_t stride = size_t(box.width) * 4;
    const int slotRows = int(std::max<size_t>(16, kSlotBytes / stride));
    const int ringRows = std::min(box.height, slotRows * kSlots);
    // The ring stays between showings: making and attaching it again costs the next first
    // capture about 7 ms at 3840x2160, for 4 MB kept.
    std::shared_ptr<Segment> shared = segment(box.width, ringRows, /*keepWhileIdle=*/true);
    if (!shared || !isBGRX(*shared->image) || size_t(shared->image->bytes_per_line) != stride) return false;
    const int count = (box.height + slotRows - 1) / slotRows;

    // Shared by the band jobs; the last one to finish a band makes the image. A band is
    // converted by whoever claims it first: its pool job, or the main thread when it needs
    // the slot back before the pool got to it.
    struct Bands {
        std::shared_ptr<Pixels> pixels;  // keeps the segment busy until every band is copied
        images::ImageRows rows;
        std::unique_ptr<std::atomic<uint8_t>[]> state;  // kWaiting, kClaimed, kDone
        std::atomic<int> left;
        int height = 0, slotRows = 0;
        size_t stride = 0;
        std::vector<uint8_t> profile;
        Completion completion;
        Bands(int width, int height, int count)
            : rows(width, height, PixelFormat::BGRX8), state(new std::atomic<uint8_t>[size_t(count)]), left(count) {
            for (int i = 0; i < count; ++i) state[i].store(kWaiting, std::memory_order_relaxed);
        }
        const uint8_t* slot(int band) const {
            return reinterpret_cast<const uint8_t*>(pixels->segment->image->data) + size_t(band % kSlots) * slotRows * stride;
        }
        // Converts the band unless another thread has claimed it.
        void convert(int band) {
            uint8_t expected = kWaiting;
            if (!state[band].compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) return;
            rows.copyRows(band * slotRows, std::min(slotRows, height - band * slotRows), slot(band), stride);
            state[band].store(kDone, std::memory_order_release);
            state[band].notify_all();
            if (left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
            Image image = std::move(rows).image(std::move(profile));
            pixels.reset();  // the segment is free for the next capture before the completion runs
            if (image)
                completion(std::move(image), std::nullopt);
            else
                completion(Image(), "the screen's pixels could not be made into an image");
        }
        // The slot of `band` may be written again once this returns.
        void waitFor(int band) {
            convert(band);
            for (uint8_t now; (now = state[band].load(std::memory_order_acquire)) != kDone;) state[band].wait(now);
        }
    };
    auto bands = std::make_shared<Bands>(box.width, box.height, count);
    if (!bands->rows) return false;
    bands->height = box.height;
    bands->slotRows = slotRows;
    bands->stride = stride;
    bands->profile = rootProfile();
    bands->completion = request.completion;
    shared->busy.store(true, std::memory_order_release);
    bands->pixels = std::make_shared<Pixels>();
    bands->pixels->segment = shared;

    // Requests are sent ahead of the replies, so the server goes from one band to the next
    // without waiting for a round trip.
    xcb_connection_t* connection = XGetXCBConnection(x);
    std::vector<xcb_shm_get_image_cookie_t> cookies(static_cast<size_t>(count));
    int sent = 0;
    auto send = [&](int band) {
        if (band >= kSlots) bands->waitFor(band - kSlots);
        const int first = band * slotRows;
        cookies[size_t(band)] = xcb_shm_get_image(
            connection, xcb_window_t(root), int16_t(box.x), int16_t(box.y + first), uint16_t(box.width),
            uint16_t(std::min(slotRows, box.height - first)), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, uint32_t(shared->info.shmseg),
            uint32_t(size_t(band % kSlots) * slotRows * stride));
    };
    for (int band = 0; band < count; ++band) {
        while (sent < count && sent < band + kRequestsAhead) send(sent++);
        xcb_flush(connection);
        xcb_generic_error_t* error = nullptr;
        xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(connection, cookies[size_t(band)], &error);
        const bool ok = reply && !error;
        std::free(reply);
        if (!ok) {
            // The bands handed on so far are copied and dropped: `left` never reaches zero.
            const int code = error ? error->error_code : 0;
            std::free(error);
            for (int later = band + 1; later < sent; ++later)
                xcb_discard_reply(connection, cookies[size_t(later)].sequence);
            log("Glimmerdock: XShmGetImage failed: " + (code ? xErrorText(x, code) : std::string("no image")) +
                "; trying XGetImage");
            *failed = true;
            return false;
        }
        globalQueue(QoS::UserInitiated, [bands, band] { bands->convert(band); });
    }
    return true;
}

std::vector<GtkWidget*> ScreenCaptureX11::State::ownWindowsOver(Box monitor) {
    std::vector<GtkWidget*> over;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        GtkWidget* widget = GTK_WIDGET(item->data);
        if (gtk_widget_get_display(widget) != gdk || !gtk_widget_get_mapped(widget)) continue;
        GdkWindow* window = gtk_widget_get_window(widget);
        if (!window || !GDK_IS_X11_WINDOW(window) || !gdk_window_is_visible(window)) continue;
        if (gdk_window_get_window_type(window) == GDK_WINDOW_OFFSCREEN) continue;
        GdkRectangle frame;
        gdk_window_get_frame_extents(window, &frame);
        const int scale = gdk_window_get_scale_factor(window);
        const Box box{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
        if (!intersect(box, monitor).empty()) over.push_back(widget);
    }
    g_list_free(toplevels);
    return over;
}

bool ScreenCaptureX11::State::moveAway(OffScreen& item, Box screen) {
    if (screen.empty()) return false;
    XWindowAttributes attributes;
    gdk_x11_display_error_trap_push(gdk);
    const Status ok = XGetWindowAttributes(x, item.xid, &attributes);
    if (ok) XMoveWindow(x, item.xid, screen.x + screen.width, attributes.y);
    if (gdk_x11_display_error_trap_pop(gdk) || !ok) return false;
    // Nothing reparents an override-redirect window: its place is relative to the root.
    item.movedAway = true;
    item.x = attributes.x;
    item.y = attributes.y;
    item.awayX = screen.x + screen.width;
    item.awayY = attributes.y;
    return true;
}

void ScreenCaptureX11::State::takeOffAndWait(const std::vector<GtkWidget*>& windows) {
    const Box screen = rootBox();
    uncovered = Box{};
    if (damageUsable) {
        gdk_x11_display_error_trap_push(gdk);
        damage = XDamageCreate(x, root, XDamageReportRawRectangles);
        if (gdk_x11_display_error_trap_pop(gdk)) damage = None;
    }
    gdk_window_add_filter(nullptr, &State::onXEvent, this);
    filtering = true;

    for (GtkWidget* widget : windows) {
        GdkWindow* window = gtk_widget_get_window(widget);
        GdkRectangle frame;
        gdk_window_get_frame_extents(window, &frame);
        const int scale = gdk_window_get_scale_factor(window);
        uncovered = unite(uncovered, intersect(Box{frame.x * scale, frame.y * scale, frame.width * scale,
                                                   frame.height * scale},
                                               screen));
        const bool focused = gtk_window_has_toplevel_focus(GTK_WINDOW(widget)) || gtk_window_is_active(GTK_WINDOW(widget));
        OffScreen item{GTK_WIDGET(g_object_ref(widget)), gdk_x11_window_get_xid(window), focused,
                       gdk_window_get_window_type(window) == GDK_WINDOW_TEMP};
        // An override-redirect window is moved out of the root's area, still mapped, still
        // holding the keyboard. Unmapped behind GTK's back, GTK would drop every key event
        // addressed to it meanwhile, among them the web view's second pass of a key its page
        // left unhandled; the web view would then hand the next key to GTK instead of the page.
        // A managed window is unmapped (the window manager keeps managed windows on the
        // screen), by GDK, not GTK: the widgets stay mapped in GTK's eyes, so nothing of ours
        // reacts as to a closing window, and GTK's state is right again once it is shown.
        if (!item.overrideRedirect || !moveAway(item, screen)) gdk_window_hide(window);
        offScreen.push_back(item);
    }
    XSync(x, False);
    offScreenAt = g_get_monotonic_time();
    lastDamage = 0;
    sawDamage = false;
    tick = g_timeout_add(kTickMilliseconds, &State::onTick, this);
}

gboolean ScreenCaptureX11::State::onTick(gpointer data) {
    auto* self = static_cast<State*>(data);
    const gint64 now = g_get_monotonic_time();
    const gint64 waited = now - self->offScreenAt;
    const bool repainted = self->damage != None ? self->sawDamage && now - self->lastDamage >= kQuietMicroseconds
                                                 : waited >= kBlindWaitMicroseconds;
    if (!repainted && waited < kRepaintBoundMicroseconds) return G_SOURCE_CONTINUE;
    self->tick = 0;
    self->finishWaiting();
    return G_SOURCE_REMOVE;
}

void ScreenCaptureX11::State::finishWaiting() {
    if (tick) {
        g_source_remove(tick);
        tick = 0;
    }
    // Every capture is read before anything of ours comes back on the screen.
    std::vector<Request> requests = std::move(waiting);
    waiting.clear();
    std::vector<std::pair<Completion, std::string>> failed;
    for (Request& request : requests) {
        std::string error;
        if (!captureNow(request, &error)) failed.emplace_back(std::move(request.completion), std::move(error));
    }

    if (damage != None) {
        gdk_x11_display_error_trap_push(gdk);
        XDamageDestroy(x, damage);
        gdk_x11_display_error_trap_pop_ignored(gdk);
        damage = None;
    }
    std::vector<OffScreen> restore = std::move(offScreen);
    offScreen.clear();
    for (const OffScreen& item : restore) {
        GdkWindow* window = gtk_widget_get_window(item.window);
        if (item.movedAway) {
            // Back unless its owner has placed it meanwhile; also when it was hidden meanwhile,
            // so that it is shown again where it belongs.
            if (!window || gtk_widget_in_destruction(item.window)) continue;
            XWindowAttributes attributes;
            gdk_x11_display_error_trap_push(gdk);
            if (XGetWindowAttributes(x, item.xid, &attributes) && attributes.x == item.awayX &&
                attributes.y == item.awayY)
                XMoveWindow(x, item.xid, item.x, item.y);
            gdk_x11_display_error_trap_pop_ignored(gdk);
            continue;
        }
        // Hidden or destroyed by its owner meanwhile: it stays as its owner left it.
        if (window && gtk_widget_get_mapped(item.window) && !gtk_widget_in_destruction(item.window)) {
            gdk_window_show(window);
            if (item.hadFocus) {
                if (item.overrideRedirect) {
                    // As the panel does: an override-redirect window is focused only this way.
                    gdk_x11_display_error_trap_push(gdk);
                    XSetInputFocus(x, item.xid, RevertToParent, CurrentTime);
                    gdk_x11_display_error_trap_pop_ignored(gdk);
                } else {
                    gtk_window_present_with_time(GTK_WINDOW(item.window), gdk_x11_get_server_time(window));
                }
            }
        }
    }
    XSync(x, False);
    if (filtering) {
        gdk_window_remove_filter(nullptr, &State::onXEvent, this);
        filtering = false;
    }
    for (const OffScreen& item : restore) g_object_unref(item.window);
    std::vector<std::function<void()>> back = std::move(windowsBack);
    windowsBack.clear();
    for (auto& then : back) then();
    for (auto& [completion, error] : failed)
        completion(Image(), error.empty() ? std::nullopt : std::optional<std::string>(error));
}

bool ScreenCaptureX11::State::isUnmappedWindow(Window window) {
    // The focus may sit on a child of the toplevel (GDK's focus window, a web view's window).
    for (int depth = 0; window != None && window != root && depth < 8; ++depth) {
        for (const OffScreen& item : offScreen)
            if (!item.movedAway && item.xid == window) return true;
        Window parentRoot = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        gdk_x11_display_error_trap_push(gdk);
        const Status ok = XQueryTree(x, window, &parentRoot, &parent, &children, &count);
        gdk_x11_display_error_trap_pop_ignored(gdk);
        if (children) XFree(children);
        if (!ok) return false;
        window = parent;
    }
    return false;
}

GdkFilterReturn ScreenCaptureX11::State::onXEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<State*>(data);
    XEvent* event = static_cast<XEvent*>(xevent);
    if (event->xany.display != self->x) return GDK_FILTER_CONTINUE;  // the filter sees every display's events
    if (self->damage != None && event->type == self->damageEventBase + XDamageNotify) {
        const auto* notify = reinterpret_cast<const XDamageNotifyEvent*>(event);
        if (notify->damage != self->damage) return GDK_FILTER_CONTINUE;
        const Box area{notify->area.x, notify->area.y, notify->area.width, notify->area.height};
        if (!intersect(area, self->uncovered).empty()) {
            self->sawDamage = true;
            self->lastDamage = g_get_monotonic_time();
        }
        return GDK_FILTER_REMOVE;
    }
    // Losing the focus to our own unmap is not the user leaving the window: the panel's
    // focus-out ends a showing, and the focus comes back once the capture is read.
    if (event->type == FocusOut && self->isUnmappedWindow(event->xfocus.window)) return GDK_FILTER_REMOVE;
    if (event->type == GenericEvent && event->xcookie.extension == self->inputOpcode &&
        event->xcookie.evtype == XI_FocusOut && event->xcookie.data) {
        const auto* focus = static_cast<const XIFocusOutEvent*>(event->xcookie.data);
        if (self->isUnmappedWindow(focus->event)) return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

ScreenCaptureX11::ScreenCaptureX11(GdkDisplay* display) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.gdk = display ? display : gdk_display_get_default();
    if (!s.gdk || !GDK_IS_X11_DISPLAY(s.gdk)) {
        s.gdk = nullptr;
        return;
    }
    s.x = GDK_DISPLAY_XDISPLAY(s.gdk);
    s.root = DefaultRootWindow(s.x);
    s.shmUsable = XShmQueryExtension(s.x);
    if (!s.shmUsable) log("Glimmerdock: the X server has no MIT-SHM; capturing with XGetImage");
    int damageError = 0;
    s.damageUsable = XDamageQueryExtension(s.x, &s.damageEventBase, &damageError);
    int event = 0, error = 0;
    if (!XQueryExtension(s.x, "XInputExtension", &s.inputOpcode, &event, &error)) s.inputOpcode = -1;
}

ScreenCaptureX11::~ScreenCaptureX11() = default;

void ScreenCaptureX11::whenWindowsBack(std::function<void()> then) {
    State& s = *state_;
    if (s.offScreen.empty())
        then();
    else
        s.windowsBack.push_back(std::move(then));
}

void ScreenCaptureX11::capture(const std::string& displayID, int pixelWidth, int pixelHeight, Completion completion) {
    if (!completion) completion = [](Image, std::optional<std::string>) {};
    State& s = *state_;
    if (!s.x) {
        completion(Image(), "screen capture needs an X11 display");
        return;
    }
    if (pixelWidth <= 0 || pixelHeight <= 0 || int64_t(pixelWidth) * pixelHeight > images::kMaxPixels) {
        completion(Image(), "invalid capture size " + std::to_string(pixelWidth) + "x" + std::to_string(pixelHeight));
        return;
    }
    State::Request request{displayID, pixelWidth, pixelHeight, std::move(completion)};
    // Our windows are off the screen for another capture: this one is read with it.
    if (!s.waiting.empty()) {
        s.waiting.push_back(std::move(request));
        return;
    }
    const std::optional<x11::Monitor> monitor = x11::monitorNamed(s.x, displayID);
    if (!monitor) {
        request.completion(Image(), std::nullopt);  // as in captureNow
        return;
    }
    const std::vector<GtkWidget*> over = s.ownWindowsOver(Box{monitor->x, monitor->y, monitor->width, monitor->height});
    if (!over.empty()) {
        s.waiting.push_back(std::move(request));
        s.takeOffAndWait(over);
        return;
    }
    std::string error;
    if (!s.captureNow(request, &error))
        request.completion(Image(), error.empty() ? std::nullopt : std::optional<std::string>(error));
}

}  // namespace gd
