#pragma once
// A real full disk: a tmpfs of a few pages mounted over a fresh folder, and a filler file
// that takes all but a chosen number of bytes of it. Unlike a file-size limit, every write
// on it fails the way a user's full disk does ("No space left on device"), the temporary's
// and the final file's alike. Mounting needs root (CI runs as root); `mounted()` answers
// false elsewhere and the test skips.

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace gd::test {

class SmallDisk {
public:
    explicit SmallDisk(size_t bytes)
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "gd-small-disk-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return;
        path_ = tmpl;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = geteuid() == 0 && mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }

    size_t freeBytes() const
    {
        struct statvfs st {};
        if (statvfs(path_.c_str(), &st) != 0) return 0;
        return size_t(st.f_bavail) * st.f_frsize;
    }
    // Fills the disk until only `left` bytes (rounded down to whole pages) remain free.
    void leaveFree(size_t left) const
    {
        size_t free = freeBytes();
        if (free <= left) return;
        std::ofstream(path_ + "/.filler", std::ios::binary | std::ios::app) << std::string(free - left, 'f');
    }

private:
    std::string path_;
    bool mounted_ = false;
};

}  // namespace gd::test
