// STUB: placeholder so the tree links; replaced by the real implementation.
#include "app/AppDelegate.h"
namespace gd {
void AppDelegate::createWindow() {}
void AppDelegate::updateFrozenView() {}
void AppDelegate::toggleSnapshot() {}
void AppDelegate::clearSnapshot() {}
}
