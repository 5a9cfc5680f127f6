// STUB: placeholder so the tree links; replaced by the real implementation.
#include "app/AppDelegate.h"
namespace gd {
void AppDelegate::show() {}
void AppDelegate::hide() {}
void AppDelegate::toggle() {}
void AppDelegate::overlayDidLoad() {}
void AppDelegate::whenOverlayReady(Action) {}
void AppDelegate::windowDidResignKey() {}
std::optional<Screen> AppDelegate::screenUnderMouse() const { return std::nullopt; }
std::string AppDelegate::makeStillName(double) { return {}; }
}
