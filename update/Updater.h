#pragma once
// The self-updater: checks a signed release feed, downloads and verifies a newer build, and
// tells its delegate, which decides when to install it.
//
//   UpdaterSettings s{.feedURL = url, .publicKey = key, .bundlePath = bundle.path, .currentBuild = "7"};
//   auto updater = platform.updaters->start(s, platform.desktop,
//       [](const std::string& version, std::function<void()> installNow) { ...; return true; });

#include "platform/Desktop.h"
#include "platform/Transfer.h"
#include "platform/Unpacker.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gd {

struct UpdaterSettings {
    std::string feedURL;         // Info.json "UpdateFeedURL"
    std::string publicKey;       // Info.json "UpdatePublicKey": the Ed25519 public key, Base64
    std::string bundlePath;      // the bundle to replace; its staging folder lies beside it
    std::string currentBuild;    // CFBundleVersion of the running bundle
    std::string currentVersion;  // CFBundleShortVersionString of the running bundle

    double checkInterval = 24 * 60 * 60;   // seconds between checks after the first one
    double connectTimeout = 20;            // seconds
    double feedTimeout = 60;               // seconds for the whole feed transfer
    double downloadTimeout = 30 * 60;      // seconds for the whole archive transfer
    int64_t maxFeedBytes = 64 * 1024;
    int64_t maxArchiveBytes = int64_t(512) * 1024 * 1024;
};

class Updater {
public:
    virtual ~Updater() = default;
    // Starts a check now unless one is running. Called on the main thread.
    virtual void checkNow() = 0;
};

class UpdaterFactory {
public:
    // Called on the main thread with a verified update; `installNow` installs it at once and
    // relaunches the program. Answers whether the program takes charge of the installation.
    using WillInstall = std::function<bool(const std::string& displayVersion, std::function<void()> installNow)>;

    virtual ~UpdaterFactory() = default;
    // Starts checking at once and then every `checkInterval`. `willInstall` is called on the
    // main queue, never after the returned updater has been destroyed.
    virtual std::unique_ptr<Updater> start(const UpdaterSettings& settings, Desktop& desktop, WillInstall willInstall) = 0;
};

// The updater on a signed JSON feed, over `transfer`, unpacking with `unpacker`; both must
// outlive every updater it starts. update/Feed.h has the feed format.
class FeedUpdaterFactory final : public UpdaterFactory {
public:
    FeedUpdaterFactory(Transfer& transfer, Unpacker& unpacker) : transfer_(transfer), unpacker_(unpacker) {}
    std::unique_ptr<Updater> start(const UpdaterSettings& settings, Desktop& desktop, WillInstall willInstall) override;

private:
    Transfer& transfer_;
    Unpacker& unpacker_;
};

// The arguments of /bin/sh that start `bundlePath` once the process `pid` has exited: so the
// relaunched copy never runs beside this one.
std::vector<std::string> relaunchArguments(int pid, const std::string& bundlePath);

}  // namespace gd
