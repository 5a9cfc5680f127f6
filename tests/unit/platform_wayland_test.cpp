// The pure parts of the Wayland backend and of the launch hand-over: what the shortcut portal
// is asked for, where an output lands in the controller's coordinates, and the object path a
// running copy answers on.

#include "platform/linux/HandOver.h"
#include "platform/linux/wayland/HotKeysPortal.h"
#include "platform/linux/wayland/ScreensWayland.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <thread>

namespace gd {
namespace {

TEST(PortalKeys, PreferredTrigger_FromTheFirstPlatformsCodes)
{
    struct Case {
        uint32_t keyCode, modifiers;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {5, 2048, "ALT+g"},          // ⌥G
        {1, 2560, "ALT+SHIFT+s"},    // ⌥⇧S
        {5, 256, "CTRL+g"},          // Command is Control here
        {5, 256 | 4096, "CTRL+g"},   // both spellings of Control give one
        {5, 0, "g"},
        {5, 2048 | 0x10000, std::nullopt},  // a bit with no meaning
        {99, 2048, std::nullopt},    // a code with no key name here
    };
    for (const Case& c : cases)
        EXPECT_EQ(portalkeys::preferredTrigger(c.keyCode, c.modifiers), c.expected) << c.keyCode << "/" << c.modifiers;
    EXPECT_EQ(portalkeys::shortcutID(1), "draw");
    EXPECT_EQ(portalkeys::shortcutID(2), "capture");
}

// Logical rectangles are top-left, y down; the controller's are bottom-left, y up, measured
// from the bottom of the whole layout.
TEST(WaylandOutputs, FromLogical_FlipsAgainstTheLayoutsBottom)
{
    struct Case {
        int x, y, width, height, bottom;
        Rect expected;
    };
    const Case cases[] = {
        {0, 0, 1920, 1080, 1080, Rect{{0, 0}, {1920, 1080}}},
        {1920, 0, 960, 540, 1080, Rect{{1920, 540}, {960, 540}}},    // 1920×1080 pixels at scale 2
        {0, -1080, 1920, 1080, 1080, Rect{{0, 1080}, {1920, 1080}}},  // above the first
        {-1280, 200, 1280, 720, 1080, Rect{{-1280, 160}, {1280, 720}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wayland::fromLogical(c.x, c.y, c.width, c.height, c.bottom), c.expected) << c.x << "," << c.y;
}

TEST(HandOver, ObjectPath_AsGApplicationExportsIt)
{
    EXPECT_EQ(applicationObjectPath("org.glimmerdock.Glimmerdock"), "/org/glimmerdock/Glimmerdock");
    EXPECT_EQ(applicationObjectPath("org.example.my-app"), "/org/example/my_app");
}

// A real GApplication on the session bus takes the URL text unchanged; a name nobody owns is
// no running copy. Needs a session bus (the desktop sessions give one).
TEST(HandOver, RunningCopy_GetsTheURLsUnchanged)
{
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    const std::string id = "org.glimmerdock.HandOverTest" + std::to_string(getpid());
    EXPECT_EQ(handOverToRunningCopy(id, {"glimmerdock://draw"}), HandOver::NoCopy);

    GApplication* app = g_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
    std::vector<std::string> opened;
    g_signal_connect(app, "open", G_CALLBACK(+[](GApplication*, GFile** files, gint n, gchar*, gpointer data) {
                         for (gint i = 0; i < n; ++i) {
                             char* uri = g_file_get_uri(files[i]);
                             static_cast<std::vector<std::string>*>(data)->push_back(uri);
                             g_free(uri);
                         }
                     }),
                     &opened);
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(app, nullptr, &error)) << (error ? error->message : "");
    const std::vector<std::string> urls = {"glimmerdock://draw", "glimmerdock://edit?file=%2Ftmp%2Fa%20b.png"};
    HandOver result = HandOver::Failed;
    // The call blocks until the copy has acted, and the copy acts in its main loop.
    std::thread launch([&] { result = handOverToRunningCopy(id, urls); });
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (opened.size() < urls.size() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    launch.join();
    EXPECT_EQ(result, HandOver::Delivered);
    EXPECT_EQ(opened, urls);
    g_object_unref(app);
}

}  // namespace
}  // namespace gd
