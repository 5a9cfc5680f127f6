/*
 * Runs the application's main loop and turns GApplication signals into delegate calls.
 * runApplication decides whether the process can be unique, connects the three handlers to one
 * shared Launch, and passes the URL arguments on. Startup delivers both launch callbacks first,
 * then an open delivers URLs one by one, while an activation counts as a reopen unless it belongs
 * to this process's own launch.
 */
#include "platform/linux/gtk/ApplicationGtk.h"

#include "platform/Bundle.h"
#include "platform/Log.h"

#include <gtk/gtk.h>


namespace gd {

namespace {

struct Launch {
    ApplicationDelegate& delegate;
    // The activation or open that belongs to this process's own launch is not a reopen;
    // everything after the main loop has started comes from a later launch.
    bool ownLaunch = true;
};

void onStartup(GApplication* app, gpointer data)
{
    auto* launch = static_cast<Launch*>(data);
    // A background utility: it lives with no window at all.
    g_application_hold(app);
    launch->delegate.applicationWillFinishLaunching();
    launch->delegate.applicationDidFinishLaunching();
    // High priority runs this ahead of default-priority sources once the loop turns, so a later
    // launch's activation is not swallowed as our own.
    g_idle_add_full(G_PRIORITY_HIGH, [](gpointer p) -> gboolean {
        static_cast<Launch*>(p)->ownLaunch = false;
        return G_SOURCE_REMOVE;
    }, launch, nullptr);
}

void onActivate(GApplication*, gpointer data)
{
    auto* launch = static_cast<Launch*>(data);
    if (launch->ownLaunch) {
        launch->ownLaunch = false;
        return;
    }
    bool hasVisibleWindows = false;
    // The list is ours but its widgets are not, so each step frees just the link and moves on.
    for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l))
        hasVisibleWindows |= gtk_widget_get_mapped(GTK_WIDGET(l->data)) != FALSE;
    launch->delegate.applicationShouldHandleReopen(hasVisibleWindows);
}

void onOpen(GApplication*, GFile** files, gint count, gchar*, gpointer data)
{
    auto* launch = static_cast<Launch*>(data);
    // Unlike a plain activation, URLs from our own launch are delivered too.
    launch->ownLaunch = false;
    for (gint i = 0; i < count; ++i) {
        // A URI of a scheme GIO does not know stays a dummy file that keeps its text verbatim.
        char* uri = g_file_get_uri(files[i]);
        if (!uri) continue;
        std::string text = uri;
        g_free(uri);
        launch->delegate.handleURL(text);
    }
}

bool hasSessionBus()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    g_object_unref(bus);
    return true;
}

}  // namespace

int runApplication(ApplicationDelegate& delegate, int argc, char** argv)
{
    return runApplication(delegate, mainBundle().identifier().value_or(""), argc, argv);
}

int runApplication(ApplicationDelegate& delegate, const std::string& identifier, int argc, char** argv)
{
    // An empty or malformed identifier, or no session bus, falls back to a non-unique application
    // without an id.
    bool unique = !identifier.empty() && g_application_id_is_valid(identifier.c_str()) && hasSessionBus();
    GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
    if (!unique) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    GtkApplication* app = gtk_application_new(unique ? identifier.c_str() : nullptr, flags);

    // The handlers keep a pointer to this local, which stays valid because g_application_run
    // blocks until the application ends.
    Launch launch{delegate};
    g_signal_connect(app, "startup", G_CALLBACK(onStartup), &launch);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), &launch);
    g_signal_connect(app, "open", G_CALLBACK(onOpen), &launch);

    std::vector<std::string> urls = urlArguments(argc, argv);
    std::string program = argc > 0 && argv[0] ? argv[0] : "glimmerdock";
    // These pointers borrow from program and urls, so both must stay unchanged until the run
    // returns. Two URLs make four entries with the closing null, and the count passed is 3.
    std::vector<char*> args{program.data()};
    for (auto& u : urls) args.push_back(u.data());
    args.push_back(nullptr);

    int status = g_application_run(G_APPLICATION(app), int(args.size() - 1), args.data());
    g_object_unref(app);
    return status;
}

}  // namespace gd
