// STUB: placeholder so the tree links; replaced by the real implementation.
#include "app/AppDelegate.h"
namespace gd {
std::optional<std::vector<uint8_t>> annotatedPNG(const Image&, int64_t, int64_t, const std::string&) { return std::nullopt; }
}
