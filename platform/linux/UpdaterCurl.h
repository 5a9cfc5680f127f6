#pragma once
// The updater on libcurl and libsodium. The feed is a small JSON document:
//
//   {"version": "0.2.0", "build": 12, "url": "https://…/Glimmerdock-0.2.0.tar.gz",
//    "size": 8312345, "signature": "<Base64 Ed25519 signature of the archive>"}
//
// Checks run on the shared pool; the archive is downloaded into "<bundle>.staging" beside the
// bundle, so that the swap is a rename on one file system. Nothing is installed unless the
// archive has exactly the announced size and its signature verifies against the bundle's
// UpdatePublicKey.

#include "platform/Updater.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gd {

class UpdaterCurlFactory final : public UpdaterFactory {
public:
    std::unique_ptr<Updater> start(const UpdaterSettings& settings, Desktop& desktop, WillInstall willInstall) override;
};

// The steps of an update, each usable on its own (tests drive them one by one).
namespace updater {

struct FeedItem {
    std::string version;                // display version
    std::optional<int64_t> build;       // compared with CFBundleVersion when both are integers
    std::string url;                    // absolute, resolved against the feed's URL
    int64_t size = 0;                   // bytes of the archive
    std::string signature;              // Base64
};

// HTTPS anywhere; plain HTTP only to a loopback address (127.0.0.0/8, ::1). False with `why`.
bool isAllowedURL(const std::string& url, std::string* why);

// Absent with `error` when the text is not a usable feed (relative URLs resolve against `feedURL`).
std::optional<FeedItem> parseFeed(const std::string& text, const std::string& feedURL, std::string* error);

// Whether `item` is newer than the running bundle: by build number when both are integers,
// else by dotted version.
bool isNewer(const FeedItem& item, const std::string& currentBuild, const std::string& currentVersion);

// Ed25519 (detached) over `data`; both key and signature in Base64.
bool verifySignature(const std::vector<uint8_t>& data, const std::string& signatureBase64,
                     const std::string& publicKeyBase64, std::string* error);

// Member names of a bundle archive: every one inside "Glimmerdock.app/", none absolute,
// none with a ".." component. `types` holds tar's type letters ('-' file, 'd' folder);
// links and special files are refused.
bool checkArchiveMembers(const std::vector<std::string>& names, const std::string& types, std::string* error);

// Unpacks `archive` beside `bundlePath` and swaps the new bundle into its place. On failure
// the running bundle is where it was.
bool installArchive(const std::string& archive, const std::string& bundlePath, std::string* error);

std::string stagingFolder(const std::string& bundlePath);

}  // namespace updater
}  // namespace gd
