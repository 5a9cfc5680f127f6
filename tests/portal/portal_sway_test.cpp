// The portal capture against the real xdg-desktop-portal with wlroots' backend on the headless
// sway of tests/desktop/session-sway, in a session of its own (ctest -L portal): the portal
// must first start after the session's Wayland display is in the bus's activation
// environment, and it stays as it started. It needs PipeWire too, and it offers Screenshot only beside an Access
// backend (GTK's, chosen for a desktop named GNOME). No one answers a dialog here, so the
// permission is stored first, as the desktop stores the user's answer.

#include "fakes/LogCapture.h"
#include "platform/linux/wayland/ScreenCapturePortal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <string>

namespace gd {
namespace {

bool run(const std::string& command)
{
    gint status = -1;
    return g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) && g_spawn_check_wait_status(status, nullptr);
}

// PipeWire for the length of a test, whatever the test's outcome.
struct PipeWire {
    GPid pid = 0;
    PipeWire()
    {
        gchar* argv[] = {const_cast<gchar*>("pipewire"), nullptr};
        g_spawn_async(nullptr, argv, nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                  G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, &pid, nullptr);
    }
    ~PipeWire()
    {
        if (!pid) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        g_spawn_close_pid(pid);
    }
};

TEST(RealScreenshotPortal, CapturesTheOutputAndLeavesNoFile)
{
    ASSERT_TRUE(g_getenv("WAYLAND_DISPLAY")) << "run under tests/desktop/session-sway";
    g_setenv("XDG_CURRENT_DESKTOP", "sway", TRUE);
    // wlroots' portal writes one fixed file; another user's copy there makes it refuse.
    ASSERT_TRUE(access("/tmp/out.png", F_OK) != 0 || access("/tmp/out.png", W_OK) == 0)
        << "/tmp/out.png belongs to another user: wlroots' portal cannot write its picture";
    PipeWire pipewire;
    ASSERT_NE(pipewire.pid, 0);
    g_usleep(500 * 1000);
    ASSERT_TRUE(run("dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP=sway:GNOME"));
    ASSERT_TRUE(run("gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore "
                    "--object-path /org/freedesktop/impl/portal/PermissionStore "
                    "--method org.freedesktop.impl.portal.PermissionStore.SetPermission screenshot true screenshot '' \"['yes']\""));

    // Started and settled before the capture asks, so that its probe does not time the start.
    ASSERT_TRUE(run("gdbus call --session --dest org.freedesktop.portal.Desktop --object-path "
                    "/org/freedesktop/portal/desktop --method org.freedesktop.DBus.Peer.Ping"));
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
