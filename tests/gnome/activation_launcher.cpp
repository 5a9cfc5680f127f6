// Another application for the toplevel overlay tests: it maps a window, waits until the
// compositor activates it, and then, for each line read on standard input, asks the
// compositor for an activation token as a launcher does for the program it starts, and
// prints it on a line ("-" when refused). It ends when standard input closes.

#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <string>

int main()
{
    gdk_set_allowed_backends("wayland");
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    auto activated = [&] {
        GdkWindow* gw = gtk_widget_get_window(window);
        return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FOCUSED);
    };
    while (!activated() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    std::cout << (activated() ? "ready" : "unfocused") << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
        GAppInfo* shortcut = g_app_info_create_from_commandline("glimmerdock glimmerdock://draw", "Glimmerdock",
                                                                G_APP_INFO_CREATE_NONE, nullptr);
        gchar* token = g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(launch), shortcut, nullptr);
        std::cout << (token && *token ? token : "-") << std::endl;
        g_free(token);
        g_object_unref(shortcut);
        g_object_unref(launch);
    }
    return 0;
}
