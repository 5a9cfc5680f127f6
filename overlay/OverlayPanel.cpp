#include "overlay/OverlayPanel.h"

#include <glib.h>

namespace gd {

OverlayPanel::OverlayPanel(std::unique_ptr<PanelWindow> native, Desktop& desktop)
    : native_(std::move(native)), desktop_(desktop)
{
}

namespace {

std::optional<std::string> lowercased(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    gchar* lower = g_utf8_strdown(text->data(), static_cast<gssize>(text->size()));
    std::string result(lower ? lower : "");
    g_free(lower);
    return result;
}

// The editing action of a key while a text input of the page has focus; empty for none.
const char* editingAction(const std::string& key, bool shift)
{
    if (shift) return key == "z" ? "redo:" : nullptr;
    if (key == "x") return "cut:";
    if (key == "c") return "copy:";
    if (key == "v") return "paste:";
    if (key == "a") return "selectAll:";
    if (key == "z") return "undo:";
    return nullptr;
}

}  // namespace

bool OverlayPanel::performKeyEquivalent(const KeyEvent& event)
{
    // Any other modifier, Caps Lock included, makes the key match no row of the table.
    const uint64_t flags = event.modifierFlags & modifier::kDeviceIndependentMask;
    const uint64_t command = modifier::kCommand;
    const uint64_t commandShift = modifier::kCommand | modifier::kShift;
    const auto key = lowercased(event.charactersIgnoringModifiers);
    if (!key) return false;

    // Quitting wins even while the page edits text.
    if (flags == command && *key == "q") {
        desktop_.terminate();
        return true;
    }
    // Holding the keys down must not copy again and again.
    if (flags == commandShift && *key == "c") {
        if (!event.isARepeat && copyAnnotations) copyAnnotations();
        return true;
    }
    if (isEditingText && (flags == command || flags == commandShift)) {
        if (const char* action = editingAction(*key, flags == commandShift))
            if (native_->webView().executeEditingCommand(action)) return true;
    }
    return false;  // the window handles the key as usual (and hands it to the page)
}

}  // namespace gd
