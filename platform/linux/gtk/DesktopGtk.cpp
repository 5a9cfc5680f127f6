#include "platform/linux/gtk/DesktopGtk.h"

#include "platform/Log.h"

#include <gtk/gtk.h>

#include <unistd.h>

namespace gd {

namespace {

void servePNG(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data)
{
    const auto* png = static_cast<const std::vector<uint8_t>*>(data);
    gtk_selection_data_set(selection, gdk_atom_intern_static_string("image/png"), 8, png->data(), gint(png->size()));
}

void releasePNG(GtkClipboard*, gpointer data)
{
    delete static_cast<std::vector<uint8_t>*>(data);
}

void startNewSession(gpointer)
{
    setsid();
}

}  // namespace

void DesktopGtk::terminate()
{
    if (GApplication* app = g_application_get_default()) {
        g_application_quit(app);
        return;
    }
    // No application object (a tool or test that never ran one): end the process.
    _exit(0);
}

void DesktopGtk::beep()
{
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
}

bool DesktopGtk::setClipboardPNG(std::vector<uint8_t> png)
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("image/png"), 0, 0}};
    auto* bytes = new std::vector<uint8_t>(std::move(png));
    // GTK calls releasePNG when the selection changes hands; when it refuses the selection it
    // ignores the callbacks, so the bytes are ours to free.
    if (gtk_clipboard_set_with_data(clipboard, kTargets, 1, servePNG, releasePNG, bytes)) return true;
    delete bytes;
    return false;
}

void DesktopGtk::openURL(const std::string& url)
{
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        log("Glimmerdock: could not open " + url + ": " + (error && error->message ? error->message : "no handler"));
        if (error) g_error_free(error);
    }
}

bool DesktopGtk::spawnDetached(const std::string& program, const std::vector<std::string>& arguments,
                               std::string* error)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<gchar*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    GError* gerror = nullptr;
    // Without DO_NOT_REAP_CHILD GLib reaps it, so no zombie is left while we still run.
    gboolean ok = g_spawn_async(nullptr, cargv.data(), nullptr, G_SPAWN_DEFAULT, startNewSession, nullptr, nullptr,
                                &gerror);
    if (!ok) {
        if (error) *error = gerror && gerror->message ? gerror->message : "could not start " + program;
        if (gerror) g_error_free(gerror);
        return false;
    }
    return true;
}

int DesktopGtk::processID() const
{
    return int(getpid());
}

}  // namespace gd
