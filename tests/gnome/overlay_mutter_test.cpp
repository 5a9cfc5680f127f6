// The toplevel overlay surface on GNOME's compositor (tests/desktop/session-mutter): the panel's
// window as the program makes it, placed on the virtual monitor and presented over another
// application's focused window with a launch's activation token, must come up fullscreen on
// that monitor and activated, give the activation back when hidden, and take it again as the
// same window. Activation is the compositor's word: a headless seat has no keyboard.

#include "platform/linux/wayland/PanelSurfaceToplevel.h"
#include "platform/linux/wayland/ScreensWayland.h"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <functional>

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

// The compositor's word (xdg_toplevel's activated state): a headless seat has no keyboard to
// enter a surface.
bool isActivated(GtkWidget* w)
{
    GdkWindow* gw = gtk_widget_get_window(w);
    return gw && gtk_widget_get_mapped(w) && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FOCUSED);
}

bool isFullscreen(GtkWidget* w)
{
    GdkWindow* gw = gtk_widget_get_window(w);
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
}

TEST(ToplevelOverlay, PresentedWithAToken_FullscreenAndActivated)
{
    ASSERT_TRUE(g_getenv("WAYLAND_DISPLAY")) << "run under tests/desktop/session-mutter";
    gdk_set_allowed_backends("wayland");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    // Another application's window, which has the keyboard first.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(other), 400, 300);
    gtk_widget_show(other);
    gtk_window_present(GTK_WINDOW(other));
    ASSERT_TRUE(spinUntil([&] { return isActivated(other); }));

    ScreensWayland screens;
    std::vector<Screen> all;
    ASSERT_TRUE(spinUntil([&] { return !(all = screens.screens()).empty(); }));
    const Screen screen = all.front();

    // The panel's window as WindowSystemGtk makes it.
    PanelSurfaceToplevel surface(screens);
    GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(panel), FALSE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(panel))) gtk_widget_set_visual(panel, rgba);
    gtk_widget_set_app_paintable(panel, TRUE);
    surface.prepare(GTK_WINDOW(panel));
    gtk_widget_realize(panel);
    surface.watchFocus(GTK_WINDOW(panel), [] {});
    surface.place(GTK_WINDOW(panel), screen);
    GdkWindow* first = gtk_widget_get_window(panel);

    for (int showing = 0; showing < 2; ++showing) {
        SCOPED_TRACE(showing == 0 ? "first showing" : "second showing");
        // What a desktop shortcut's launch carries: a token the focused application asked the
        // compositor for. The hand-over gives it to GTK as the display's startup id.
        GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
        GAppInfo* shortcut = g_app_info_create_from_commandline("glimmerdock glimmerdock://draw", "Glimmerdock",
                                                                G_APP_INFO_CREATE_NONE, nullptr);
        gchar* token = g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(launch), shortcut, nullptr);
        g_object_unref(shortcut);
        ASSERT_NE(token, nullptr);
        gdk_wayland_display_set_startup_notification_id(gdk_display_get_default(), token);
        g_free(token);
        g_object_unref(launch);
        gtk_widget_show(panel);
        surface.takeFocus(GTK_WINDOW(panel));
        EXPECT_TRUE(spinUntil([&] { return isFullscreen(panel); })) << "not fullscreen";
        EXPECT_TRUE(spinUntil([&] { return isActivated(panel); })) << "not activated";
        EXPECT_TRUE(surface.hasFocus(GTK_WINDOW(panel)));
        EXPECT_TRUE(spinUntil([&] { return !isActivated(other); })) << "the other window kept the keyboard";
        // The size the compositor configured, once it has been drawn at it.
        spinUntil([&] { return gdk_window_get_width(gtk_widget_get_window(panel)) == int(screen.frame.size.width); });
        const int w = gdk_window_get_width(gtk_widget_get_window(panel));
        const int h = gdk_window_get_height(gtk_widget_get_window(panel));
        EXPECT_EQ(w, int(screen.frame.size.width));
        EXPECT_EQ(h, int(screen.frame.size.height));
        EXPECT_EQ(gtk_widget_get_window(panel), first) << "a new window for a new showing";

        surface.returnFocus(GTK_WINDOW(panel));
        gtk_widget_hide(panel);
        EXPECT_TRUE(spinUntil([&] { return isActivated(other); }))
            << "the keyboard did not go back";
    }
    // Losing the focus is not checked: GTK hears of it from the keyboard, which a headless
    // seat lacks.
    surface.unwatchFocus(GTK_WINDOW(panel));
    gtk_widget_destroy(panel);
    gtk_widget_destroy(other);
}

}  // namespace
}  // namespace gd
