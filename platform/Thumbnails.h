#pragma once
// Thumbnails in the freedesktop cache ($XDG_CACHE_HOME/thumbnails/normal and large), shared
// with file managers: named after the MD5 of the file's URI, tagged with Thumb::URI and
// Thumb::MTime, and made again when the source's modification time no longer matches.
//
//   globalQueue(QoS::Utility, [file] { auto thumb = gd::thumbnails::make(file, Size::Large); });

#include "platform/Result.h"

#include <string>

namespace gd::thumbnails {

enum class Size { Normal = 128, Large = 256 };

// Where the thumbnail of `filePath` (absolute) lives, whether or not it exists yet.
std::string cachePath(const std::string& filePath, Size size);
// The cached thumbnail's path when it is there and was made from the file as it is now.
// Reads only the PNG's text chunks; any thread.
bool isFresh(const std::string& filePath, Size size);
// The thumbnail's path, made first when missing or stale. Decodes the image: never on the
// main thread. Fails for a file that is not a regular, decodable image.
Result<std::string> make(const std::string& filePath, Size size);

}  // namespace gd::thumbnails
