// The portal screen capture against a Screenshot portal and a permission store of our own on
// a private session bus (GTestDBus): granted, cancelled, refused, never answered, answered
// late, no portal at all, and answers whose results or files are wrong; then the permission
// rules as the store's answer changes.
// The stand-ins and how they differ from the real services: tests/fakes/FakeScreenshotPortal.h.

#include "fakes/FakeScreenshotPortal.h"
#include "fakes/LogCapture.h"
#include "platform/Image.h"
#include "platform/linux/wayland/ScreenCapturePortal.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace gd {
namespace {

using test::Answer;
using test::FakeShotPortal;
using test::FakeStore;
using test::RecordingNotice;

// Exercises ScreenCapturePortal with scripted answers: a test gives FakeShotPortal a response
// code, an optional file to write and the results to send, then runs a capture and looks at the
// image, the error, the files on disk, the log and the user notices. The fixture gives each of its
// tests a private bus, one folder the capture may read from and one it may not. Captures complete
// on the main loop, so the tests turn it with captureOnce or spinUntil. Permission tests add a
// FakeStore holding the stored answer, and the last two tests call plain functions without a bus.
std::string uriOf(const std::string& path)
{
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out(uri);
    g_free(uri);
    return out;
}

bool exists(const std::string& path)
{
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link counts as present even when its target
    // is gone.
    return lstat(path.c_str(), &st) == 0;
}

void writeBytes(const std::string& path, const std::string& bytes)
{
    // The temporary stream closes at the end of the statement, so the bytes are in the file when
    // the helper returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Grey 200, but black in the columns left of `blackUntil`.
void writeImage(const std::string& path, int width, int height, int blackUntil = 0)
{
    // Fills all four channels with 200, alpha included; the loop then blackens only the three
    // colour channels.
    std::vector<uint8_t> pixels(size_t(width) * height * 4, 200);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < blackUntil; ++x)
            for (int c = 0; c < 3; ++c) pixels[(size_t(y) * width + x) * 4 + c] = 0;
    // ASSERT needs a void function and leaves only this helper, so the caller carries on after a
    // failure here.
    ASSERT_TRUE(images::writePNG(images::fromPixels(width, height, PixelFormat::RGBA8, pixels.data()), path));
}

class ScreenshotPortal : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Bringing the test bus up points the session bus address at it, so this has to come
        // before a fake or a capture connects.
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        char tmpl[] = "/tmp/gd-portal-XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        root_ = mkdtemp(tmpl);
        // Only folder_ is named in the options. elsewhere_ plays the part of the user's own files,
        // which a capture must neither read nor remove.
        folder_ = root_ + "/shots";
        elsewhere_ = root_ + "/elsewhere";
        g_mkdir(folder_.c_str(), 0700);
        g_mkdir(elsewhere_.c_str(), 0700);
    }
    void TearDown() override
    {
        // Taking the bus down waits for the shared session connection to be released. Fakes and
        // captures are locals of the test body, so they are already destroyed by now.
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
        std::string command = "rm -rf '" + root_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    ScreenCapturePortal::Options options(unsigned timeoutMs = 5000)
    {
        ScreenCapturePortal::Options o;
        o.answerTimeoutMs = timeoutMs;
        o.folders = {folder_};
        // 1 MiB, or 1048576 bytes; the "huge" case writes one byte more.
        o.maxFileBytes = 1 << 20;
        // Lends a pointer to the fixture's member, which outlives the captures made in the test
        // bodies.
        o.notice = &notice;
        o.desktop = "GNOME";
        return o;
    }

    struct Outcome {
        bool answered = false;
        Image image;
        std::optional<std::string> error;
    };
    // The default wait of 10 seconds is longer than the 5000 ms answer limit in options(), so a
    // silent portal ends in the capture's own error and not in an unanswered outcome.
    Outcome captureOnce(ScreenCapturePortal& capture, int width = 64, int height = 48, double seconds = 10)
    {
        Outcome out;
        capture.capture("HEADLESS-1", width, height, [&](Image image, std::optional<std::string> error) {
            out = {true, std::move(image), std::move(error)};
        });
        spinUntil([&] { return out.answered; }, seconds);
        return out;
    }
    // Tests the condition before turning the loop, so one that already holds returns at once.
    // Running out of time is not reported, so callers check the condition again afterwards.
    void spinUntil(const std::function<bool()>& done, double seconds)
    {
        const gint64 deadline = g_get_monotonic_time() + gint64(seconds * G_USEC_PER_SEC);
        while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    }

    // Returns a function and not a value because a floating GVariant is used up by whoever takes
    // it; each call builds a new one. The URI is captured by copy, so it outlives the argument.
    static std::function<GVariant*()> uriResult(const std::string& uri)
    {
        return [uri] {
            GVariantDict d;
            g_variant_dict_init(&d, nullptr);
            g_variant_dict_insert(&d, "uri", "s", uri.c_str());
            return g_variant_dict_end(&d);
        };
    }

    test::LogCapture logs;
    RecordingNotice notice;
    GTestDBus* bus_ = nullptr;
    std::string root_, folder_, elsewhere_;
};

TEST_F(ScreenshotPortal, Granted_ReadsTheFileAtTheSizeAskedAndRemovesIt)
{
    FakeShotPortal portal;
    const std::string shot = folder_ + "/Screenshot.png";
    // Response 0 means granted. The file is written by the fake as part of its answer, not
    // beforehand, because a file older than the request would be turned away as not its own.
    portal.answer({.response = 0, .write = [&] { writeImage(shot, 64, 48); }, .results = uriResult(uriOf(shot))});
    ScreenCapturePortal capture(options());
    ASSERT_TRUE(capture.isSupported());
    Outcome out = captureOnce(capture);
    ASSERT_TRUE(out.answered);
    EXPECT_FALSE(out.error) << *out.error;
    ASSERT_TRUE(out.image);
    EXPECT_EQ(out.image.width(), 64);
    EXPECT_EQ(out.image.height(), 48);
    EXPECT_FALSE(exists(shot)) << "a picture of the screen was left behind";
    // One entry holding false: a single request was made, and it did not ask for the interactive
    // dialog.
    EXPECT_EQ(portal.interactive(), std::vector<bool>{false});
    EXPECT_TRUE(notice.told.empty());
}

TEST_F(ScreenshotPortal, Granted_CutsTheMonitorOutOfTheDesktop)
{
    FakeShotPortal portal;
    const std::string shot = folder_ + "/desktop.png";
    // Two monitors side by side, the right one 40 × 30 points at scale 1; the picture is 100 × 30.
    portal.answer({.response = 0, .write = [&] { writeImage(shot, 100, 30, 60); }, .results = uriResult(uriOf(shot))});
    ScreenCapturePortal::Options o = options();
    // Together the monitors span 100 × 30 points, the size of the picture, so one point is one
    // pixel. HEADLESS-1 starts at x=60 and covers columns 60 to 99, just right of the black part.
    o.screens = [] {
        return std::vector<Screen>{{"LEFT", {{0, 0}, {60, 30}}, 1.0}, {"HEADLESS-1", {{60, 0}, {40, 30}}, 1.0}};
    };
    ScreenCapturePortal capture(std::move(o));
    Outcome out = captureOnce(capture, 40, 30);
    ASSERT_TRUE(out.image);
    EXPECT_EQ(out.image.width(), 40);
    EXPECT_EQ(out.image.height(), 30);
    const std::vector<uint8_t> rgba = images::rgbaPixels(out.image);
    // A cut starting one column too early would bring in zeros from column 59. 255 is accepted as
    // well, for an alpha value that comes back opaque.
    EXPECT_TRUE(std::all_of(rgba.begin(), rgba.end(), [](uint8_t v) { return v == 200 || v == 255; }))
        << "part of the left monitor is in the picture";
}

// Each answer the capture must turn into a failure with its own reason, and what must happen
// to the file the answer names.
TEST_F(ScreenshotPortal, BadAnswers_FailWithTheirReason)
{
    // A null write puts no file on disk, and a null results sends an answer without any. Both
    // functions are given the temporary root, since its name is known only at run time.
    struct Case {
        const char* name;
        guint32 response;
        std::function<void(const std::string& root)> write;  // writes what the answer names
        std::function<GVariant*(const std::string& root)> results;
        const char* reason;          // part of the error
        const char* fileLeft;        // relative to root: must still exist afterwards, or null
        const char* fileGone;        // must have been removed, or null
        bool tellsUser;
    };
    auto dictWith = [](const char* key, GVariant* value) {
        GVariantDict d;
        g_variant_dict_init(&d, nullptr);
        g_variant_dict_insert_value(&d, key, value);
        return g_variant_dict_end(&d);
    };
    // Keeps only the pointer to the relative path, which is enough because the table passes string
    // literals.
    auto uriIn = [](const char* relative) {
        return [relative](const std::string& root) {
            GVariantDict d;
            g_variant_dict_init(&d, nullptr);
            g_variant_dict_insert(&d, "uri", "s", uriOf(root + "/" + relative).c_str());
            return g_variant_dict_end(&d);
        };
    };
    // The dot-dot path begins with the allowed folder's name, so a comparison of prefixes alone
    // would let it through. The FIFO has no writer, so a plain blocking open for reading would
    // hang instead of failing. In the link case the target is a valid image, so only the link
    // itself can be the reason for the error.
    const Case cases[] = {
        {"cancelled", 1, nullptr, nullptr, "cancelled", nullptr, nullptr, false},
        {"refused", 2, nullptr, nullptr, "refused", nullptr, nullptr, true},
        {"no results", 0, nullptr, nullptr, "names no file", nullptr, nullptr, false},
        {"uri of the wrong type", 0, nullptr, [&](const std::string&) { return dictWith("uri", g_variant_new_int32(7)); },
         "names no file", nullptr, nullptr, false},
        {"not a file URI", 0, nullptr,
         [&](const std::string&) { return dictWith("uri", g_variant_new_string("https://example.com/a.png")); },
         "no local file", nullptr, nullptr, false},
        {"outside the folder", 0, [](const std::string& root) { writeImage(root + "/elsewhere/mine.png", 8, 8); },
         uriIn("elsewhere/mine.png"), "outside the folders", "elsewhere/mine.png", nullptr, false},
        {"dot-dot out of the folder", 0, [](const std::string& root) { writeImage(root + "/elsewhere/mine.png", 8, 8); },
         uriIn("shots/../elsewhere/mine.png"), "outside the folders", "elsewhere/mine.png", nullptr, false},
        {"not an image", 0, [](const std::string& root) { writeBytes(root + "/shots/s.png", "not a picture at all"); },
         uriIn("shots/s.png"), "not an image", nullptr, "shots/s.png", false},
        {"huge", 0, [](const std::string& root) { writeBytes(root + "/shots/s.png", std::string((1 << 20) + 1, 'x')); },
         uriIn("shots/s.png"), "larger than", nullptr, "shots/s.png", false},
        {"a link to the user's file", 0,
         [](const std::string& root) {
             writeImage(root + "/elsewhere/mine.png", 8, 8);
             ASSERT_EQ(symlink((root + "/elsewhere/mine.png").c_str(), (root + "/shots/s.png").c_str()), 0);
         },
         uriIn("shots/s.png"), "link", "elsewhere/mine.png", nullptr, false},
        {"a FIFO", 0, [](const std::string& root) { ASSERT_EQ(mkfifo((root + "/shots/s.png").c_str(), 0600), 0); },
         uriIn("shots/s.png"), "not a regular file", "shots/s.png", nullptr, false},
        {"missing file", 0, nullptr, uriIn("shots/never.png"), "cannot open", nullptr, nullptr, false},
    };
    // The fake serves all cases and gets a new answer each time, while the capture is rebuilt in
    // the loop because it remembers a refusal.
    FakeShotPortal portal;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the count at the end of the loop belongs to this case alone.
        notice.told.clear();
        const std::string root = root_;
        // Binds the root so that the table's one-argument functions fit the fake's argument-free
        // ones. A null has to be passed on as null, since a wrapper around an empty function would
        // throw when called.
        portal.answer({.response = c.response,
                       .write = c.write ? std::function<void()>([&c, root] { c.write(root); }) : nullptr,
                       .results = c.results ? std::function<GVariant*()>([&c, root] { return c.results(root); }) : nullptr});
        ScreenCapturePortal capture(options());
        Outcome out = captureOnce(capture);
        ASSERT_TRUE(out.answered);
        EXPECT_FALSE(out.image);
        // Has to be an ASSERT, as the next line dereferences the error.
        ASSERT_TRUE(out.error);
        EXPECT_NE(out.error->find(c.reason), std::string::npos) << *out.error;
        if (c.fileLeft) {
            EXPECT_TRUE(exists(root_ + "/" + c.fileLeft)) << "removed a file that is not the portal's";
        }
        if (c.fileGone) {
            EXPECT_FALSE(exists(root_ + "/" + c.fileGone)) << "left the portal's file behind";
        }
        // Of these cases only the refusal is brought to the user's notice; a cancelled request and
        // a faulty answer are not.
        EXPECT_EQ(notice.told.size(), c.tellsUser ? 1u : 0u);
        // The next case starts from empty folders.
        std::string clean = "rm -rf '" + folder_ + "'/* '" + elsewhere_ + "'/*";
        // The stars stand outside the quotes so that the shell expands them; the folders
        // themselves stay. Without this, the link left at shots/s.png would make the next case's
        // mkfifo fail.
        ASSERT_EQ(system(clean.c_str()), 0);
    }
}

TEST_F(ScreenshotPortal, OldFileInTheFolder_IsNotRemoved)
{
    // A user's own picture in the pictures folder, named by a confused portal: old, so not
    // the one this request made.
    FakeShotPortal portal;
    const std::string mine = folder_ + "/holiday.png";
    writeImage(mine, 8, 8);
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Set after the picture is written, since writing would bring the modification time back to
    // the present. Both times become 1000000000 seconds after the epoch, in 2001, well before the
    // request.
    ASSERT_EQ(utimensat(AT_FDCWD, mine.c_str(), times, 0), 0);
    portal.answer({.response = 0, .results = uriResult(uriOf(mine))});
    ScreenCapturePortal capture(options());
    Outcome out = captureOnce(capture);
    ASSERT_TRUE(out.error);
    EXPECT_NE(out.error->find("not written by this screenshot"), std::string::npos) << *out.error;
    EXPECT_TRUE(exists(mine));
}

TEST_F(ScreenshotPortal, NeverAnswers_FailsAtTheTimeOutAndRemovesALateFile)
{
    FakeShotPortal portal;
    const std::string shot = folder_ + "/late.png";
    // The answer comes after 1500 ms against a limit of 500 ms, so the capture has already failed
    // when the file appears.
    portal.answer({.response = 0, .write = [&] { writeImage(shot, 8, 8); }, .results = uriResult(uriOf(shot)),
                   .delayMs = 1500});
    ScreenCapturePortal capture(options(500));
    Outcome out = captureOnce(capture, 8, 8, 5);
    ASSERT_TRUE(out.answered);
    EXPECT_FALSE(out.image);
    ASSERT_TRUE(out.error);
    // The 500 ms limit is reported as 1 s in the message, not as 0 s.
    EXPECT_EQ(*out.error, "the screenshot portal did not answer within 1 s");
    EXPECT_EQ(notice.told.size(), 1u);
    // Waits for the late file before waiting for its removal; otherwise the second wait would end
    // at once, before the late answer had come. If the file comes and goes between two polls, this
    // wait merely runs its full five seconds.
    spinUntil([&] { return exists(shot); }, 5);
    spinUntil([&] { return !exists(shot); }, 2);
    EXPECT_FALSE(exists(shot)) << "the late answer's picture was left behind";
}

TEST_F(ScreenshotPortal, NoPortal_UnsupportedSaidOnceAndCaptureFails)
{
    ScreenCapturePortal capture(options());
    EXPECT_FALSE(capture.isSupported());
    // Asked twice on purpose: together with the capture below that makes three occasions to
    // complain, yet one log line and one notice are expected.
    EXPECT_FALSE(capture.isSupported());
    Outcome out = captureOnce(capture);
    ASSERT_TRUE(out.answered);
    EXPECT_FALSE(out.image);
    EXPECT_TRUE(out.error);
    EXPECT_EQ(logs.count("Glimmerdock: this desktop offers no screenshot portal and its compositor no other way to "
                         "capture the screen"),
              1u);
    EXPECT_EQ(notice.told.size(), 1u);
}

// The permission as the store holds it, then as the user changes it.
TEST_F(ScreenshotPortal, Preflight_FollowsTheStoredAnswer)
{
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool allowed;
    };
    // A missing entry counts as allowed, because an early denial would keep the first capture, and
    // with it the desktop's question, from taking place.
    const Case cases[] = {
        {"never asked: the portal asks on the first capture", std::nullopt, true},
        {"granted", "yes", true},
        {"refused", "no", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the capture, so the stored answer is there when the capture looks for it
        // and the store is destroyed after it.
        FakeStore store(c.stored);
        ScreenCapturePortal capture(options());
        EXPECT_EQ(capture.preflightAccess(), c.allowed);
    }
}

TEST_F(ScreenshotPortal, Preflight_GrantedLaterInTheSettings)
{
    FakeStore store(std::string("no"));
    ScreenCapturePortal capture(options());
    ASSERT_FALSE(capture.preflightAccess());
    store.set("yes");
    // The same capture has to notice the change, and that happens while the main loop turns, so
    // the test polls here instead of checking straight away.
    spinUntil([&] { return capture.preflightAccess(); }, 5);
    EXPECT_TRUE(capture.preflightAccess());
}

TEST_F(ScreenshotPortal, Refusal_DeniesUntilARequestIsGranted)
{
    FakeShotPortal portal;
    // The store holds no entry throughout, so the denial after the refusal comes from what the
    // capture itself remembers.
    FakeStore store(std::nullopt);
    ScreenCapturePortal capture(options());
    ASSERT_TRUE(capture.preflightAccess());
    portal.answer({.response = 2});
    Outcome out = captureOnce(capture);
    ASSERT_TRUE(out.error);
    EXPECT_FALSE(capture.preflightAccess()) << "a refusal answered in this run";

    // The first request after a refusal: one request, which is what shows the desktop's question.
    const std::string shot = folder_ + "/again.png";
    portal.answer({.response = 0, .write = [&] { writeImage(shot, 8, 8); }, .results = uriResult(uriOf(shot))});
    capture.requestAccess();
    // requestAccess has no completion to wait for, so the log line serves as the sign that the
    // answer was handled.
    spinUntil([&] { return logs.contains("Glimmerdock: the desktop allows screenshots"); }, 5);
    EXPECT_TRUE(logs.contains("Glimmerdock: the desktop allows screenshots"));
    // One request from the capture and one from requestAccess.
    EXPECT_EQ(portal.requests(), 2);
    EXPECT_TRUE(capture.preflightAccess());
    EXPECT_FALSE(exists(shot)) << "the access request's picture was left behind";
}

TEST_F(ScreenshotPortal, RequestAccess_RefusedIsLogged)
{
    FakeShotPortal portal;
    portal.answer({.response = 2});
    ScreenCapturePortal capture(options());
    capture.requestAccess();
    spinUntil([&] { return logs.containsPrefix("Glimmerdock: the screenshot permission was not granted: "); }, 5);
    EXPECT_TRUE(logs.contains("Glimmerdock: the screenshot permission was not granted: the desktop refused the "
                              "screenshot; allow it in the desktop's privacy settings"));
    // No store runs in this test, so the refusal just received is what denies access.
    EXPECT_FALSE(capture.preflightAccess());
    EXPECT_EQ(notice.told.size(), 1u);
}

TEST(ScreenshotPortalSettings, SettingsCommand_ByDesktop)
{
    struct Case {
        const char* desktop;
        std::vector<std::string> command;
    };
    // The desktop name may be a list separated by colons, as in "ubuntu:GNOME", where one matching
    // entry is enough. An empty command means that no settings program is known for that desktop.
    const Case cases[] = {
        {"GNOME", {"gnome-control-center", "privacy"}},
        {"ubuntu:GNOME", {"gnome-control-center", "privacy"}},
        {"KDE", {"systemsettings", "kcm_app-permissions"}},
        {"sway", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(portalshot::settingsCommand(c.desktop), c.command) << c.desktop;
}

// Checks how a monitor's place in points becomes a rectangle in the picture's pixels, whose rows
// count from the top. In the stack, LOW has y=0 and lands at row 50, while HIGH has y=50 and lands
// at row 0.
TEST(ScreenshotPortalLayout, MonitorInDesktop)
{
    // Bottom-left origin: the upper monitor of a stack sits at the picture's top.
    const std::vector<Screen> stacked = {{"LOW", {{0, 0}, {100, 50}}, 1.0}, {"HIGH", {{0, 50}, {100, 50}}, 1.0}};
    const std::vector<Screen> sideBySide = {{"A", {{0, 0}, {100, 50}}, 1.0}, {"B", {{100, 0}, {100, 50}}, 1.0}};
    struct Case {
        const char* name;
        std::vector<Screen> screens;
        std::string id;
        int w, h;
        std::optional<portalshot::PixelRect> rect;
    };
    // At scale 2 a desktop of 200 × 50 points is pictured as 400 × 100, so B at x=100 begins at
    // pixel 200 and measures 200 × 100. A 200 × 90 picture would need factor 1 across and 1.8
    // down, so no rectangle is given.
    const Case cases[] = {
        {"upper of two", stacked, "HIGH", 100, 100, portalshot::PixelRect{0, 0, 100, 50}},
        {"lower of two", stacked, "LOW", 100, 100, portalshot::PixelRect{0, 50, 100, 50}},
        {"right, pictured at scale 2", sideBySide, "B", 400, 100, portalshot::PixelRect{200, 0, 200, 100}},
        {"unknown monitor", sideBySide, "C", 200, 50, std::nullopt},
        {"picture of another shape", sideBySide, "A", 200, 90, std::nullopt},
        {"no screens", {}, "A", 200, 50, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(portalshot::monitorInDesktop(c.screens, c.id, c.w, c.h), c.rect) << c.name;
}

}  // namespace
}  // namespace gd
