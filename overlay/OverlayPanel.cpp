// STUB: placeholder so the tree links; replaced by the real implementation.
#include "overlay/OverlayPanel.h"
namespace gd {
OverlayPanel::OverlayPanel(std::unique_ptr<PanelWindow> native, Desktop& desktop) : native_(std::move(native)), desktop_(desktop) {}
bool OverlayPanel::performKeyEquivalent(const KeyEvent&) { return false; }
}
