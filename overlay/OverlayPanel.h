#pragma once
// The overlay panel: the native window plus the two fields the controller keeps on it, and
// its key equivalents (Command is Control on Linux).

#include "platform/Desktop.h"
#include "platform/PanelWindow.h"

#include <functional>
#include <memory>

namespace gd {

class OverlayPanel {
public:
    OverlayPanel(std::unique_ptr<PanelWindow> native, Desktop& desktop);

    bool isEditingText = false;            // a text input of the page has focus ("editing")
    std::function<void()> copyAnnotations;  // what Command-Shift-C runs; empty until createWindow sets it

    // The key-equivalent table; true when the key was handled. Called for every key press.
    bool performKeyEquivalent(const KeyEvent& event);

    PanelWindow& native() { return *native_; }
    const PanelWindow& native() const { return *native_; }

private:
    std::unique_ptr<PanelWindow> native_;
    Desktop& desktop_;
};

}  // namespace gd
