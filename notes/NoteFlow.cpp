// STUB: placeholder so the tree links; replaced by the real implementation.
#include "app/AppDelegate.h"
namespace gd {
int64_t AppDelegate::beginNote() { return 0; }
void AppDelegate::endNote() {}
void AppDelegate::openNote(const std::string&, Json, std::function<void(std::optional<Json>)>) {}
void AppDelegate::noteFinished(const Json&) {}
void AppDelegate::saveNote(const Json&) {}
}
