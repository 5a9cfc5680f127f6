// STUB: placeholder so the tree links; replaced by the real implementation.
#include "app/AppDelegate.h"
namespace gd {
std::string AppDelegate::shotsURL() const { return {}; }
std::optional<std::string> AppDelegate::shotURL(const std::string&) const { return std::nullopt; }
double AppDelegate::shownScale() const { return 1.0; }
void AppDelegate::saveSessionShot() {}
void AppDelegate::saveHistory(const std::string&, const std::vector<std::string>&) {}
std::string AppDelegate::loadHistoryJSON() const { return "[]"; }
std::string AppDelegate::supportFolder() const { return {}; }
}
