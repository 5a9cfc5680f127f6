// The process entry: the platform objects, the one controller, and the application's main
// loop. Every object here lives until the process ends; nothing runs at exit.
//
// The display backend is chosen once, here, from the session: Wayland where the compositor
// offers layer-shell (the overlay's only way above everything there), a fullscreen toplevel
// where it offers activation instead (GNOME), else X11.

#include "app/AppDelegate.h"
#include "app/SearchCommand.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/linux/KeyFileDefaults.h"
#include "platform/linux/LoginItemAutostart.h"
#include "platform/linux/MainQueueGLib.h"
#include "platform/linux/NotificationsDBus.h"
#include "platform/linux/UnpackerTar.h"
#include "platform/linux/DesktopSearchGDBus.h"
#include "platform/linux/MemoryPressureGio.h"
#include "platform/linux/gtk/ApplicationGtk.h"
#include "platform/linux/medialoader/MediaLoader.h"
#include "platform/linux/gtk/DesktopGtk.h"
#include "platform/linux/gtk/WindowSystemGtk.h"
#include "platform/linux/wayland/GnomeShortcuts.h"
#include "platform/linux/wayland/HotKeysKGlobalAccel.h"
#include "platform/linux/wayland/HotKeysPortal.h"
#include "platform/linux/wayland/PanelSurfaceToplevel.h"
#include "platform/linux/wayland/PanelSurfaceWayland.h"
#include "platform/linux/wayland/ScreenCaptureKWin.h"
#include "platform/linux/wayland/ScreenCapturePortal.h"
#include "platform/linux/wayland/ScreenCaptureWayland.h"
#include "platform/linux/wayland/ScreensWayland.h"
#include "platform/linux/wayland/WaylandSession.h"
#include "platform/linux/x11/HotKeysX11.h"
#include "platform/linux/x11/PanelSurfaceX11.h"
#include "platform/linux/x11/ScreenCaptureX11.h"
#include "platform/linux/x11/ScreensX11.h"
#include "update/Updater.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <string_view>

namespace {

// Process-wide, as the controller expects: set once here and never released.
std::shared_ptr<gd::AppDelegate> gDelegate;

enum class Backend { X11, Wayland, WaylandToplevel, Unusable };

// What the Wayland compositor offered when the backend was chosen; not connected on X11.
gd::wayland::SessionOffer gOffer;

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

Backend chooseBackend()
{
    if (isSet("WAYLAND_DISPLAY")) {
        gOffer = gd::wayland::probeSession();
        const gd::wayland::SessionOffer& offer = gOffer;
        if (offer.connected && offer.offers("zwlr_layer_shell_v1")) return Backend::Wayland;
        // GNOME: no layer-shell, but activation lets a fullscreen toplevel take the keyboard.
        if (offer.connected && offer.offers("xdg_activation_v1")) return Backend::WaylandToplevel;
        const std::string why = offer.connected ? "the Wayland compositor offers no layer-shell"
                                                : "the Wayland compositor does not answer";
        if (isSet("DISPLAY")) {
            gd::log("Glimmerdock: " + why + "; starting on X11 through XWayland, where the hot keys and screenshots "
                    "reach only X11 windows and the overlay may not stay above Wayland ones");
            return Backend::X11;
        }
        gd::log("Glimmerdock: " + why + " and there is no X display; Glimmerdock cannot show its overlay here");
        return Backend::Unusable;
    }
    if (isSet("DISPLAY")) return Backend::X11;
    gd::log("Glimmerdock: no display: neither WAYLAND_DISPLAY nor DISPLAY is set; Glimmerdock needs a desktop session");
    return Backend::Unusable;
}

// The notification client, one per process: its notices' actions come back through it.
gd::NotificationsDBus& notificationClient()
{
    static gd::NotificationsDBus notifications;
    return notifications;
}

// The services every backend shares, then the controller's run.
int run(gd::Screens& screens, gd::ScreenCapture& capture, gd::WindowSystem& windows, gd::HotKeys& hotKeys,
        int argc, char** argv)
{
    static gd::MainQueueGLib mainQueue;
    gd::setMainQueue(&mainQueue);
    static gd::KeyFileDefaults defaults;
    gd::setDefaults(&defaults);
    static gd::DesktopGtk desktop;
    static gd::LoginItemAutostart loginItem;
    static gd::media::TransferFromModule transfer;
    static gd::UnpackerTar unpacker;
    static gd::FeedUpdaterFactory updaters(transfer, unpacker);
    static gd::DesktopSearchGDBus search;
    static gd::MemoryPressureGio memory;

    gDelegate = gd::AppDelegate::create(gd::Platform{
        .windows = windows,
        .screens = screens,
        .capture = capture,
        .hotKeys = hotKeys,
        .desktop = desktop,
        .loginItem = loginItem,
        .updaters = &updaters,
        .notifications = &notificationClient(),
        .search = &search,
        .memory = &memory,
    });
    // The image and network modules load once start-up has handed the page to WebKit, which
    // then takes a few hundred milliseconds to start its processes; the first showing needs
    // the image module.
    mainQueue.async([] { gd::media::loadInBackground(); });
    gd::runApplication(*gDelegate, argc, argv);
    gd::media::finishBackgroundLoad();
    // Quitting (Ctrl-Q, an update) ends the loop. The controller goes first, while the platform
    // objects it borrows still exist; its queues finish the writes already handed to them.
    gDelegate.reset();
    return 0;
}

// GNOME and KDE keep screen capture to themselves: their Screenshot portal is the way, also
// for an X11 client of theirs, which XWayland would show only X11 windows.
gd::ScreenCapture& portalCapture(const gd::Screens& screens)
{
    static gd::UserNoticeNotifications notice(notificationClient());
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    static gd::ScreenCapturePortal capture(gd::ScreenCapturePortal::Options{
        .screens = [&screens] { return screens.screens(); },
        .desktop = desktop ? desktop : "",
        .notice = &notice,
    });
    return capture;
}

int runOnX11(int argc, char** argv)
{
    gdk_set_allowed_backends("x11");
    // No arguments go to GTK: URLs are the only arguments this program reads.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        gd::log(std::string("Glimmerdock: cannot open the X display \"") + (display ? display : "") +
                "\"; Glimmerdock needs an X11 desktop session");
        return 1;
    }
    static gd::ScreensX11 screens;
    static gd::PanelSurfaceX11 panelSurface;
    static gd::WindowSystemGtk windows(screens, panelSurface);
    static gd::HotKeysX11 hotKeys;
    if (gOffer.connected) return run(screens, portalCapture(screens), windows, hotKeys, argc, argv);
    static gd::ScreenCaptureX11 capture;
    return run(screens, capture, windows, hotKeys, argc, argv);
}

// GTK on the Wayland display only; false, said in one line, when it cannot be opened.
bool openWaylandDisplay()
{
    gdk_set_allowed_backends("wayland");
    if (gtk_init_check(nullptr, nullptr)) return true;
    const char* display = std::getenv("WAYLAND_DISPLAY");
    gd::log(std::string("Glimmerdock: cannot open the Wayland display \"") + (display ? display : "") + "\"");
    return false;
}

int runOnWayland(int argc, char** argv)
{
    if (!openWaylandDisplay()) return 1;
    static gd::ScreensWayland screens;
    static gd::PanelSurfaceWayland panelSurface(screens);
    static gd::WindowSystemGtk windows(screens, panelSurface);
    // KDE's own shortcut service where it runs (KWin), the portal elsewhere.
    static gd::HotKeysPortal portalKeys;
    static gd::HotKeysKGlobalAccel hotKeys(portalKeys);
    if (!gOffer.offers("zwlr_screencopy_manager_v1")) {
        // KDE: KWin's own service where it lets us, else the portal.
        static gd::ScreenCaptureKWin capture(portalCapture(screens));
        return run(screens, capture, windows, hotKeys, argc, argv);
    }
    static gd::ScreenCaptureWayland capture;
    capture.addSurface(panelSurface.forCapture());
    return run(screens, capture, windows, hotKeys, argc, argv);
}

// The overlay as a fullscreen toplevel, capture through the desktop's portal.
int runOnWaylandToplevel(int argc, char** argv)
{
    if (!openWaylandDisplay()) return 1;
    static gd::ScreensWayland screens;
    static gd::PanelSurfaceToplevel panelSurface(screens);
    static gd::WindowSystemGtk windows(screens, panelSurface);
    static gd::HotKeysPortal portalKeys;
    static gd::HotKeysGnome hotKeys(portalKeys);
    return run(screens, portalCapture(screens), windows, hotKeys, argc, argv);
}

}  // namespace

int main(int argc, char** argv)
{
    // A search from the command line answers and ends here: no display, no GTK, and no
    // hand-over to a running copy, so it works the same whether or not the program runs.
    if (argc > 1 && std::string_view(argv[1]) == "--search") {
        static gd::KeyFileDefaults searchDefaults;
        gd::setDefaults(&searchDefaults);
        return *gd::searchCommand(argc, argv);
    }
    // bin/glimmerdock (app/launch.cpp) has handed URLs to a running copy already; here the
    // program starts.
    // Set before GTK starts, so WebKit's processes inherit them; a value the user set wins.
    // Skia's CPU rasteriser paints the page into the GL compositor's layers instead of GL
    // render targets of its own, which on a software GL are plain memory (about 60 MB at
    // 1920x1080, bench/memory). Two malloc arenas instead of one per thread keep the heap of
    // every thread that once held a screen image from staying resident.
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    setenv("MALLOC_ARENA_MAX", "2", 0);
    mallopt(M_ARENA_MAX, 2);
    switch (chooseBackend()) {
    case Backend::Wayland:
        return runOnWayland(argc, argv);
    case Backend::WaylandToplevel:
        return runOnWaylandToplevel(argc, argv);
    case Backend::X11:
        return runOnX11(argc, argv);
    case Backend::Unusable:
        break;
    }
    return 1;
}
