#pragma once
// The unpacker on GNU tar, run through an argument vector, never a shell. tar reads the
// archive from a sealed in-memory copy on its standard input: the bytes it unpacks cannot
// change after they were handed over, and no path is opened again.

#include "platform/Unpacker.h"

namespace gd {

class UnpackerTar final : public Unpacker {
public:
    bool list(std::span<const uint8_t> archive, std::vector<ArchiveMember>& members, std::string* error) override;
    bool extract(std::span<const uint8_t> archive, const std::string& folder, std::string* error) override;
};

}  // namespace gd
