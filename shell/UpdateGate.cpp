// STUB: placeholder so the tree links; replaced by the real implementation.
#include "app/AppDelegate.h"
namespace gd {
void AppDelegate::startUpdater() {}
bool AppDelegate::updaterWillInstallOnQuit(const std::string&, std::function<void()>) { return true; }
void AppDelegate::installUpdateIfIdle() {}
}
