// First-launch setup: the login item is registered once, from the first launch out of an
// installed place, and again after the bundle has moved to its new name. An entry that names
// another copy is pointed at the copy that runs. The very first start also says, once, that
// the program is running and which keys it waits for, since it has no window to show that.

#include "app/AppDelegate.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Log.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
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

std::string AppDelegate::hotKeyLabel(uint32_t id, const std::optional<std::string>& accelerator)
{
    const char* fallback = id == 1 ? "Alt+G" : "Alt+Shift+S";
    if (!accelerator) return fallback;
    // The defaults hold GTK accelerators, "<Control><Alt>d": modifiers in angle brackets, then
    // the key. Anything else is not used by the hot keys either, so the default is named.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kModifiers{{
        {"control", "Ctrl"}, {"ctrl", "Ctrl"}, {"primary", "Ctrl"}, {"alt", "Alt"},
        {"mod1", "Alt"}, {"shift", "Shift"}, {"super", "Super"}, {"mod4", "Super"},
    }};
    std::string_view rest = *accelerator;
    std::string label;
    while (rest.starts_with('<')) {
        const size_t close = rest.find('>');
        if (close == std::string_view::npos) return fallback;
        std::string name(rest.substr(1, close - 1));
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        auto it = std::find_if(kModifiers.begin(), kModifiers.end(), [&](const auto& m) { return m.first == name; });
        if (it == kModifiers.end()) return fallback;
        label += std::string(it->second) + "+";
        rest.remove_prefix(close + 1);
    }
    if (rest.empty() || label.empty()) return fallback;
    std::string key(rest);
    if (key.size() == 1) key[0] = char(std::toupper(static_cast<unsigned char>(key[0])));
    return label + key;
}

void AppDelegate::showStartNotice()
{
    Defaults& d = defaults();
    if (d.boolForKey("didShowStartNotice") || !platform.notifications) return;
    // Set first: a notice that the desktop could not show is not tried at every start.
    d.setBool("didShowStartNotice", true);
    const std::string draw = hotKeyLabel(1, d.stringForKey("toggleHotKey"));
    const std::string shoot = hotKeyLabel(2, d.stringForKey("captureHotKey"));
    platform.notifications->notify(
        {"Glimmerdock is running",
         "It has no window: press " + draw + " to draw on the screen (again to put it away), " + shoot +
             " to take a screenshot. It starts again when you log in.",
         {}},
        nullptr);
}

void AppDelegate::firstLaunchSetup()
{
    const std::string bundlePath = mainBundle().path;
    Defaults& d = defaults();
    showStartNotice();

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

    // A copy started from elsewhere (installed again, moved, built anew) takes over our entry,
    // so that login starts the program the user last ran, not one that may be gone. Only an
    // entry that exists is rewritten: one the user removed stays removed. A copy on removable
    // media never takes it over.
    if (isTransientBundlePath(bundlePath)) return;
    const std::optional<std::string> registered = platform.loginItem.registeredProgram();
    if (!registered) return;
    namespace fs = std::filesystem;
    std::error_code ec1, ec2;
    const std::string running = mainBundle().executable();
    const fs::path a = fs::weakly_canonical(*registered, ec1), b = fs::weakly_canonical(running, ec2);
    if ((ec1 || ec2) ? *registered == running : a == b) return;
    if (Outcome added = platform.loginItem.registerItem(); added)
        log("Glimmerdock: the login item now starts " + running);
    else
        log("Glimmerdock: could not add login item: " + added.error());
}

}  // namespace gd
