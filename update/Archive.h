#pragma once
// Installing an update archive: a gzip-compressed tar of one folder, "Glimmerdock.app", the
// new bundle. It is unpacked in the staging folder and swapped into the bundle's place.

#include "platform/Unpacker.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gd::updater {

// Members of a bundle archive: every one inside "Glimmerdock.app/", none absolute, none with
// a ".." component, only files and folders (no links, devices or FIFOs).
bool checkArchiveMembers(const std::vector<ArchiveMember>& members, std::string* error);

// Reads the staged archive `name` once, verifies the signature over those bytes and installs
// those same bytes: a file changed after it was downloaded is refused, or never read again
// once verified. On failure the running bundle is where it was.
bool installStagedArchive(const std::string& name, const std::string& signatureBase64,
                          const std::string& publicKeyBase64, const std::string& bundlePath, int64_t maxBytes,
                          Unpacker& unpacker, std::string* error);

// Unpacks `archive`, whose signature the caller has verified, in the staging folder of
// `bundlePath` (made when absent) and swaps the new bundle into its place. On failure the
// running bundle is where it was.
bool installArchive(std::span<const uint8_t> archive, const std::string& bundlePath, Unpacker& unpacker,
                    std::string* error);

}  // namespace gd::updater
