#include "app/AppDelegate.h"

#include "library/Library.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "update/Updater.h"

namespace gd {

namespace {

// The history queue's label is fixed at build time, not read from the bundle, so a bundle
// with a damaged Info.json still gets the same queue.
constexpr const char* kHistoryQueueLabel = "org.glimmerdock.Glimmerdock.history";

// A version key as the log line shows it: a string verbatim, a number as digits, "?" when the
// key (or the whole dictionary) is missing.
std::string versionText(const std::optional<nlohmann::json>& info, const char* key)
{
    if (!info) return "?";
    auto it = info->find(key);
    if (it == info->end()) return "?";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::create(Platform platform) { return std::make_shared<AppDelegate>(platform); }

AppDelegate::AppDelegate(Platform p)
    : historyQueue(std::make_unique<SerialQueue>(kHistoryQueueLabel, QoS::Default)), platform(p)
{
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationWillFinishLaunching()
{
    // URLs reach handleURL through the application object's "open" signal, which is connected
    // before the main loop starts; there is no event handler to install here.
}

void AppDelegate::applicationDidFinishLaunching()
{
    // A second copy never gets here: GApplication hands its URL or activation to the running
    // instance on the session bus and exits before calling the delegate.
    if (moveToNewName()) return;
    migrateSupportFolder();

    const Bundle& bundle = mainBundle();
    log("Glimmerdock: started version " + versionText(bundle.info, "CFBundleShortVersionString") + " (build " +
        versionText(bundle.info, "CFBundleVersion") + ")");

    createWindow();
    registerHotKeys();

    std::weak_ptr<AppDelegate> weak = weakSelf();
    window->native().setResignKeyHandler([weak] {
        if (auto self = weak.lock()) self->windowDidResignKey();
    });

    firstLaunchSetup();
    startUpdater();
    startDesktopSearch();

    // The one-shot pass is the first; the repeating timer's first firing is 1800 s after start.
    mainQueue().after(10, [] { Library::shared().readMissingText(); });
    mainQueue().every(1800, [] { Library::shared().readMissingText(); });
}

}  // namespace gd
