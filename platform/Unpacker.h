#pragma once
// Reading a gzip-compressed tar archive held in memory: its members, and unpacking it into a
// folder. It works from the bytes it is handed, never from a path, so that what is unpacked is
// exactly what the caller checked. Which members are acceptable is the caller's rule.
//
//   std::vector<ArchiveMember> members;
//   if (unpacker.list(bytes, members, &error) && membersAreFine(members))
//       unpacker.extract(bytes, folder, &error);

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gd {

struct ArchiveMember {
    std::string name;  // as stored, with control characters escaped
    // '-' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'c'/'b' device, 'p' FIFO;
    // anything else is some other special member
    char type = '-';
};

class Unpacker {
public:
    virtual ~Unpacker() = default;

    // The members of `archive`, in order. False with `error` when it is not a readable archive.
    // Blocks; any thread.
    virtual bool list(std::span<const uint8_t> archive, std::vector<ArchiveMember>& members, std::string* error) = 0;

    // Unpacks `archive` into the existing folder `folder`, giving every file to the current
    // user whatever owner the archive names. Blocks; any thread.
    virtual bool extract(std::span<const uint8_t> archive, const std::string& folder, std::string* error) = 0;
};

}  // namespace gd
