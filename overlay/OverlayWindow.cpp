#include "app/AppDelegate.h"

#include "platform/Bundle.h"
#include "platform/Log.h"

#include <cassert>
#include <chrono>
#include <filesystem>
#include <string>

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
    webView->setProcessEndedHandler([weak](const std::string& reason) {
        if (auto self = weak.lock()) self->pageProcessEnded(reason);
    });
    OverlayPanel* overlay = window.get();
    panel.setKeyEquivalentHandler([overlay](const KeyEvent& event) { return overlay->performKeyEquivalent(event); });
    frozenView->setHidden(true);
    if (platform.memory)
        platform.memory->setWarningHandler([weak](int level) {
            if (auto self = weak.lock()) self->memoryRunsLow(level);
        });
    loadPage(nullptr, false);
}

void AppDelegate::loadPage(const Json& kept, bool freshProcess)
{
    assert(mainQueue().isMainThread());
    ++pageReleaseTicket;
    pageShown = false;
    if (!waitingForOverlay) waitingForOverlay = std::vector<Action>{};
    webView->removeUserScripts();
    webView->addUserScript("window.__MW_HISTORY = " + historyForPage() + ";");
    // Plain ASCII JSON is a script literal whatever the page put in it.
    if (kept.is_object()) webView->addUserScript("window.__MW_KEPT = " + kept.dump(-1, ' ', true) + ";");
    auto page = mainBundle().resource("overlay", "html");
    if (!page) {
        log("Glimmerdock: overlay.html missing from bundle");
        return;
    }
    if (freshProcess)
        webView->reloadInFreshProcess();
    else
        webView->loadFile(*page, std::filesystem::path(*page).parent_path().string());
}

namespace {

// A hidden page keeps several screen-sized buffers from its last showing (over 300 MB at
// 3840x2160); a fresh process holds none until it is shown. Long enough that drawing, hiding
// to look at something and drawing again finds the page as it was, so only the first showing
// after a pause pays for the buffers again.
constexpr double kPageReleaseSeconds = 20;

// Even a fresh page's process holds about 100 MB, most of the program's idle weight. Left
// unused this long, it is ended; the next use pays for a new one once (about half a second,
// still well inside what a start of the program takes), and a user who draws again within a
// few minutes never does.
constexpr double kPageSleepSeconds = 300;

// A page whose process keeps ending is not started over and over.
constexpr size_t kPageEndsAllowed = 3;
constexpr double kPageEndsWindowSeconds = 60;

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void AppDelegate::schedulePageRelease()
{
    assert(mainQueue().isMainThread());
    whenPageIdle(pageReleaseTicket, kPageReleaseSeconds, [](AppDelegate& app, const Json& settings) {
        // Shown since it was loaded, so it holds what that showing left.
        if (!app.pageShown) return;
        log("Glimmerdock: the hidden overlay page was started afresh to give back its memory");
        app.loadPage(settings, true);
    });
}

void AppDelegate::schedulePageSleep()
{
    assert(mainQueue().isMainThread());
    whenPageIdle(pageReleaseTicket, kPageSleepSeconds, [](AppDelegate& app, const Json& settings) {
        log("Glimmerdock: the overlay page, unused, was ended to give back its memory; the next use starts it "
            "again");
        app.putPageToSleep(settings);
    });
}

void AppDelegate::putPageToSleep(const Json& settings)
{
    assert(mainQueue().isMainThread());
    ++pageReleaseTicket;
    pageAsleep = true;
    pageAsleepSettings = settings;
    // What comes now waits for the page started again, as at start.
    waitingForOverlay = std::vector<Action>{};
    webView->endProcess();
}

void AppDelegate::memoryRunsLow(int level)
{
    assert(mainQueue().isMainThread());
    // A hidden page gives back what it holds at once, whatever its timers say; one in use
    // keeps it, and its timers give it back once it is idle.
    if (pageAsleep || pageInUse()) return;
    askSettingsThen(pageReleaseTicket, [level](AppDelegate& app, const Json& settings) {
        if (app.pageAsleep) return;
        log("Glimmerdock: the system is low on memory (level " + std::to_string(level) +
            "); the hidden overlay page was ended to give back its memory");
        app.putPageToSleep(settings);
    });
}

bool AppDelegate::pageInUse() const
{
    return isShown || waitingForOverlay || takingScreenshot || noteOpen || pending || pendingCopy ||
           window->native().isVisible();
}

void AppDelegate::whenPageIdle(int64_t ticket, double seconds, PageAction then)
{
    assert(mainQueue().isMainThread());
    std::weak_ptr<AppDelegate> weak = weakSelf();
    mainQueue().after(seconds, [weak, ticket, seconds, then = std::move(then)]() mutable {
        auto self = weak.lock();
        // Shown or started again since.
        if (!self || ticket != self->pageReleaseTicket) return;
        if (self->pageInUse()) {
            self->whenPageIdle(ticket, seconds, std::move(then));
            return;
        }
        self->askSettingsThen(ticket, std::move(then));
    });
}

void AppDelegate::askSettingsThen(int64_t ticket, PageAction then)
{
    assert(mainQueue().isMainThread());
    std::weak_ptr<AppDelegate> weak = weakSelf();
    webView->evaluateJavaScript(
        "window.MW && MW.settings ? MW.settings() : null",
        [weak, ticket, then = std::move(then)](std::optional<Json> settings, std::optional<std::string>) {
            auto self = weak.lock();
            if (!self || ticket != self->pageReleaseTicket || self->pageInUse()) return;
            then(*self, settings && settings->is_object() ? *settings : Json(nullptr));
        });
}

void AppDelegate::pageProcessEnded(const std::string& reason)
{
    assert(mainQueue().isMainThread());
    (void)reason;  // logged by the view
    // A showing cannot go on without its page: the close fails at once and the panel goes.
    if (isShown) hide();
    const double now = steadySeconds();
    std::erase_if(pageEnds, [now](double t) { return now - t > kPageEndsWindowSeconds; });
    pageEnds.push_back(now);
    if (pageEnds.size() > kPageEndsAllowed) {
        log("Glimmerdock: the overlay page's web process keeps ending; it is not started again");
        if (!waitingForOverlay) waitingForOverlay = std::vector<Action>{};
        return;
    }
    loadPage(nullptr, false);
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
