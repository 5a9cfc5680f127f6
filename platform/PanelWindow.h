#pragma once
// The overlay's native window: a borderless transparent panel above every other window on
// every workspace, holding the frozen view under a web view. Every method is called on the
// main thread; every callback and completion runs on the main thread.

#include "platform/Geometry.h"
#include "platform/Image.h"
#include "platform/Screens.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gd {

// Device-independent modifier flags, as the controller reads them (bits 16 to 31).
namespace modifier {
constexpr uint64_t kCapsLock = 0x10000;
constexpr uint64_t kShift = 0x20000;
constexpr uint64_t kControl = 0x40000;
constexpr uint64_t kOption = 0x80000;
constexpr uint64_t kCommand = 0x100000;
constexpr uint64_t kDeviceIndependentMask = 0xFFFF0000;
}  // namespace modifier

// A key press in the panel. On Linux: Control→Command, Shift→Shift, Lock→Caps Lock,
// Alt→Option, Super→Control; Num Lock maps to nothing.
struct KeyEvent {
    uint64_t modifierFlags = 0;
    std::optional<std::string> charactersIgnoringModifiers;  // absent for keys without characters
    bool isARepeat = false;
};

class WebView {
public:
    // `value` is the JSON form of the script's result (null for undefined); `error` is set
    // when the script threw, was rejected or could not run.
    using Completion = std::function<void(std::optional<nlohmann::json> value, std::optional<std::string> error)>;
    virtual ~WebView() = default;

    // Injected at document start, top frame only. Call before load().
    virtual void addUserScript(const std::string& source) = 0;
    // Drops every script added so far; the next load starts without them.
    virtual void removeUserScripts() = 0;
    // The "bridge" script-message handler. The body arrives as JSON (null when the page
    // posted something JSON cannot hold).
    virtual void setMessageHandler(std::function<void(const nlohmann::json& body)> handler) = 0;
    // Loads a local page; the page may read only files below `readAccessFolder`, and the view
    // refuses to navigate anywhere else.
    virtual void loadFile(const std::string& path, const std::string& readAccessFolder) = 0;
    // Plain evaluation in the page world; promises are not awaited. `completion` may be empty.
    virtual void evaluateJavaScript(const std::string& script, Completion completion) = 0;
    // The body of an async function in the page world with the members of `arguments` (an
    // object) bound as local constants; its result or promise is awaited.
    virtual void callAsyncJavaScript(const std::string& body, const nlohmann::json& arguments,
                                     Completion completion) = 0;
    // "cut:", "copy:", "paste:", "selectAll:", "undo:", "redo:"; true when the view took it.
    virtual bool executeEditingCommand(const std::string& action) = 0;
    // What the page reads at "glimmerdock-still:///<name>" (the still under its drawing, for
    // the tools that work with its pixels): PNG bytes, or absent to refuse. Only the loaded
    // page itself is served.
    using StillSource = std::function<std::optional<std::vector<uint8_t>>(const std::string& name)>;
    virtual void setStillSource(StillSource source) = 0;
    // What the page reads at "glimmerdock-thumb:///<id>" (a library image's thumbnail, for the
    // library view): `reply` gets PNG bytes, or absent to refuse, exactly once and on the main
    // thread, possibly after the source has returned. Only the loaded page itself is served.
    using ThumbnailReply = std::function<void(std::optional<std::vector<uint8_t>> png)>;
    using ThumbnailSource = std::function<void(const std::string& id, ThumbnailReply reply)>;
    virtual void setThumbnailSource(ThumbnailSource source) = 0;
    // Ends the page's process, and with it every buffer the page holds, and loads the page
    // again in a fresh one with the current user scripts (after endProcess, only loads it).
    // The page posts "ready" anew; calls made before that fail.
    virtual void reloadInFreshProcess() = 0;
    // Ends the page's process, and with it every buffer the page holds, without loading the
    // page again: nothing runs for it until reloadInFreshProcess. Calls made since fail.
    virtual void endProcess() = 0;
    // Called on the main thread when the page's process ended unasked (a crash, or the
    // system's memory limit), never for reloadInFreshProcess or endProcess.
    virtual void setProcessEndedHandler(std::function<void(const std::string& reason)> handler) = 0;
};

// The layer under the web view that shows the frozen image. Frames are in the container's
// coordinates: points, origin bottom left, y up.
class FrozenView {
public:
    virtual ~FrozenView() = default;
    virtual bool hasSuperview() const = 0;
    virtual void setFrame(Rect frame) = 0;
    virtual Rect frame() const = 0;
    virtual void setContents(Image image) = 0;  // null clears
    virtual void setHidden(bool hidden) = 0;
    virtual bool isHidden() const = 0;
};

class PanelWindow {
public:
    virtual ~PanelWindow() = default;
    virtual WebView& webView() = 0;
    virtual FrozenView& frozenView() = 0;

    // Covers `screen` whole. The window system places the panel on the output (a Wayland
    // layer surface has no global position); frame() is then the screen's frame.
    virtual void placeOn(const Screen& screen) = 0;
    virtual Rect frame() const = 0;            // points, global
    virtual Rect containerBounds() const = 0;  // (0, 0, width, height) in points
    // The monitor the panel is on, or absent.
    virtual std::optional<Screen> screen() const = 0;

    virtual void setIgnoresMouseEvents(bool ignores) = 0;
    // Maps the panel above everything and gives it the keyboard focus.
    virtual void makeKeyAndOrderFront() = 0;
    virtual void makeWebViewFirstResponder() = 0;
    virtual bool isKeyWindow() const = 0;
    virtual bool isVisible() const = 0;
    virtual void orderOut() = 0;

    // Key presses reach this first; false lets the window handle the key as usual.
    virtual void setKeyEquivalentHandler(std::function<bool(const KeyEvent&)> handler) = 0;
    // The panel lost the keyboard focus.
    virtual void setResignKeyHandler(std::function<void()> handler) = 0;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // Creates the panel, unmapped, with its web view and frozen view.
    virtual std::unique_ptr<PanelWindow> createPanel(Rect contentRect) = 0;
};

}  // namespace gd
