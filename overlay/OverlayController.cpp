#include "app/AppDelegate.h"

#include "platform/Defaults.h"
#include "platform/Log.h"

#include <glib.h>

#include <cassert>
#include <cmath>
#include <utility>

namespace gd {

void AppDelegate::show()
{
    assert(mainQueue().isMainThread());
    if (isShown) return;
    isShown = true;
    ++pageReleaseTicket;
    pageShown = true;

    PanelWindow& panel = window->native();
    panel.setIgnoresMouseEvents(false);
    clearSnapshot();
    clearSearchView();

    if (auto screen = screenUnderMouse()) {
        panel.placeOn(*screen);
        sessionShot = makeStillName(screen->backingScaleFactor);
        ScreenCapture& capture = platform.capture;
        if (capture.isSupported()) {
            if (capture.preflightAccess())
                captureSnapshot(*screen);
            else if (!defaults().boolForKey("askedScreenAccess"))
                requestScreenAccess();
        }
    }
    shownShot = sessionShot;

    std::weak_ptr<AppDelegate> weak = weakSelf();
    // The panel comes on screen only once the page has begun the showing, so the user never
    // sees the previous session's ink; a hide that came meanwhile wins.
    webView->evaluateJavaScript("window.MW && MW.show('" + sessionShot + "')",
                                [weak](std::optional<nlohmann::json>, std::optional<std::string>) {
                                    auto self = weak.lock();
                                    if (!self || !self->isShown) return;
                                    // A show during the close finds the panel still up, and
                                    // the background capture may have taken it off the
                                    // screen to read what lies under it.
                                    self->platform.capture.whenWindowsBack([weak] {
                                        auto self = weak.lock();
                                        if (!self || !self->isShown) return;
                                        PanelWindow& p = self->window->native();
                                        p.makeKeyAndOrderFront();
                                        p.makeWebViewFirstResponder();
                                        log(std::string("Glimmerdock: shown (key window: ") +
                                            (p.isKeyWindow() ? "true" : "false") + ")");
                                    });
                                });
}

void AppDelegate::hide()
{
    assert(mainQueue().isMainThread());
    if (!isShown) return;
    isShown = false;
    captureOnly = false;
    editPath.reset();
    endNote();
    pendingCopy.reset();
    clearSearchView();

    window->isEditingText = false;
    // Clicks go to the windows below at once, while the page still animates its close.
    window->native().setIgnoresMouseEvents(true);

    std::weak_ptr<AppDelegate> weak = weakSelf();
    // Runs twice (page answer and safety net); the later run finds the panel gone. A show in
    // between finds isShown set, so the panel stays up for the new showing.
    auto finish = [weak] {
        auto self = weak.lock();
        if (!self || self->isShown) return;
        PanelWindow& p = self->window->native();
        if (!p.isVisible()) return;
        p.orderOut();
        self->clearSnapshot();
        log("Glimmerdock: hidden");
        self->schedulePageRelease();
        self->installUpdateIfIdle();
    };
    webView->callAsyncJavaScript("if (window.MW) await MW.close(); return true;", nlohmann::json::object(),
                                 [finish](std::optional<nlohmann::json>, std::optional<std::string>) { finish(); });
    mainQueue().after(0.5, finish);
}

void AppDelegate::toggle()
{
    assert(mainQueue().isMainThread());
    if (captureOnly) {
        if (!editPath)
            drawOnCapture();
        else
            hide();
    } else if (isShown) {
        hide();
    } else {
        show();
    }
}

void AppDelegate::whenOverlayReady(Action action)
{
    assert(mainQueue().isMainThread());
    wakePage();
    if (!waitingForOverlay) {
        action(*this);
        return;
    }
    waitingForOverlay->push_back(std::move(action));
}

void AppDelegate::wakePage()
{
    assert(mainQueue().isMainThread());
    if (std::exchange(pageAsleep, false)) loadPage(std::exchange(pageAsleepSettings, nullptr), true);
}

void AppDelegate::overlayDidLoad()
{
    assert(mainQueue().isMainThread());
    // Emptied before anything runs, so an action that passes the gate again runs at once.
    std::vector<Action> actions;
    if (waitingForOverlay) actions = std::move(*waitingForOverlay);
    waitingForOverlay.reset();
    schedulePageSleep();  // an action below that shows the page holds it awake
    for (auto& action : actions) action(*this);
    installUpdateIfIdle();
}

void AppDelegate::windowDidResignKey()
{
    assert(mainQueue().isMainThread());
    if (isShown) hide();
}

std::optional<Screen> AppDelegate::screenUnderMouse() const
{
    if (auto screen = platform.screens.screenUserIsOn()) return screen;
    return platform.screens.mainScreen();
}

std::string AppDelegate::makeStillName(double scale)
{
    int n = scale >= 2 ? static_cast<int>(std::trunc(scale)) : 1;
    gchar* uuid = g_uuid_string_random();
    gchar* upper = g_ascii_strup(uuid, -1);
    std::string name = std::string(upper) + "@" + std::to_string(n) + "x";
    g_free(upper);
    g_free(uuid);
    return name;
}

}  // namespace gd
