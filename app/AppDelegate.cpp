// STUB: placeholder so the tree links; replaced by the real implementation.
#include "app/AppDelegate.h"
#include "platform/Bundle.h"
#include "platform/Updater.h"
namespace gd {
static std::string historyLabel() { return "org.glimmerdock.Glimmerdock.history"; }
std::shared_ptr<AppDelegate> AppDelegate::create(Platform platform) { return std::make_shared<AppDelegate>(platform); }
AppDelegate::AppDelegate(Platform p) : historyQueue(std::make_unique<SerialQueue>(historyLabel(), QoS::Default)), platform(p) {}
AppDelegate::~AppDelegate() = default;
void AppDelegate::applicationWillFinishLaunching() {}
void AppDelegate::applicationDidFinishLaunching() {}
}
