// STUB: placeholder so the tree links; replaced by the real implementation.
#include "app/AppDelegate.h"
namespace gd {
void AppDelegate::edit(const std::string&) {}
}
