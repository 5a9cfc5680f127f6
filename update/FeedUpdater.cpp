// The updater's schedule and its steps: check the feed, download a newer archive into the
// private staging folder, verify it, hand the controller an action that installs it. The
// archive is verified again when it is installed, from the very bytes that are unpacked.

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "update/Archive.h"
#include "update/Feed.h"
#include "update/Signature.h"
#include "update/Staging.h"
#include "update/Updater.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace gd {

namespace fs = std::filesystem;

std::vector<std::string> relaunchArguments(int pid, const std::string& bundlePath)
{
    // The bundle path travels as $0, never inside the script text.
    return {"-c",
            "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.1; done; exec \"$0/bin/glimmerdock\"",
            bundlePath};
}

namespace {

using namespace updater;

constexpr const char* kPartName = "Glimmerdock.app.tar.gz.part";

class FeedUpdater final : public Updater {
public:
    struct State {
        UpdaterSettings settings;
        Transfer& transfer;
        Unpacker& unpacker;
        Desktop& desktop;
        UpdaterFactory::WillInstall willInstall;
        std::atomic<bool> alive{true};     // false once the updater is destroyed
        std::atomic<bool> checking{false};
        bool cleaned = false;              // leftovers removed; touched only by the running check
        std::mutex mutex;                  // guards the two fields below (check thread, main thread)
        std::string delivered;             // "<version>/<build>" handed to the delegate this run
        uint64_t downloads = 0;

        State(UpdaterSettings s, Transfer& t, Unpacker& u, Desktop& d, UpdaterFactory::WillInstall w)
            : settings(std::move(s)), transfer(t), unpacker(u), desktop(d), willInstall(std::move(w)) {}
    };

    FeedUpdater(const UpdaterSettings& settings, Transfer& transfer, Unpacker& unpacker, Desktop& desktop,
                UpdaterFactory::WillInstall willInstall)
        : state_(std::make_shared<State>(settings, transfer, unpacker, desktop, std::move(willInstall)))
    {
        std::weak_ptr<State> weak = state_;
        mainQueue().every(settings.checkInterval, [weak] {
            if (auto state = weak.lock()) startCheck(state);
        });
        startCheck(state_);
    }

    ~FeedUpdater() override { state_->alive = false; }

    void checkNow() override { startCheck(state_); }

private:
    static void startCheck(const std::shared_ptr<State>& state)
    {
        if (state->checking.exchange(true)) return;
        globalQueue(QoS::Utility, [state] {
            if (!state->cleaned) {
                state->cleaned = true;
                removeLeftovers(state->settings.bundlePath);
            }
            check(state);
            state->checking = false;
        });
    }

    // An earlier run may have quit with an update still held, or been stopped in the middle
    // of a swap after the new bundle was in place: neither is of use any more.
    static void removeLeftovers(const std::string& bundlePath)
    {
        std::error_code ec;
        fs::remove_all(stagingFolder(bundlePath), ec);
        if (fs::is_regular_file(fs::path(bundlePath) / "bin" / "glimmerdock", ec))
            fs::remove_all(bundlePath + ".old", ec);
    }

    // Runs on the shared pool.
    static void check(const std::shared_ptr<State>& state)
    {
        const UpdaterSettings& s = state->settings;
        Transfer& transfer = state->transfer;
        const std::string agent = "Glimmerdock/" + (s.currentVersion.empty() ? std::string("0") : s.currentVersion);
        std::string feedText, error;
        if (!isAllowedURL(transfer, s.feedURL, &error)) {
            log("Glimmerdock: could not check for updates: " + error);
            return;
        }
        if (auto r = transfer.get(s.feedURL, {s.connectTimeout, s.feedTimeout, s.maxFeedBytes, agent}, feedText);
            !r.ok) {
            log("Glimmerdock: could not check for updates: " + r.error);
            return;
        }
        auto item = parseFeed(feedText, s.feedURL, transfer, &error);
        if (!item) {
            log("Glimmerdock: could not read the update feed: " + error);
            return;
        }
        if (!isNewer(*item, s.currentBuild, s.currentVersion)) {
            log("Glimmerdock: no newer update (running build " + (s.currentBuild.empty() ? "?" : s.currentBuild)
                + ", feed offers " + item->version + ")");
            return;
        }
        const std::string key = item->version + "/" + (item->build ? std::to_string(*item->build) : "");
        uint64_t sequence = 0;
        {
            std::lock_guard lock(state->mutex);
            if (state->delivered == key) {
                log("Glimmerdock: update " + item->version + " is already downloaded");
                return;
            }
            sequence = ++state->downloads;
        }
        if (item->size > s.maxArchiveBytes) {
            log("Glimmerdock: update " + item->version + " refused: " + std::to_string(item->size)
                + " bytes is more than the limit of " + std::to_string(s.maxArchiveBytes));
            return;
        }
        if (!isPublicKey(s.publicKey)) {
            log("Glimmerdock: update " + item->version
                + " not downloaded: UpdatePublicKey is not a Base64 Ed25519 public key");
            return;
        }

        StagingFolder staging;
        if (!staging.open(s.bundlePath, StagingFolder::Create, &error)) {
            log("Glimmerdock: could not download update " + item->version + ": " + error);
            return;
        }
        const std::string archive = "update-" + std::to_string(sequence) + ".tar.gz";
        auto discard = [&](const std::string& why) {
            unlinkat(staging.fd(), kPartName, 0);
            unlinkat(staging.fd(), archive.c_str(), 0);
            std::error_code ignored;
            fs::remove(staging.path(), ignored);  // only when nothing else is held there
            log("Glimmerdock: update " + item->version + " deleted, not installed: " + why);
        };

        log("Glimmerdock: downloading update " + item->version);
        int file = staging.createFile(kPartName, &error);
        if (file < 0) {
            log("Glimmerdock: could not download update " + item->version + ": " + error);
            return;
        }
        // One byte past the announced size is enough to tell an oversized archive.
        TransferResult got;
        if (!isAllowedURL(transfer, item->url, &error)) got.error = error;
        else got = transfer.download(item->url, {s.connectTimeout, s.downloadTimeout, item->size + 1, agent}, file);
        std::vector<uint8_t> bytes;
        bool ok = got.ok;
        if (!ok) error = got.tooLarge ? "it is larger than announced" : got.error;
        else if (got.bytes != item->size) {
            ok = false;
            error = "it has " + std::to_string(got.bytes) + " bytes, the feed announced " + std::to_string(item->size);
        } else {
            // Read back through the descriptor that was written, not the path.
            ok = readWhole(file, s.maxArchiveBytes, bytes, &error)
                 && verifySignature(bytes, item->signature, s.publicKey, &error);
        }
        // The name is moved, not the file: the file under the new name must be the one that
        // was written and verified, or the held archive is not what the log calls verified.
        if (ok && renameat(staging.fd(), kPartName, staging.fd(), archive.c_str()) != 0) {
            ok = false;
            error = std::strerror(errno);
        }
        if (ok) {
            struct stat written {}, staged {};
            if (fstat(file, &written) != 0 || fstatat(staging.fd(), archive.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0
                || written.st_dev != staged.st_dev || written.st_ino != staged.st_ino) {
                ok = false;
                error = "the downloaded archive was replaced";
            }
        }
        if (close(file) != 0 && ok) {
            ok = false;
            error = std::strerror(errno);
        }
        if (!ok) {
            discard(error);
            return;
        }
        log("Glimmerdock: verified update " + item->version);
        // A newer update replaces the one held before it; the older archive is of no use.
        std::error_code ec;
        std::vector<fs::path> older;
        for (fs::directory_iterator it(staging.path(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() != archive && it->path().extension() == ".gz") older.push_back(it->path());
        for (const auto& path : older) fs::remove(path, ec);

        std::weak_ptr<State> weak = state;
        mainQueue().async([weak, version = item->version, signature = item->signature, key, archive] {
            auto state = weak.lock();
            if (!state || !state->alive) return;
            {
                std::lock_guard lock(state->mutex);
                state->delivered = key;
            }
            state->willInstall(version, makeInstallAction(state, version, archive, signature));
        });
    }

    static std::function<void()> makeInstallAction(const std::shared_ptr<State>& state, const std::string& version,
                                                   const std::string& archive, const std::string& signature)
    {
        auto done = std::make_shared<bool>(false);
        return [state, version, archive, signature, done] {
            if (*done) return;  // the process is ending; a second call must not swap again
            *done = true;
            const UpdaterSettings& s = state->settings;
            log("Glimmerdock: unpacking update " + version);
            std::string error;
            if (!installStagedArchive(archive, signature, s.publicKey, s.bundlePath, s.maxArchiveBytes,
                                      state->unpacker, &error)) {
                log("Glimmerdock: could not install update " + version + ": " + error);
                return;
            }
            log("Glimmerdock: installed update " + version + " at " + s.bundlePath + ", relaunching");
            if (!state->desktop.spawnDetached("/bin/sh", relaunchArguments(state->desktop.processID(), s.bundlePath),
                                              &error))
                log("Glimmerdock: could not relaunch: " + error);
            state->desktop.terminate();
        };
    }

    std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Updater> FeedUpdaterFactory::start(const UpdaterSettings& settings, Desktop& desktop,
                                                   WillInstall willInstall)
{
    // Process-wide; done once, on the main thread.
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) log("Glimmerdock: could not set up libsodium");
    });
    return std::make_unique<FeedUpdater>(settings, transfer_, unpacker_, desktop, std::move(willInstall));
}

}  // namespace gd
