// The toplevel overlay surface on GNOME's compositor (tests/desktop/session-mutter): the panel's
// window as the program makes it, placed on the virtual monitor while another application
// (tests/gnome/activation_launcher) has the focus. Presented with the token that application
// got for launching us, as a desktop shortcut's launch hands it over, the panel comes up
// fullscreen on the monitor and activated, and again as the same window after hiding.
// Activation is the compositor's word here: a headless seat has no keyboard. (Headless mutter
// 43 activates a new window even without a token, so that case cannot be shown here.)

#include "platform/linux/wayland/PanelSurfaceToplevel.h"
#include "platform/linux/wayland/ScreensWayland.h"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace gd {
namespace {

bool spinUntil(const std::function<bool()>& done, double seconds = 5)
{
    const gint64 deadline = g_get_monotonic_time() + gint64(seconds * G_USEC_PER_SEC);
    while (!done() && g_get_monotonic_time() < deadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(10 * 1000);
    }
    return done();
}

bool hasState(GtkWidget* w, GdkWindowState state)
{
    GdkWindow* gw = gtk_widget_get_window(w);
    return gw && gtk_widget_get_mapped(w) && (gdk_window_get_state(gw) & state);
}

// The other application, in a process of its own.
class Launcher {
public:
    Launcher()
    {
        gchar* argv[] = {const_cast<gchar*>(GD_ACTIVATION_LAUNCHER), nullptr};
        int in = -1, out = -1;
        started_ = g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_,
                                            &in, &out, nullptr, nullptr);
        if (!started_) return;
        in_ = fdopen(in, "w");
        out_ = fdopen(out, "r");
    }
    ~Launcher()
    {
        if (!started_) return;
        fclose(in_);
        fclose(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
        g_spawn_close_pid(pid_);
    }
    std::string line()
    {
        char buffer[512] = {};
        if (!started_ || !fgets(buffer, sizeof buffer, out_)) return {};
        std::string s(buffer);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    std::string token()
    {
        fputs("\n", in_);
        fflush(in_);
        return line();
    }

private:
    bool started_ = false;
    GPid pid_ = 0;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

class ToplevelOverlay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gdk_set_allowed_backends("wayland");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run under tests/desktop/session-mutter";
    }

    // The panel's window as WindowSystemGtk makes it.
    GtkWidget* makePanel(PanelSurfaceToplevel& surface, const Screen& screen)
    {
        GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(panel), FALSE);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(panel))) gtk_widget_set_visual(panel, rgba);
        gtk_widget_set_app_paintable(panel, TRUE);
        surface.prepare(GTK_WINDOW(panel));
        gtk_widget_realize(panel);
        surface.watchFocus(GTK_WINDOW(panel), [] {});
        surface.place(GTK_WINDOW(panel), screen);
        return panel;
    }
};

TEST_F(ToplevelOverlay, PresentedWithTheLaunchToken_FullscreenAndActivatedEachShowing)
{
    ScreensWayland screens;
    std::vector<Screen> all;
    ASSERT_TRUE(spinUntil([&] { return !(all = screens.screens()).empty(); }));
    const Screen screen = all.front();
    Launcher launcher;
    ASSERT_EQ(launcher.line(), "ready");

    PanelSurfaceToplevel surface(screens);
    GtkWidget* panel = makePanel(surface, screen);
    GdkWindow* first = gtk_widget_get_window(panel);
    for (int showing = 0; showing < 2; ++showing) {
        SCOPED_TRACE(showing == 0 ? "first showing" : "second showing");
        const std::string token = launcher.token();
        ASSERT_NE(token, "-") << "the compositor gave the launcher no token";
        // What the hand-over does with it in the running copy (GtkApplication's before-emit).
        gdk_wayland_display_set_startup_notification_id(gdk_display_get_default(), token.c_str());
        gtk_widget_show(panel);
        surface.takeFocus(GTK_WINDOW(panel));
        EXPECT_TRUE(spinUntil([&] { return hasState(panel, GDK_WINDOW_STATE_FULLSCREEN); })) << "not fullscreen";
        EXPECT_TRUE(spinUntil([&] { return hasState(panel, GDK_WINDOW_STATE_FOCUSED); })) << "not activated";
        EXPECT_TRUE(surface.hasFocus(GTK_WINDOW(panel)));
        spinUntil([&] { return gdk_window_get_width(gtk_widget_get_window(panel)) == int(screen.frame.size.width); });
        EXPECT_EQ(gdk_window_get_width(gtk_widget_get_window(panel)), int(screen.frame.size.width));
        EXPECT_EQ(gdk_window_get_height(gtk_widget_get_window(panel)), int(screen.frame.size.height));
        EXPECT_EQ(gtk_widget_get_window(panel), first) << "a new window for a new showing";
        surface.returnFocus(GTK_WINDOW(panel));
        gtk_widget_hide(panel);
        spinUntil([&] { return false; }, 0.3);
    }
    surface.unwatchFocus(GTK_WINDOW(panel));
    gtk_widget_destroy(panel);
}

}  // namespace
}  // namespace gd
