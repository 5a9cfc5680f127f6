// The process entry: the platform objects, the one controller, and the application's main
// loop. Every object here lives until the process ends; nothing runs at exit.

#include "app/AppDelegate.h"
#include "app/SearchCommand.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/linux/ApplicationGtk.h"
#include "platform/linux/DesktopGtk.h"
#include "platform/linux/DesktopSearchGDBus.h"
#include "platform/linux/HotKeysX11.h"
#include "platform/linux/KeyFileDefaults.h"
#include "platform/linux/LoginItemAutostart.h"
#include "platform/linux/MainQueueGLib.h"
#include "platform/linux/ScreenCaptureX11.h"
#include "platform/linux/ScreensX11.h"
#include "platform/linux/TransferCurl.h"
#include "platform/linux/UnpackerTar.h"
#include "platform/linux/WindowSystemGtk.h"
#include "update/Updater.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

// Process-wide, as the controller expects: set once here and never released.
std::shared_ptr<gd::AppDelegate> gDelegate;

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
    // Every window, grab and capture call is X11's; under a Wayland session that is XWayland.
    gdk_set_allowed_backends("x11");
    // No arguments go to GTK: URLs are the only arguments this program reads.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        gd::log(std::string("Glimmerdock: cannot open the X display \"") + (display ? display : "") +
                "\"; Glimmerdock needs an X11 desktop session");
        return 1;
    }

    static gd::MainQueueGLib mainQueue;
    gd::setMainQueue(&mainQueue);
    static gd::KeyFileDefaults defaults;
    gd::setDefaults(&defaults);

    static gd::ScreensX11 screens;
    static gd::ScreenCaptureX11 capture;
    static gd::WindowSystemGtk windows(screens);
    static gd::HotKeysX11 hotKeys;
    static gd::DesktopGtk desktop;
    static gd::LoginItemAutostart loginItem;
    static gd::TransferCurl transfer;
    static gd::UnpackerTar unpacker;
    static gd::FeedUpdaterFactory updaters(transfer, unpacker);
    static gd::DesktopSearchGDBus search;

    gDelegate = gd::AppDelegate::create(gd::Platform{
        .windows = windows,
        .screens = screens,
        .capture = capture,
        .hotKeys = hotKeys,
        .desktop = desktop,
        .loginItem = loginItem,
        .updaters = &updaters,
        .search = &search,
    });
    gd::runApplication(*gDelegate, argc, argv);
    // Quitting (Ctrl-Q, an update) ends the loop. The controller goes first, while the platform
    // objects it borrows still exist; its queues finish the writes already handed to them.
    gDelegate.reset();
    return 0;
}
