/*
 * Gets a picture of the whole desktop from the Screenshot portal, reads and removes the file it
 * names, and cuts out the wanted monitor at the wanted size. Each request is kept under a token
 * from start() until its answer, an error or a timeout ends it in finish(). Callbacks for a
 * request carry the token and a weak reference and look the request up again, since it may have
 * ended meanwhile. Whether screenshots are allowed is judged from the desktop's permission store
 * together with refusals seen in this run. hasPortal() must succeed before start(), which uses the
 * bus connection it opened.
 */
#include "platform/linux/wayland/ScreenCapturePortal.h"

#include "platform/Log.h"
#include "platform/linux/DBusCall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

namespace gd {

namespace {

constexpr const char* kInterface = "org.freedesktop.portal.Screenshot";
constexpr const char* kStoreBus = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kStorePath = "/org/freedesktop/impl/portal/PermissionStore";
constexpr const char* kStoreInterface = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kTitle = "Glimmerdock cannot take screenshots";

// Resolves links and ".." so that folders can be compared as text. A path that does not exist
// gives an empty string, which callers must treat as no match.
std::string realFolder(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string out(resolved);
    free(resolved);
    return out;
}

}  // namespace

namespace portalshot {

// Returns the first known desktop's command as an argument list, or an empty list when none is
// known. For "ubuntu:GNOME" the name "ubuntu" matches nothing and "GNOME" selects the privacy
// page.
std::vector<std::string> settingsCommand(const std::string& xdgCurrentDesktop)
{
    // The variable is a colon-separated list, most specific first ("ubuntu:GNOME").
    std::vector<std::string> names;
    size_t start = 0;
    // With `<=` an empty variable gives one empty name and a trailing colon gives a last empty
    // one; neither matches below. The loop ends because `start` passes the size after the last
    // name.
    while (start <= xdgCurrentDesktop.size()) {
        size_t end = xdgCurrentDesktop.find(':', start);
        if (end == std::string::npos) end = xdgCurrentDesktop.size();
        names.push_back(xdgCurrentDesktop.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string& name : names) {
        if (name == "GNOME" || name == "Unity") return {"gnome-control-center", "privacy"};
        if (name == "KDE") return {"systemsettings", "kcm_app-permissions"};
    }
    return {};
}

// Finds the monitor's pixels in a picture of the whole layout. With two 1920×1080 screens side by
// side and a 7680×2160 picture, the density is 7680 / 3840 = 2 and the right screen is at x 3840,
// y 0, sized 3840×2160. In a layout 1440 high, a screen whose top is at 1080 starts at row 360 at
// density 1. Returns nothing when the picture does not fit the layout.
std::optional<PixelRect> monitorInDesktop(const std::vector<Screen>& screens, const std::string& displayID,
                                          int imageWidth, int imageHeight)
{
    if (screens.empty() || imageWidth <= 0 || imageHeight <= 0) return std::nullopt;
    // The bounds start from the first screen and not from zero, since a layout may begin at any
    // coordinate, even a negative one.
    double minX = screens[0].frame.minX(), maxX = screens[0].frame.maxX();
    double minY = screens[0].frame.minY(), maxY = screens[0].frame.maxY();
    const Screen* wanted = nullptr;
    for (const Screen& s : screens) {
        minX = std::min(minX, s.frame.minX());
        maxX = std::max(maxX, s.frame.maxX());
        minY = std::min(minY, s.frame.minY());
        maxY = std::max(maxY, s.frame.maxY());
        if (s.displayID == displayID) wanted = &s;
    }
    if (!wanted || !(maxX > minX) || !(maxY > minY)) return std::nullopt;
    // The portal draws the desktop at one density; the picture's width over the layout's
    // gives it (1 in points, the scale where the compositor pictures in device pixels).
    const double density = imageWidth / (maxX - minX);
    // Both axes must give the same density within one percent, or the picture does not show this
    // layout. For a 3840×1080 layout, a 3840×1200 picture gives 1 across and about 1.11 down, and
    // is turned away.
    if (!std::isfinite(density) || std::fabs(imageHeight / (maxY - minY) - density) > 0.01 * density) return std::nullopt;
    // Geometry is bottom-left origin; the picture's rows run from the top.
    PixelRect r{std::llround((wanted->frame.minX() - minX) * density), std::llround((maxY - wanted->frame.maxY()) * density),
                std::llround(wanted->frame.size.width * density), std::llround(wanted->frame.size.height * density)};
    // Offsets and sizes are rounded separately, so the result is checked against the picture
    // before it is used for a crop.
    if (r.width <= 0 || r.height <= 0 || r.x < 0 || r.y < 0 || r.x + r.width > imageWidth || r.y + r.height > imageHeight)
        return std::nullopt;
    return r;
}

// Turns the portal's URI into an image and removes the file. A file that fails a check on its
// folder, kind or time is left where it is; one that passes them is removed even when it is too
// large or does not decode.
FileRead readReturnedFile(const std::string& uri, const std::vector<std::string>& folders, uint64_t maxBytes,
                          int64_t notBefore)
{
    FileRead out;
    // Null for a URI that is not a local file: one.
    gchar* local = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!local) {
        out.error = "the screenshot portal named no local file: " + uri;
        return out;
    }
    const std::string path(local);
    g_free(local);
    gchar* dir = g_path_get_dirname(path.c_str());
    // Only the folder is resolved. Resolving the whole path would follow a link in the last part
    // and hide it from O_NOFOLLOW below.
    const std::string folder = realFolder(dir);
    g_free(dir);
    // Both sides are resolved, and the slash keeps the match to whole names: "/tmp" accepts "/tmp"
    // and "/tmp/shots" but not "/tmpfiles". Subfolders count at any depth.
    const bool inside = !folder.empty() && std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
        const std::string real = realFolder(f);
        return !real.empty() && (folder == real || folder.rfind(real + "/", 0) == 0);
    });
    if (!inside) {
        out.error = "the screenshot portal's file " + path + " is outside the folders it writes to";
        return out;
    }
    // O_NOFOLLOW: a link there is not the portal's picture; O_NONBLOCK: a FIFO must not hang us.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because building the message may change errno.
        const int e = errno;
        out.error = "cannot open the screenshot portal's file " + path + ": " +
                    (e == ELOOP ? std::string("it is a link") : std::string(strerror(e)));
        return out;
    }
    struct stat st {};
    // Asked of the open descriptor, so the answer concerns the file that will be read, even if the
    // path is replaced in between.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        out.error = "the screenshot portal's file " + path + " is not a regular file";
        return out;
    }
    // Keeps an older picture in the same folder from being taken for this one, and from being
    // deleted.
    if (int64_t(st.st_mtime) < notBefore) {
        close(fd);
        out.error = "the screenshot portal's file " + path + " was not written by this screenshot";
        return out;
    }
    std::vector<uint8_t> bytes;
    // A file over the limit is not read, but it still goes through the removal below, so the error
    // is reported only after that.
    bool tooLarge = uint64_t(st.st_size) > maxBytes;
    if (!tooLarge) {
        bytes.resize(size_t(st.st_size));
        size_t got = 0;
        // read() may return less than asked for, so it is repeated until the size from fstat is
        // reached. If the file ends earlier, the buffer is cut to what came.
        while (got < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        bytes.resize(got);
    }
    close(fd);
    // Ours to remove from here on: a fresh regular file where the portal writes.
    out.removed = unlink(path.c_str()) == 0;
    if (tooLarge) {
        out.error = "the screenshot portal's file " + path + " is larger than " + std::to_string(maxBytes) + " bytes";
        return out;
    }
    out.image = images::decodeData(bytes.data(), bytes.size());
    if (!out.image) out.error = "the screenshot portal's file " + path + " is not an image";
    return out;
}

}  // namespace portalshot

void UserNoticeNotifications::tell(const std::string& title, const std::string& body)
{
    notifications_.notify({title, body, {}}, nullptr);
}

// Held by shared_ptr: D-Bus replies and request timers keep weak references and do nothing once it
// is gone.
struct ScreenCapturePortal::State : std::enable_shared_from_this<State> {
    // Unknown covers a missing entry and any value other than "yes" or "no"; allowed() does not
    // treat it as a refusal.
    enum class Stored { Unknown, Yes, No };

    struct Request {
        // The object path on which the Response signal is expected; screenshotCalled() may replace
        // it.
        std::string path;
        guint signal = 0, timer = 0;
        Completion completion;  // empty once answered (or for an access request)
        std::string displayID;
        int width = 0, height = 0;
        int64_t notBefore = 0;
        // Set by requestAccess(): the outcome is logged and the picture dropped.
        bool forAccess = false;
    };

    Options options;
    GDBusConnection* bus = nullptr;  // one reference
    bool busTried = false;
    // Empty until the portal has given a definite answer; a timeout leaves it empty.
    mutable std::optional<bool> supported;
    mutable bool storeRead = false;
    mutable Stored stored = Stored::Unknown;
    bool refusedNow = false;  // a refusal answered in this run
    guint storeSignal = 0;
    int tokens = 0;
    // Entries of a std::map stay in place when others are added, so start() can hold a reference
    // to its own.
    std::map<std::string, Request> requests;  // by token

    // Requests still open are dropped without calling their completions. The store's subscription
    // has to go as well, because its callback holds a plain pointer to this object.
    ~State()
    {
        if (!bus) return;
        for (auto& [token, r] : requests) {
            if (r.signal) g_dbus_connection_signal_unsubscribe(bus, r.signal);
            if (r.timer) g_source_remove(r.timer);
        }
        if (storeSignal) g_dbus_connection_signal_unsubscribe(bus, storeSignal);
        g_object_unref(bus);
    }

    // Connects on the first call only; a failure is remembered as null. The caller borrows the
    // connection.
    GDBusConnection* connection()
    {
        if (!busTried) {
            busTried = true;
            bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        }
        return bus;
    }

    void tell(const std::string& body) const
    {
        if (options.notice) options.notice->tell(kTitle, body);
    }

    // The store maps each application to a list of strings, and only the first one counts: "yes"
    // and "no" decide, while an empty list or any other word is Unknown.
    static Stored storedAnswer(GVariant* permissions, const std::string& appID)
    {
        GVariant* answer = g_variant_lookup_value(permissions, appID.c_str(), G_VARIANT_TYPE("as"));
        if (!answer) return Stored::Unknown;
        Stored result = Stored::Unknown;
        if (g_variant_n_children(answer) > 0) {
            const gchar* first = nullptr;
            g_variant_get_child(answer, 0, "&s", &first);
            result = g_strcmp0(first, "yes") == 0 ? Stored::Yes : g_strcmp0(first, "no") == 0 ? Stored::No : Stored::Unknown;
        }
        g_variant_unref(answer);
        return result;
    }

    // The store's answer once, then every change it announces.
    void readStore()
    {
        if (storeRead) return;
        storeRead = true;
        GDBusConnection* c = connection();
        if (!c) return;
        // Subscribed before the lookup, so that a change made between the two is still heard.
        storeSignal = g_dbus_connection_signal_subscribe(
            c, kStoreBus, kStoreInterface, "Changed", kStorePath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                auto* self = static_cast<State*>(data);
                // g_variant_get needs a value of exactly this type, so a signal of another shape
                // is ignored.
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssbva{sas})"))) return;
                const gchar* table = nullptr;
                const gchar* id = nullptr;
                gboolean deleted = FALSE;
                GVariant* permissions = nullptr;
                // The "&s" strings are borrowed from the signal, the variant is skipped, and "@"
                // yields a reference that is released below.
                g_variant_get(parameters, "(&s&sbv@a{sas})", &table, &id, &deleted, nullptr, &permissions);
                if (g_strcmp0(table, "screenshot") == 0 && g_strcmp0(id, "screenshot") == 0) {
                    self->stored = deleted ? Stored::Unknown : storedAnswer(permissions, self->options.appID);
                    // The user's new answer replaces what this run was told.
                    self->refusedNow = false;
                }
                g_variant_unref(permissions);
            },
            this, nullptr);
        GError* error = nullptr;
        // Short: this runs while a command waits, and a store that is not running means no
        // answer was ever stored.
        GVariant* reply = g_dbus_connection_call_sync(c, kStoreBus, kStorePath, kStoreInterface, "Lookup",
                                                      g_variant_new("(ss)", "screenshot", "screenshot"),
                                                      G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                      500, nullptr, &error);
        // A failed lookup is not reported: `stored` stays Unknown and the next request settles the
        // matter.
        g_clear_error(&error);
        if (!reply) return;
        GVariant* permissions = g_variant_get_child_value(reply, 0);
        stored = storedAnswer(permissions, options.appID);
        g_variant_unref(permissions);
        g_variant_unref(reply);
    }

    // Blocks only on a known "no" or on a refusal in this run. Unknown passes, because the outcome
    // of a request is what fills it in.
    bool allowed()
    {
        readStore();
        return stored != Stored::No && !refusedNow;
    }

    // Tests for the portal by reading its interface's version. The result is kept, so a missing
    // portal is logged and told to the user once. The call is synchronous and can hold the caller
    // for up to 5 seconds.
    bool hasPortal()
    {
        if (supported) return *supported;
        GDBusConnection* c = connection();
        GError* error = nullptr;
        // The first call may start the portal, which takes a few seconds.
        GVariant* reply = c ? g_dbus_connection_call_sync(c, portalrequest::kBus, portalrequest::kPath,
                                                          "org.freedesktop.DBus.Properties", "Get",
                                                          g_variant_new("(ss)", kInterface, "version"),
                                                          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                          &error)
                            : nullptr;
        // Read before the error is cleared on the next line.
        const bool timedOut = dbus::timedOut(error);
        g_clear_error(&error);
        if (timedOut) {
            // Slow, not absent: asked again next time.
            log("Glimmerdock: the screenshot portal did not answer; trying again at the next screenshot");
            tell("The desktop's screenshot service did not answer.");
            return false;
        }
        supported = reply != nullptr;
        if (reply) g_variant_unref(reply);
        if (!*supported) {
            log("Glimmerdock: this desktop offers no screenshot portal and its compositor no other way to capture the screen");
            tell("This desktop offers no way for other programs to capture the screen (no screenshot portal).");
        }
        return *supported;
    }

    // What the timer carries: a token instead of a pointer to the request, which may be erased
    // before the timer fires.
    struct Box {
        std::weak_ptr<State> weak;
        std::string token;
    };

    // Replaces an earlier subscription, so a request listens on one path at a time.
    void subscribe(Request& r, const std::string& token)
    {
        if (r.signal) g_dbus_connection_signal_unsubscribe(bus, r.signal);
        r.signal = portalrequest::subscribeResponse(
            bus, r.path, [weak = weak_from_this(), token](guint32 response, GVariant* results) {
                if (auto self = weak.lock()) self->answered(token, response, results);
            });
    }

    // Ends a request: its completion gets `image` or `error` and the user hears of what needs
    // them. The signal stays for a request that timed out, so that a late file is removed.
    void finish(const std::string& token, Image image, std::optional<std::string> error, bool keepListening = false)
    {
        auto it = requests.find(token);
        // An unknown token means that the request has already ended, so a second call does
        // nothing.
        if (it == requests.end()) return;
        Request& r = it->second;
        if (r.timer) g_source_remove(r.timer);
        r.timer = 0;
        // The completion is taken out first and called last, when the map is settled, so that it
        // may start another capture. In a kept request the empty completion is also how answered()
        // recognises a late answer.
        Completion completion = std::move(r.completion);
        r.completion = nullptr;
        // Copied because `r` is gone once the request is erased.
        const bool forAccess = r.forAccess;
        if (!keepListening) {
            if (r.signal) g_dbus_connection_signal_unsubscribe(bus, r.signal);
            requests.erase(it);
        }
        if (forAccess) {
            log(error ? "Glimmerdock: the screenshot permission was not granted: " + *error
                      : std::string("Glimmerdock: the desktop allows screenshots"));
            return;
        }
        if (completion) completion(std::move(image), std::move(error));
    }

    // Handles the portal's Response signal: 0 is success, 1 means the user cancelled, and any
    // other value is treated as a refusal. A cancel does not count against later captures, whereas
    // a refusal makes allowed() false.
    void answered(const std::string& token, guint32 response, GVariant* results)
    {
        auto it = requests.find(token);
        if (it == requests.end()) return;
        Request& r = it->second;
        // The caller of a timed-out request already has its error, so a late refusal is recorded
        // but not shown to the user again.
        const bool late = !r.completion && !r.forAccess;
        if (response == 1) {
            finish(token, {}, "the screenshot was cancelled");
            return;
        }
        if (response != 0) {
            refusedNow = true;
            if (!late) tell("The desktop refused Glimmerdock the permission to take screenshots. Allow it in the "
                            "desktop's privacy settings, then try again.");
            finish(token, {}, "the desktop refused the screenshot; allow it in the desktop's privacy settings");
            return;
        }
        GVariant* uri = results ? g_variant_lookup_value(results, "uri", G_VARIANT_TYPE_STRING) : nullptr;
        if (!uri) {
            finish(token, {}, "the screenshot portal's answer names no file");
            return;
        }
        // Done for late answers and access requests too, because reading is also what removes the
        // file. finish() then drops the image.
        portalshot::FileRead read =
            portalshot::readReturnedFile(g_variant_get_string(uri, nullptr), options.folders, options.maxFileBytes,
                                         r.notBefore);
        g_variant_unref(uri);
        if (!read.image) {
            finish(token, {}, read.error);
            return;
        }
        // A delivered picture proves the permission, so it overrides an earlier refusal in this
        // run. A stored "no" is left to the store to change.
        refusedNow = false;
        if (stored == Stored::Unknown) stored = Stored::Yes;
        finish(token, fitted(std::move(read.image), r), std::nullopt);
    }

    // The monitor asked for, at the size asked for.
    Image fitted(Image desktop, const Request& r) const
    {
        // The whole desktop is the starting point and remains the result when no screen list is
        // given or the layout does not match the picture.
        Image image = desktop;
        if (options.screens) {
            if (auto rect = portalshot::monitorInDesktop(options.screens(), r.displayID, desktop.width(), desktop.height()))
                image = images::crop(desktop, rect->x, rect->y, rect->width, rect->height);
        }
        // Returns early when the size already fits or none was asked for, as in an access request.
        // If the crop came out empty, the whole desktop is returned instead.
        if (!image || (image.width() == r.width && image.height() == r.height) || r.width <= 0 || r.height <= 0)
            return image ? image : desktop;
        // The canvas takes over the picture's colour profile. If scaling fails, the crop is
        // returned at its own size.
        images::Canvas canvas(r.width, r.height, image.iccProfile(), true);
        if (!canvas || !canvas.draw(image, 0, 0, r.width, r.height)) return image;
        return canvas.image();
    }

    void start(Request request)
    {
        // The counter makes tokens distinct within this object: "glimmerdock_shot1", then
        // "glimmerdock_shot2". The token is both the map's key and the basis of the path the
        // portal answers on.
        const std::string token = "glimmerdock_shot" + std::to_string(++tokens);
        request.path = portalrequest::path(bus, token);
        request.notBefore = int64_t(time(nullptr)) - 2;  // file times may be coarse
        Request& r = requests.emplace(token, std::move(request)).first->second;
        // Subscribed before the call, so that a fast answer is never missed.
        subscribe(r, token);
        // Bounds the wait for the Response signal, which the timeout of the D-Bus call does not
        // cover: that call returns as soon as the portal has accepted the request.
        r.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, options.answerTimeoutMs, [](gpointer data) -> gboolean {
            auto* box = static_cast<Box*>(data);
            if (auto self = box->weak.lock()) {
                auto it = self->requests.find(box->token);
                if (it != self->requests.end()) {
                    // The source ends by its return value, so finish() must not remove it. The
                    // zero also tells screenshotCalled() that the timeout has been reported.
                    it->second.timer = 0;
                    // Rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2.
                    const std::string seconds = std::to_string((self->options.answerTimeoutMs + 999) / 1000);
                    self->tell("The desktop's screenshot service did not answer.");
                    // The last argument keeps the request and its signal, so that answered() can
                    // still clear away a picture that comes later.
                    self->finish(box->token, {}, "the screenshot portal did not answer within " + seconds + " s", true);
                }
            }
            return G_SOURCE_REMOVE;
        }, new Box{weak_from_this(), token}, [](gpointer data) { delete static_cast<Box*>(data); });

        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&opts, "{sv}", "interactive", g_variant_new_boolean(FALSE));
        // The reply carries only the request's object path; the picture's URI comes with the
        // Response signal.
        dbus::call(bus, {portalrequest::kBus, portalrequest::kPath, kInterface}, "Screenshot",
                   g_variant_new("(sa{sv})", "", &opts), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                   int(options.answerTimeoutMs), [weak = weak_from_this(), token](GVariant* reply, const GError* error) {
                       if (auto self = weak.lock()) self->screenshotCalled(token, reply, error);
                   });
    }

    void screenshotCalled(const std::string& token, GVariant* reply, const GError* error)
    {
        auto it = requests.find(token);
        // A failed call is reported only while the timer is pending. Once it has fired, the user
        // and the caller already know, and a second message would repeat it.
        if (!reply && it != requests.end() && it->second.timer) {
            tell("The desktop's screenshot service failed.");
            finish(token, {}, "the screenshot portal failed: " + dbus::errorText(error));
        } else if (reply && it != requests.end()) {
            // Portals older than the handle_token rule answer on a path of their own.
            const gchar* path = nullptr;
            // The path is borrowed from the reply, and the assignment below copies it.
            g_variant_get(reply, "(&o)", &path);
            if (it->second.path != path) {
                it->second.path = path;
                subscribe(it->second, token);
            }
        }
    }
};

ScreenCapturePortal::ScreenCapturePortal(Options options) : state_(std::make_shared<State>())
{
    // The default folders are added only when the caller named none; a caller's list is used as it
    // stands.
    if (options.folders.empty()) {
        if (const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES)) options.folders.emplace_back(pictures);
        options.folders.emplace_back(g_get_tmp_dir());
        // wlroots' portal writes one fixed file there, whatever $TMPDIR says.
        options.folders.emplace_back("/tmp");
        options.folders.emplace_back(g_get_user_runtime_dir());
    }
    state_->options = std::move(options);
}

ScreenCapturePortal::~ScreenCapturePortal() = default;

bool ScreenCapturePortal::isSupported() const { return state_->hasPortal(); }

bool ScreenCapturePortal::preflightAccess() const { return state_->allowed(); }

// Asks by taking a screenshot: the desktop puts its question, if it has one, when the request
// arrives. No completion is set, so the result shows only in the log and in allowed().
void ScreenCapturePortal::requestAccess()
{
    if (!state_->hasPortal()) return;
    State::Request r;
    r.forAccess = true;
    state_->start(std::move(r));
}

void ScreenCapturePortal::openAccessSettings()
{
    std::vector<std::string> argv = portalshot::settingsCommand(state_->options.desktop);
    if (argv.empty()) {
        log("Glimmerdock: this desktop has no settings page for screenshots known to Glimmerdock; "
            "allow screenshots for it in the desktop's privacy settings");
        state_->tell("Allow Glimmerdock to take screenshots in the desktop's privacy settings.");
        return;
    }
    // The pointers borrow from the strings in `argv`, which must outlive the spawn call. GLib
    // expects a null entry at the end.
    std::vector<gchar*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    GError* error = nullptr;
    // Returns without waiting for the settings program. Failure here means that it could not be
    // started, for example because it is not installed, and the user then gets the advice without
    // the page.
    if (!g_spawn_async(nullptr, cargv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
        log("Glimmerdock: cannot open the desktop's privacy settings (" + argv[0] + "): " + dbus::errorText(error));
        state_->tell("Allow Glimmerdock to take screenshots in the desktop's privacy settings.");
    } else {
        // The page alone does not say why it opened.
        log("Glimmerdock: the desktop does not allow Glimmerdock to take screenshots; opened its privacy settings (" +
            argv[0] + ")");
        state_->tell("Allow Glimmerdock to take screenshots in the privacy settings now open, then try again.");
    }
    g_clear_error(&error);
}

// Without a portal the completion runs before this returns; otherwise it runs later from the main
// loop, when the request ends. The size asked for is applied to the cropped monitor and is not
// sent to the portal.
void ScreenCapturePortal::capture(const std::string& displayID, int pixelWidth, int pixelHeight, Completion completion)
{
    if (!state_->hasPortal()) {
        completion({}, "this desktop offers no screenshot portal");
        return;
    }
    State::Request r;
    r.completion = std::move(completion);
    r.displayID = displayID;
    r.width = pixelWidth;
    r.height = pixelHeight;
    state_->start(std::move(r));
}

}  // namespace gd
