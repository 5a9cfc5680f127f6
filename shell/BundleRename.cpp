// STUB: placeholder so the tree links; replaced by the real implementation.
#include "app/AppDelegate.h"
namespace gd {
bool AppDelegate::moveToNewName() { return false; }
void AppDelegate::migrateSupportFolder() {}
}
