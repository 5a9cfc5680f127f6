#pragma once
// The release feed: a small JSON document naming the newest build and its signed archive.
//
//   {"version": "0.2.0", "build": 12, "url": "https://…/Glimmerdock-0.2.0.tar.gz",
//    "size": 8312345, "signature": "<Base64 Ed25519 signature of the archive>"}

#include "platform/Transfer.h"

#include <cstdint>
#include <optional>
#include <string>

namespace gd::updater {

struct FeedItem {
    std::string version;                // display version
    std::optional<int64_t> build;       // compared with CFBundleVersion when both are integers
    std::string url;                    // absolute, resolved against the feed's URL
    int64_t size = 0;                   // bytes of the archive
    std::string signature;              // Base64
};

// HTTPS anywhere; plain HTTP only to a loopback address (127.0.0.0/8, ::1), as `transfer`
// reads the URL. False with `why`.
bool isAllowedURL(const Transfer& transfer, const std::string& url, std::string* why);

// Absent with `error` when the text is not a usable feed (relative URLs resolve against `feedURL`).
std::optional<FeedItem> parseFeed(const std::string& text, const std::string& feedURL, const Transfer& transfer,
                                  std::string* error);

// Whether `item` is newer than the running bundle: by build number when both are integers,
// else by dotted version.
bool isNewer(const FeedItem& item, const std::string& currentBuild, const std::string& currentVersion);

}  // namespace gd::updater
