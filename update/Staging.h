#pragma once
// The staging folder "<bundle>.staging", where a downloaded update waits and is unpacked. It
// lies beside the bundle so that the swap is a rename on one file system, and it is private
// (a folder, not a link, ours, 0700): what is unpacked there becomes the program.
//
//   StagingFolder staging;
//   if (!staging.open(bundlePath, StagingFolder::Create, &error)) ...;
//   staging.read("update-1.tar.gz", limit, bytes, &error);

#include <cstdint>
#include <string>
#include <vector>

namespace gd::updater {

std::string stagingFolder(const std::string& bundlePath);

class StagingFolder {
public:
    enum Mode { Existing, Create };

    StagingFolder() = default;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder();

    // Opens the folder of `bundlePath` (with Create, making it first when it is absent). False
    // with `error` when it is not a private folder of ours. Reads and writes below go through
    // the folder opened here, never through its path again.
    bool open(const std::string& bundlePath, Mode mode, std::string* error);

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

    // A new file `name` open for reading and writing, 0600, replacing a file of that name.
    // -1 with `error`.
    int createFile(const std::string& name, std::string* error) const;

    // Reads the whole of `name`, which must be a regular file of ours and not a link, opened
    // without blocking; at most `limit` bytes.
    bool read(const std::string& name, int64_t limit, std::vector<uint8_t>& out, std::string* error) const;

private:
    std::string path_;
    int fd_ = -1;
};

// Reads the open file `fd` from its start to its end, at most `limit` bytes.
bool readWhole(int fd, int64_t limit, std::vector<uint8_t>& out, std::string* error);

}  // namespace gd::updater
