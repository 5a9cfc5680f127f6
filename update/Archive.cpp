/*
 * Replaces the installed bundle with the one in an update archive. Both install functions open the
 * staging folder beside which the work is done and end in unpackAndSwap; the staged variant first
 * reads the archive into memory and checks its signature. From there the member list is checked
 * before anything is extracted, the unpacked bundle is inspected, and two renames put it in place.
 * Each step that fails sets the error text and returns false, so later steps can rely on the
 * earlier ones.
 */
#include "update/Archive.h"

#include "platform/Bundle.h"
#include "update/Signature.h"
#include "update/Staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace gd::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBundleName = "Glimmerdock.app";
constexpr const char* kUnpackFolder = "unpack";

// Unpacks into `staging`/unpack and swaps; `staging` has been checked to be ours.
bool unpackAndSwap(const StagingFolder& staging, std::span<const uint8_t> archive, const std::string& bundlePath,
                   Unpacker& unpacker, std::string* error)
{
    std::vector<ArchiveMember> members;
    if (!unpacker.list(archive, members, error)) return false;
    if (!checkArchiveMembers(members, error)) return false;

    const fs::path unpack = fs::path(staging.path()) / kUnpackFolder;
    std::error_code ec;
    fs::remove_all(unpack, ec);
    // This fails if the folder is still there, so leftovers of an earlier unpacking that could not
    // be removed do not mix with the new bundle.
    if (mkdirat(staging.fd(), kUnpackFolder, 0700) != 0) {
        *error = unpack.string() + ": " + std::strerror(errno);
        return false;
    }
    auto discardUnpacked = [&] {
        std::error_code ignored;
        fs::remove_all(unpack, ignored);
    };
    if (!unpacker.extract(archive, unpack.string(), error)) {
        discardUnpacked();
        return false;
    }

    const fs::path fresh = unpack / kBundleName;
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the program's place is refused, as is a
    // file its owner may not execute.
    if (lstat((fresh / "bin" / "glimmerdock").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
        *error = "the archive holds no bin/glimmerdock";
        discardUnpacked();
        return false;
    }
    if (!Bundle::load(fresh.string()).info) {
        *error = "the archive holds no readable Info.json";
        discardUnpacked();
        return false;
    }

    // The old bundle is kept until the new one is in place, so a failure leaves a working program.
    const fs::path current(bundlePath);
    const fs::path old(bundlePath + ".old");
    // A directory cannot be renamed onto one that has content, so a leftover copy has to go first.
    // If it stays, the rename below reports the failure.
    fs::remove_all(old, ec);
    fs::rename(current, old, ec);
    if (ec) {
        *error = "could not move " + current.string() + " aside: " + ec.message();
        discardUnpacked();
        return false;
    }
    // A rename does not copy between file systems, so the staging folder must be on the bundle's
    // own. If it fails, the old bundle is moved back.
    fs::rename(fresh, current, ec);
    if (ec) {
        *error = "could not move the new bundle into place: " + ec.message();
        std::error_code back;
        fs::rename(old, current, back);
        discardUnpacked();
        return false;
    }
    // The new bundle is in place by now, so errors while cleaning up no longer change the result.
    // The staged archive goes with its folder.
    fs::remove_all(old, ec);
    fs::remove_all(staging.path(), ec);
    return true;
}

}  // namespace

bool checkArchiveMembers(const std::vector<ArchiveMember>& members, std::string* error)
{
    if (members.empty()) {
        *error = "the archive is empty";
        return false;
    }
    for (const auto& member : members) {
        const std::string& name = member.name;
        if (member.type != '-' && member.type != 'd') {
            *error = "the archive holds a link or a special file";
            return false;
        }
        if (name.empty() || name.front() == '/') {
            *error = "the archive holds an absolute path";
            return false;
        }
        std::vector<std::string> parts;
        // The bound is inclusive, so a trailing slash yields an empty last part:
        // "./Glimmerdock.app/" splits into ".", "Glimmerdock.app" and "".
        for (size_t start = 0; start <= name.size();) {
            size_t slash = name.find('/', start);
            if (slash == std::string::npos) slash = name.size();
            parts.push_back(name.substr(start, slash - start));
            start = slash + 1;
        }
        // Leading "." parts are skipped before the top folder is compared. A member that is just
        // "./" has no bundle name after them and is refused.
        size_t first = 0;
        while (first < parts.size() && parts[first] == ".") ++first;
        for (const auto& part : parts) {
            if (part == "..") {
                *error = "the archive holds a path with \"..\"";
                return false;
            }
        }
        if (first >= parts.size() || parts[first] != kBundleName) {
            *error = std::string("the archive holds something besides ") + kBundleName;
            return false;
        }
    }
    return true;
}

bool installStagedArchive(const std::string& name, const std::string& signatureBase64,
                          const std::string& publicKeyBase64, const std::string& bundlePath, int64_t maxBytes,
                          Unpacker& unpacker, std::string* error)
{
    StagingFolder staging;
    if (!staging.open(bundlePath, StagingFolder::Existing, error)) return false;
    std::vector<uint8_t> bytes;
    if (!staging.read(name, maxBytes, bytes, error)) return false;
    // The unpacker gets to see the bytes, even for listing, only after this check has passed.
    if (!verifySignature(bytes, signatureBase64, publicKeyBase64, error)) return false;
    return unpackAndSwap(staging, bytes, bundlePath, unpacker, error);
}

bool installArchive(std::span<const uint8_t> archive, const std::string& bundlePath, Unpacker& unpacker,
                    std::string* error)
{
    StagingFolder staging;
    if (!staging.open(bundlePath, StagingFolder::Create, error)) return false;
    return unpackAndSwap(staging, archive, bundlePath, unpacker, error);
}

}  // namespace gd::updater
