// Moving off the former name: a "Markwright.app" bundle renames itself to "Glimmerdock.app"
// beside it and relaunches from there; the former support folder is carried over.

#include "app/AppDelegate.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "update/Updater.h"

#include <filesystem>
#include <system_error>

namespace gd {

namespace fs = std::filesystem;

namespace {

bool existsAt(const fs::path& p)
{
    // A dangling link at the target still occupies the name.
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

bool AppDelegate::moveToNewName()
{
    const std::string oldPath = mainBundle().path;
    const fs::path bundle(oldPath);
    if (bundle.filename() != "Markwright.app") return false;
    if (isTransientBundlePath(oldPath)) return false;

    const fs::path target = bundle.parent_path() / "Glimmerdock.app";
    if (existsAt(target)) return false;

    const bool loginItemWasEnabled = platform.loginItem.status() == LoginItem::kEnabled;
    // Best effort both ways: the rename matters more than the login item.
    if (loginItemWasEnabled) (void)platform.loginItem.unregisterItem();

    std::error_code ec;
    fs::rename(bundle, target, ec);
    if (ec) {
        log("Glimmerdock: could not rename " + oldPath + ": " + ec.message());
        if (loginItemWasEnabled) (void)platform.loginItem.registerItem();
        return false;
    }

    log("Glimmerdock: renamed " + oldPath + " to " + target.string() + ", relaunching");
    if (loginItemWasEnabled) defaults().setBool("reregisterLoginItem", true);
    std::string ignored;
    platform.desktop.spawnDetached("/bin/sh", relaunchArguments(platform.desktop.processID(), target.string()),
                                   &ignored);
    platform.desktop.terminate();
    return true;
}

void AppDelegate::migrateSupportFolder()
{
    const fs::path support(paths::dataHome());
    const fs::path former = support / "Markwright";
    const fs::path current = support / "Glimmerdock";
    if (!existsAt(former) || existsAt(current)) return;

    std::error_code ec;
    fs::rename(former, current, ec);
    if (ec) log("Glimmerdock: could not move " + former.string() + ": " + ec.message());
}

}  // namespace gd
