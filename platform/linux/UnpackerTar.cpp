/*
 * Lists and extracts gzipped tar archives held in memory by running tar as a child process. Each
 * run goes through runTar, which puts the bytes into a sealed memory file, gives that to tar as
 * standard input and collects both output streams. list runs tar twice and joins the two listings
 * line by line, while extract runs it once and ignores its output. Callers must pass a non-null
 * `error`, as failures are written to it unchecked.
 */
#include "platform/linux/UnpackerTar.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace gd {

namespace {

// An anonymous file holding `bytes`, sealed so that neither we nor tar can change it, read
// from its start.
int sealedCopy(std::span<const uint8_t> bytes, std::string* error)
{
    // Sealing has to be allowed at creation, or F_ADD_SEALS fails later. Close-on-exec keeps the
    // descriptor out of unrelated child processes.
    int fd = memfd_create("glimmerdock-archive", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        *error = std::string("could not hold the archive: ") + std::strerror(errno);
        return -1;
    }
    for (size_t written = 0; written < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = std::string("could not hold the archive: ") + std::strerror(n < 0 ? errno : EIO);
            close(fd);
            return -1;
        }
        written += size_t(n);
    }
    // Seals come after the last write because F_SEAL_WRITE forbids further ones, and F_SEAL_SEAL
    // fixes the set. The writes left the offset at the end, so without the seek tar would find no
    // input.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0
        || lseek(fd, 0, SEEK_SET) != 0) {
        *error = std::string("could not hold the archive: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

std::string text(GBytes* bytes)
{
    if (!bytes) return {};
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return std::string(data ? data : "", size);
}

// Runs tar with `arguments` and `archive` on its standard input.
bool runTar(const std::vector<std::string>& arguments, std::span<const uint8_t> archive, std::string* out,
            std::string* error)
{
    int input = sealedCopy(archive, error);
    if (input < 0) return false;
    // These pointers borrow from `arguments`, which must stay unchanged until the spawn.
    std::vector<const char*> argv{"tar"};
    for (const auto& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    GSubprocessLauncher* launcher =
        g_subprocess_launcher_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    // The C locale keeps tar's listing and messages independent of the user's language.
    g_subprocess_launcher_setenv(launcher, "LC_ALL", "C", TRUE);
    g_subprocess_launcher_take_stdin_fd(launcher, input);  // closed with the launcher
    GError* gerror = nullptr;
    GSubprocess* tar = g_subprocess_launcher_spawnv(launcher, argv.data(), &gerror);
    g_object_unref(launcher);
    if (!tar) {
        *error = std::string("could not run tar: ") + gerror->message;
        g_error_free(gerror);
        return false;
    }
    GBytes* standardOut = nullptr;
    GBytes* standardError = nullptr;
    // Drains both pipes together and waits for the exit, so tar cannot block on a full one.
    // Success here means only that the exchange worked; the exit status is tested separately.
    bool ok = g_subprocess_communicate(tar, nullptr, nullptr, &standardOut, &standardError, &gerror);
    if (!ok) {
        *error = std::string("could not run tar: ") + gerror->message;
        g_error_free(gerror);
    } else if (!g_subprocess_get_successful(tar)) {
        std::string message = text(standardError);
        // Keeps the first line of tar's complaint, enough for a one-line error.
        if (auto nl = message.find_first_of("\r\n"); nl != std::string::npos) message.resize(nl);
        *error = "tar failed" + (message.empty() ? std::string() : ": " + message);
        ok = false;
    } else if (out) {
        *out = text(standardOut);
    }
    if (standardOut) g_bytes_unref(standardOut);
    if (standardError) g_bytes_unref(standardError);
    g_object_unref(tar);
    return ok;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

bool UnpackerTar::list(std::span<const uint8_t> archive, std::vector<ArchiveMember>& members, std::string* error)
{
    // The plain listing gives the names; the long one, whose names may be followed by a link
    // target, gives each member's type as its first letter.
    std::string names, verbose;
    if (!runTar({"--list", "--gzip", "--file", "-"}, archive, &names, error)) return false;
    if (!runTar({"--list", "--verbose", "--gzip", "--file", "-"}, archive, &verbose, error)) return false;
    auto nameLines = lines(names);
    auto verboseLines = lines(verbose);
    // The listings are matched by position, so a differing count would pair names with the wrong
    // types.
    if (nameLines.size() != verboseLines.size()) {
        *error = "the archive's listing is inconsistent";
        return false;
    }
    // Reached after both runs succeeded, so a failed listing leaves the caller's members
    // untouched. A long line starting "drwxr-xr-x" gives 'd', one starting "-rw-r--r--" gives '-'.
    members.clear();
    for (size_t i = 0; i < nameLines.size(); ++i)
        members.push_back({nameLines[i], verboseLines[i].empty() ? '?' : verboseLines[i].front()});
    return true;
}

bool UnpackerTar::extract(std::span<const uint8_t> archive, const std::string& folder, std::string* error)
{
    // With --no-same-owner the files belong to the user running tar, even when that is root,
    // instead of the owner recorded in the archive.
    return runTar({"--extract", "--gzip", "--file", "-", "--directory", folder, "--no-same-owner"}, archive, nullptr,
                  error);
}

}  // namespace gd
