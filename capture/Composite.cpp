// STUB: placeholder so the tree links; replaced by the real implementation.
#include "app/AppDelegate.h"
namespace gd {
Image AppDelegate::composite(const Image& drawing, const std::optional<Background>&, Size) { return drawing; }
}
