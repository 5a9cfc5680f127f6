#include "app/AppDelegate.h"

#include "platform/Bundle.h"
#include "platform/Log.h"

#include <cassert>
#include <filesystem>

namespace gd {

void AppDelegate::createWindow()
{
    assert(mainQueue().isMainThread());
    auto mainScreen = platform.screens.mainScreen();
    Rect frame = mainScreen ? mainScreen->frame : Rect{};

    window = std::make_unique<OverlayPanel>(platform.windows.createPanel(frame), platform.desktop);
    PanelWindow& panel = window->native();
    webView = &panel.webView();
    frozenView = &panel.frozenView();

    // The controller owns the panel, so the panel's callbacks must not own the controller.
    std::weak_ptr<AppDelegate> weak = weakSelf();
    window->copyAnnotations = [weak] {
        if (auto self = weak.lock()) self->copyAnnotations();
    };
    webView->setMessageHandler([weak](const nlohmann::json& body) {
        if (auto self = weak.lock()) self->userContentControllerDidReceive(body);
    });
    webView->setStillSource([weak](const std::string& name) {
        auto self = weak.lock();
        return self ? self->stillForPage(name) : std::nullopt;
    });
    webView->setThumbnailSource([weak](const std::string& id, WebView::ThumbnailReply reply) {
        auto self = weak.lock();
        if (!self) return reply(std::nullopt);
        self->thumbnailForPage(id, std::move(reply));
    });
    webView->addUserScript("window.__MW_HISTORY = " + loadHistoryJSON() + ";");
    OverlayPanel* overlay = window.get();
    panel.setKeyEquivalentHandler([overlay](const KeyEvent& event) { return overlay->performKeyEquivalent(event); });
    frozenView->setHidden(true);

    auto page = mainBundle().resource("overlay", "html");
    if (!page) {
        log("Glimmerdock: overlay.html missing from bundle");
        return;
    }
    webView->loadFile(*page, std::filesystem::path(*page).parent_path().string());
}

// Only the still on show, by its name: the page asks for the one under its drawing, and a
// name that is not on show (a board still still loading, the picture hidden) gets nothing.
std::optional<std::vector<uint8_t>> AppDelegate::stillForPage(const std::string& name) const
{
    if (!showsSnapshot || !shown || name.empty() || name != shownShot) return std::nullopt;
    return images::encodePNG(shown);
}

void AppDelegate::updateFrozenView()
{
    assert(mainQueue().isMainThread());
    Image image = showsSnapshot ? shown : Image{};
    if (image && frozenView->hasSuperview()) {
        Rect bounds = window->native().containerBounds();
        double scale = shownScale();
        double w = image.width() / scale;
        double h = image.height() / scale;
        // The container's y axis points up: this pins the image's top-left corner to the
        // container's, at the image's own size in points.
        frozenView->setFrame(Rect{{0, bounds.size.height - h}, {w, h}});
    }
    frozenView->setContents(image);
    frozenView->setHidden(!image);
}

void AppDelegate::toggleSnapshot()
{
    assert(mainQueue().isMainThread());
    if (!platform.capture.isSupported()) return;
    if (!platform.capture.preflightAccess()) {
        requestScreenAccess();
        return;
    }
    if (!snapshot && !shown) {
        if (auto screen = window->native().screen()) {
            showsSnapshot = true;
            captureSnapshot(*screen);  // shows the image when it arrives
            return;
        }
    }
    showsSnapshot = !showsSnapshot;
    updateFrozenView();
}

void AppDelegate::clearSnapshot()
{
    assert(mainQueue().isMainThread());
    ++showCount;  // a capture or load still in flight now recognises itself as stale
    snapshot = Image{};
    shown = Image{};
    boardShot.reset();
    sessionShot.clear();
    shownShot.clear();
    sessionShotWanted = false;
    sessionShotSaved = false;
    isCapturing = false;
    showsSnapshot = true;
    updateFrozenView();
}

}  // namespace gd
