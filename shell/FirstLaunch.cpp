// First-launch setup: the login item is registered once, from the first launch out of an
// installed place, and again after the bundle has moved to its new name.

#include "app/AppDelegate.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Log.h"

#include <array>
#include <string_view>

namespace gd {

bool AppDelegate::isTransientBundlePath(const std::string& path)
{
    // Mounted volumes (a disk image on the first platform, removable media and mounted
    // AppImages here) vanish when ejected, and a translocated copy is a throw-away one.
    static constexpr std::array<std::string_view, 4> kMountPrefixes{"/Volumes/", "/media/", "/run/media/",
                                                                    "/tmp/.mount_"};
    for (std::string_view prefix : kMountPrefixes)
        if (path.starts_with(prefix)) return true;
    return path.find("/AppTranslocation/") != std::string::npos;
}

void AppDelegate::firstLaunchSetup()
{
    const std::string bundlePath = mainBundle().path;
    Defaults& d = defaults();

    auto registerLoginItem = [this] {
        if (Outcome added = platform.loginItem.registerItem(); !added)
            log("Glimmerdock: could not add login item: " + added.error());
    };

    if (d.boolForKey("reregisterLoginItem")) {
        // Removed before the attempt, so a failure is not retried at every launch.
        d.removeKey("reregisterLoginItem");
        registerLoginItem();
    }

    if (!d.boolForKey("didFirstLaunch")) {
        if (isTransientBundlePath(bundlePath)) return;
        // Set before the attempt: a failed registration is final, as a successful one is.
        d.setBool("didFirstLaunch", true);
        registerLoginItem();
    }
}

}  // namespace gd
