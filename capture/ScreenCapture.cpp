// STUB: placeholder so the tree links; replaced by the real implementation.
#include "app/AppDelegate.h"
namespace gd {
void AppDelegate::capture() {}
void AppDelegate::requestScreenAccess() {}
void AppDelegate::captureScreen(const Screen&, std::function<void(Image)>) {}
void AppDelegate::captureSnapshot(const Screen&) {}
void AppDelegate::showHeld(Image, const Screen&, const std::string&, double, Json) {}
void AppDelegate::showCapture(Image, const Screen&) {}
}
