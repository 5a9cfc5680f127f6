// The update gate: a downloaded update is installed only at a moment when nothing is on
// screen, nothing is being captured and no library or history file is being written.

#include "app/AppDelegate.h"
#include "library/Library.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "update/Updater.h"

namespace gd {

namespace {

// Info.json values may be strings or numbers; the updater wants their text.
std::string infoText(const nlohmann::json& info, const char* key)
{
    auto it = info.find(key);
    if (it == info.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

}  // namespace

void AppDelegate::startUpdater()
{
    const Bundle& bundle = mainBundle();
    if (!bundle.info) return;
    auto feed = bundle.info->find("UpdateFeedURL");
    if (feed == bundle.info->end() || feed->is_null()) return;
    if (!platform.updaters) {
        log("Glimmerdock: could not start the updater: no updater on this platform");
        return;
    }

    UpdaterSettings settings;
    settings.feedURL = infoText(*bundle.info, "UpdateFeedURL");
    settings.publicKey = infoText(*bundle.info, "UpdatePublicKey");
    settings.bundlePath = bundle.path;
    settings.currentBuild = infoText(*bundle.info, "CFBundleVersion");
    settings.currentVersion = infoText(*bundle.info, "CFBundleShortVersionString");

    std::weak_ptr<AppDelegate> weak = weakSelf();
    updaterController = platform.updaters->start(
        settings, platform.desktop, [weak](const std::string& version, std::function<void()> installNow) {
            auto self = weak.lock();
            if (!self) return false;
            return self->updaterWillInstallOnQuit(version, std::move(installNow));
        });
}

bool AppDelegate::updaterWillInstallOnQuit(const std::string& displayVersion, std::function<void()> installNow)
{
    log("Glimmerdock: downloaded update " + displayVersion);
    installUpdate = std::move(installNow);
    installUpdateIfIdle();
    return true;
}

void AppDelegate::installUpdateIfIdle()
{
    if (!installUpdate) return;
    // A page asleep has nothing waiting for it.
    if (waitingForOverlay && !pageAsleep) return;
    if (isShown) return;
    // After a hide the panel stays on screen until the page has closed; wait for it to go.
    if (window && window->native().isVisible()) return;
    if (takingScreenshot) return;

    std::function<void()> block = std::move(installUpdate);
    installUpdate = nullptr;

    Group& writes = Library::shared().pendingWrites;
    if (!writes.isEmpty()) {
        // One notification at a time: a newer update that arrives while draining stays held
        // and is the one the notification finds, so an older block is never installed after it.
        if (updateDraining) {
            installUpdate = std::move(block);
            return;
        }
        updateDraining = true;
        const uint64_t drain = ++updateDrain;
        std::weak_ptr<AppDelegate> weak = weakSelf();
        writes.notifyMain([weak, drain, block = std::move(block)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            // A newer update was installed after the writes finished: this block is older.
            if (drain != self->updateDrain) return;
            self->updateDraining = false;
            if (!self->installUpdate) self->installUpdate = std::move(block);
            self->installUpdateIfIdle();
        });
        return;
    }

    // A notification still on its way holds an older block; it must not install after this one.
    ++updateDrain;
    updateDraining = false;
    log("Glimmerdock: installing update and relaunching");
    block();
}

}  // namespace gd
