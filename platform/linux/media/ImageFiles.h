#pragma once
// Writing an encoded image so that readers see either the old file or the whole new one.

#include <cstdint>
#include <string>
#include <vector>

namespace gd::imagefiles {

// Writes `bytes` to a new temporary file beside `path` and renames it over `path` only
// once every byte is on disk. On failure the temporary file is removed, `path` is left as
// it was, and `error` says why.
bool writeAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

}  // namespace gd::imagefiles
