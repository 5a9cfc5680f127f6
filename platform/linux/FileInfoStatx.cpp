#include "platform/FileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace gd::files {

std::optional<double> creationDate(const std::string& path)
{
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &sx) != 0) return std::nullopt;
    // ext4, btrfs, xfs and tmpfs keep a birth time; others (older NFS, FAT through some
    // drivers) do not, and the change time is the closest they have.
    const statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    if (!(sx.stx_mask & (STATX_BTIME | STATX_CTIME))) return std::nullopt;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace gd::files
