#pragma once
// What the file system says about a file beyond its contents.

#include <optional>
#include <string>

namespace gd::files {

// When the file was created, in seconds since 1970-01-01 UTC: its birth time where the file
// system records one, else the time of its last status change. Absent when the file cannot
// be examined. Symbolic links are followed.
std::optional<double> creationDate(const std::string& path);

}  // namespace gd::files
