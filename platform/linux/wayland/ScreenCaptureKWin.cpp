/*
 * Captures one monitor through a D-Bus call to KWin, with the pixels arriving through a pipe. A
 * detached thread drains the pipe while the main loop waits for the call's reply. The two may end
 * in either order, and a successful capture is decoded once both are in. A timer bounds the whole
 * exchange, and an error in the reply ends it early. When KWin is not on the bus, or has once
 * refused the call, requests go to the fallback capture instead. Apart from the cancel flag, the
 * reader thread leaves the job's fields alone and hands its bytes over through an idle callback.
 */
#include "platform/linux/wayland/ScreenCaptureKWin.h"

#include "platform/Log.h"
#include "platform/linux/DBusCall.h"

#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace gd {

namespace {

constexpr const char* kBus = "org.kde.KWin";
constexpr dbus::Object kScreenShot{kBus, "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2"};
// More than any monitor's pixels (16384 × 16384 × 4 bytes): a stream beyond it is not an image.
constexpr size_t kMaxBytes = size_t(16384) * 16384 * 4;

}  // namespace

namespace kwinshot {

// Checks run from the cheapest to the one that needs the byte count, and fromPixels sees the
// buffer only after all have passed. A 1920×1080 image with a stride of 7680 needs 7680 × 1080 =
// 8294400 bytes; one byte fewer gives an error, while extra bytes at the end are ignored.
Decoded decodeRaw(GVariant* results, const std::vector<uint8_t>& bytes)
{
    guint32 width = 0, height = 0, stride = 0, format = 0;
    const gchar* type = nullptr;
    if (!results || !g_variant_lookup(results, "width", "u", &width) || !g_variant_lookup(results, "height", "u", &height) ||
        !g_variant_lookup(results, "stride", "u", &stride) || !g_variant_lookup(results, "format", "u", &format))
        return {{}, "KWin's screenshot answer lacks the image's size, stride or format"};
    // The type is optional: an answer without one is read as raw pixels. The string is borrowed
    // from `results`, so it must not be freed.
    if (g_variant_lookup(results, "type", "&s", &type) && g_strcmp0(type, "raw") != 0)
        return {{}, std::string("KWin's screenshot is of a kind we do not read: ") + type};
    PixelFormat pixels;
    switch (format) {
    case 4:  // QImage's RGB32, ARGB32 and its premultiplied form: 0xAARRGGBB words, so B G R A
    case 5:  // in memory here; a screen is opaque, so the alpha is dropped.
    case 6: pixels = PixelFormat::BGRX8; break;
    case 17:  // RGBX8888, RGBA8888: R G B A bytes
    case 18: pixels = PixelFormat::RGBA8; break;
    default: return {{}, "KWin's screenshot has a pixel format we do not read (" + std::to_string(format) + ")"};
    }
    // The products are taken in 64 bits, because two 32-bit factors can overflow 32 bits and slip
    // under the limit. The stride may be larger than width × 4, for padded rows, but not smaller,
    // or rows would overlap.
    if (width == 0 || height == 0 || uint64_t(width) * height > uint64_t(images::kMaxPixels) ||
        uint64_t(stride) < uint64_t(width) * 4)
        return {{}, "KWin's screenshot has an impossible size"};
    if (uint64_t(stride) * height > bytes.size())
        return {{}, "KWin sent " + std::to_string(bytes.size()) + " bytes for a " + std::to_string(width) + "×" +
                        std::to_string(height) + " screenshot"};
    // The stride goes along so that padding at the end of each row is skipped.
    return {images::fromPixels(int(width), int(height), pixels, bytes.data(), stride), std::nullopt};
}

}  // namespace kwinshot

// Held by shared_ptr so that a pending D-Bus call can keep a weak reference and notice that the
// capture object has gone.
struct ScreenCaptureKWin::State : std::enable_shared_from_this<State> {
    ScreenCapture* fallback = nullptr;
    unsigned timeoutMs = 10000;
    GDBusConnection* bus = nullptr;
    bool busTried = false;
    std::optional<bool> present;
    bool refused = false;  // KWin refused us: the desktop file does not ask for the interface

    // One capture in flight, owned jointly by the reader thread, the timer and the call's
    // callback, so it lives until the last of them lets go. An empty `completion` means that the
    // caller has been answered or passed on to the fallback.
    struct Job {
        Completion completion;
        int width = 0, height = 0;
        GVariant* results = nullptr;
        bool replied = false, read = false;
        std::optional<std::string> error;
        std::vector<uint8_t> bytes;
        // Atomic because the main loop sets it while the reader thread polls it.
        std::atomic<bool> cancelled{false};
        guint timer = 0;
        ~Job()
        {
            if (results) g_variant_unref(results);
        }
    };

    ~State()
    {
        if (bus) g_object_unref(bus);
    }

    // Once `present` holds an answer the bus is not asked again, and a failed connection is not
    // tried a second time.
    bool kwinThere()
    {
        if (present) return *present;
        if (!busTried) {
            busTried = true;
            bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        }
        present = dbus::nameHasOwner(bus, kBus, 2000);
        return *present;
    }

    // `refused` is tested first, so after a refusal the bus is not consulted at all.
    bool usesKWin() { return !refused && kwinThere(); }

    // Answers the caller at most once. The completion is moved out before it is called, so a late
    // reply, timeout or end of the pipe finds it empty and returns at once.
    static void finish(const std::shared_ptr<Job>& job)
    {
        if (!job->completion) return;
        if (job->timer) g_source_remove(job->timer);
        job->timer = 0;
        // The reader sees this after its current poll, which lasts 100 ms at most, and then closes
        // its end of the pipe.
        job->cancelled = true;
        Completion completion = std::move(job->completion);
        job->completion = nullptr;
        if (job->error) {
            completion({}, job->error);
            return;
        }
        kwinshot::Decoded d = kwinshot::decodeRaw(job->results, job->bytes);
        job->bytes.clear();
        // KWin is asked for native resolution, which may differ from the size wanted. The image is
        // then scaled to fit; if the canvas cannot be made or drawn on, the unscaled image is
        // delivered. A requested size of zero or less means no scaling.
        if (d.image && (d.image.width() != job->width || d.image.height() != job->height) && job->width > 0 &&
            job->height > 0) {
            images::Canvas canvas(job->width, job->height, {}, true);
            if (canvas && canvas.draw(d.image, 0, 0, job->width, job->height)) d.image = canvas.image();
        }
        completion(std::move(d.image), std::move(d.error));
    }

    void capture(const std::string& displayID, int width, int height, Completion completion)
    {
        // The reader thread owns and closes fds[0]; fds[1] is the end KWin writes to.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            completion({}, std::string("cannot make a pipe for KWin's screenshot: ") + g_strerror(errno));
            return;
        }
        auto job = std::make_shared<Job>();
        job->completion = std::move(completion);
        job->width = width;
        job->height = height;

        // The reader, bounded and cancellable: KWin may hold the pipe open without writing.
        std::thread([job, fd = fds[0]] {
            std::vector<uint8_t> bytes;
            bool tooMany = false;
            while (!job->cancelled) {
                pollfd p{fd, POLLIN, 0};
                // The short wait lets the loop look at `cancelled` even when nothing arrives. A
                // timeout or a failed poll goes round again.
                const int n = poll(&p, 1, 100);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) continue;
                uint8_t buffer[1 << 16];
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                // Zero means that the last write end was closed, which is how the end of the image
                // is known. A read error ends the loop too, and decodeRaw() then finds out whether
                // the bytes suffice.
                if (got <= 0) break;
                // Tested before the bytes are added, so the buffer never grows past the limit.
                if (bytes.size() + size_t(got) > kMaxBytes) {
                    tooMany = true;
                    break;
                }
                bytes.insert(bytes.end(), buffer, buffer + got);
            }
            close(fd);
            struct Done {
                std::shared_ptr<Job> job;
                std::vector<uint8_t> bytes;
                bool tooMany;
            };
            // Moves the result to the main loop, where the job's other fields are used without a
            // lock. If the reply has not come yet, captured() finishes the job later.
            g_idle_add([](gpointer data) -> gboolean {
                std::unique_ptr<Done> done(static_cast<Done*>(data));
                Job& j = *done->job;
                j.read = true;
                j.bytes = std::move(done->bytes);
                if (done->tooMany && !j.error) j.error = "KWin sent more bytes than any screen has";
                if (j.replied) finish(done->job);
                return G_SOURCE_REMOVE;
            }, new Done{job, std::move(bytes), tooMany});
        }).detach();

        // The source owns its own shared_ptr to the job, deleted by the destroy notify whether the
        // timer fires or is removed.
        job->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, timeoutMs, [](gpointer data) -> gboolean {
            auto job = *static_cast<std::shared_ptr<Job>*>(data);
            // Returning G_SOURCE_REMOVE ends the source, so its id is cleared first and finish()
            // does not remove it as well.
            job->timer = 0;
            if (!job->error) job->error = "KWin's screenshot service did not answer in time";
            finish(job);
            return G_SOURCE_REMOVE;
        }, new std::shared_ptr<Job>(job), [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });

        GUnixFDList* fdList = g_unix_fd_list_new();
        // The message's "h" value is this index into the descriptor list, not a descriptor number.
        const int index = g_unix_fd_list_append(fdList, fds[1], nullptr);
        // The list holds a duplicate. Were our own write end left open, the reader would never see
        // the end of the stream.
        close(fds[1]);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(FALSE));
        g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
        // With a weak reference the State may be destroyed while the call is pending; captured()
        // then gets a null `self` and still finishes the job, but cannot turn to the fallback.
        dbus::call(
            bus, kScreenShot, "CaptureScreen", g_variant_new("(sa{sv}h)", displayID.c_str(), &options, index),
            G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, int(timeoutMs),
            [weak = weak_from_this(), job, displayID](GVariant* reply, const GError* error) {
                captured(weak.lock(), job, displayID, reply, error);
            },
            fdList);
        g_object_unref(fdList);
    }

    // KWin's reply; the pixels come through the pipe, before or after it.
    static void captured(const std::shared_ptr<State>& self, const std::shared_ptr<Job>& job,
                         const std::string& displayID, GVariant* reply, const GError* error)
    {
        job->replied = true;
        if (reply) {
            // A new reference to the dictionary inside the reply, released by the Job's
            // destructor.
            job->results = g_variant_get_child_value(reply, 0);
        } else {
            gchar* remote = error ? g_dbus_error_get_remote_error(error) : nullptr;
            const bool refusedUs = remote && g_str_has_suffix(remote, ".NoAuthorized");
            g_free(remote);
            if (refusedUs && self && job->completion) {
                // Restricted to the installed desktop file: the portal from now on.
                log("Glimmerdock: KWin refuses its screenshot service to this copy; "
                    "using the desktop's screenshot portal");
                self->refused = true;
                // Taking the completion out leaves the job inert: the reader's idle callback may
                // still call finish(), which then does nothing. The fallback receives the same
                // display and size, so the caller sees one ordinary answer.
                Completion completion = std::move(job->completion);
                job->completion = nullptr;
                job->cancelled = true;
                if (job->timer) g_source_remove(job->timer);
                job->timer = 0;
                self->fallback->capture(displayID, job->width, job->height, std::move(completion));
                return;
            }
            if (!job->error) job->error = "KWin's screenshot failed: " + dbus::errorText(error);
            job->cancelled = true;
        }
        // An error is reported at once, without waiting for the pipe. A good reply waits until the
        // reader has handed over its bytes.
        if (job->read || job->error) finish(job);
    }
};

ScreenCaptureKWin::ScreenCaptureKWin(ScreenCapture& fallback, unsigned answerTimeoutMs) : state_(std::make_shared<State>())
{
    state_->fallback = &fallback;
    state_->timeoutMs = answerTimeoutMs;
}

ScreenCaptureKWin::~ScreenCaptureKWin() = default;

// The fallback is asked only when KWin is out of use, so its own checks do not run needlessly.
bool ScreenCaptureKWin::isSupported() const { return state_->usesKWin() || state_->fallback->isSupported(); }

bool ScreenCaptureKWin::preflightAccess() const
{
    // KWin's restriction is the desktop file's, not a question to the user.
    return state_->usesKWin() || state_->fallback->preflightAccess();
}

void ScreenCaptureKWin::requestAccess()
{
    if (!state_->usesKWin()) state_->fallback->requestAccess();
}

void ScreenCaptureKWin::openAccessSettings()
{
    if (!state_->usesKWin()) state_->fallback->openAccessSettings();
}

void ScreenCaptureKWin::capture(const std::string& displayID, int pixelWidth, int pixelHeight, Completion completion)
{
    // Decided anew for each capture, so those after a refusal go straight to the fallback.
    if (!state_->usesKWin()) {
        state_->fallback->capture(displayID, pixelWidth, pixelHeight, std::move(completion));
        return;
    }
    state_->capture(displayID, pixelWidth, pixelHeight, std::move(completion));
}

}  // namespace gd
