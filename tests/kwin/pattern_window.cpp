// A fullscreen window showing one picture, so that the desktop under the overlay has detail
// in which a shifted, scaled or live (not frozen) picture shows. Ends when its stdin closes.
//   gd_pattern_window PICTURE.png

#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: gd_pattern_window PICTURE.png\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_container_add(GTK_CONTAINER(window), gtk_image_new_from_file(argv[1]));
    gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), [](GIOChannel* channel, GIOCondition, gpointer) -> gboolean {
        gchar buf[64];
        gsize n = 0;
        if (g_io_channel_read_chars(channel, buf, sizeof buf, &n, nullptr) != G_IO_STATUS_NORMAL || n == 0) gtk_main_quit();
        return G_SOURCE_CONTINUE;
    }, nullptr);
    gtk_main();
    return 0;
}
