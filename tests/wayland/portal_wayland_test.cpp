// The portal capture against the real xdg-desktop-portal with wlroots' backend on the headless
// sway of tests/desktop/session-sway. The portal needs PipeWire and the session's Wayland
// display in the bus's activation environment, and it offers Screenshot only beside an Access
// backend (GTK's, chosen for a desktop named GNOME). No one answers a dialog here, so the
// permission is stored first, as the desktop stores the user's answer.

#include "fakes/LogCapture.h"
#include "platform/linux/wayland/ScreenCapturePortal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

#include <string>

namespace gd {
namespace {

bool run(const std::string& command)
{
    gint status = -1;
    return g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) && g_spawn_check_wait_status(status, nullptr);
}

TEST(RealScreenshotPortal, CapturesTheOutputAndLeavesNoFile)
{
    ASSERT_TRUE(g_getenv("WAYLAND_DISPLAY")) << "run under tests/desktop/session-sway";
    GPid pipewire = 0;
    gchar* argv[] = {const_cast<gchar*>("pipewire"), nullptr};
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pipewire, nullptr));
    g_usleep(500 * 1000);
    g_setenv("XDG_CURRENT_DESKTOP", "sway", TRUE);
    ASSERT_TRUE(run("dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP=sway:GNOME"));
    ASSERT_TRUE(run("gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore "
                    "--object-path /org/freedesktop/impl/portal/PermissionStore "
                    "--method org.freedesktop.impl.portal.PermissionStore.SetPermission screenshot true screenshot '' \"['yes']\""));

    test::LogCapture logs;
    ScreenCapturePortal capture(ScreenCapturePortal::Options{.answerTimeoutMs = 20000});
    ASSERT_TRUE(capture.isSupported());
    EXPECT_TRUE(capture.preflightAccess());
    bool answered = false;
    Image image;
    std::optional<std::string> error;
    capture.capture("HEADLESS-1", 1920, 1080, [&](Image i, std::optional<std::string> e) {
        answered = true;
        image = std::move(i);
        error = std::move(e);
    });
    const gint64 deadline = g_get_monotonic_time() + 25 * G_USEC_PER_SEC;
    while (!answered && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    kill(pipewire, SIGTERM);
    g_spawn_close_pid(pipewire);
    ASSERT_TRUE(answered);
    EXPECT_FALSE(error) << *error;
    ASSERT_TRUE(image);
    EXPECT_EQ(image.width(), 1920);
    EXPECT_EQ(image.height(), 1080);
    // wlroots' portal writes one fixed shared file.
    struct stat st {};
    EXPECT_NE(lstat("/tmp/out.png", &st), 0) << "the portal's picture was left behind";
}

}  // namespace
}  // namespace gd
