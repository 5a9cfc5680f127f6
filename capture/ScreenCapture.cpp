// The one capture pipeline and what puts a capture in front of the user: the screenshot
// command, the background still of a showing, and capture-only mode with its note.

#include "app/AppDelegate.h"
#include "platform/Defaults.h"
#include "platform/Log.h"

#include <cassert>
#include <cmath>
#include <limits>

namespace gd {

namespace {

// Pixels for a length in points at a backing scale, truncated as the capture service sizes
// its output. Absent when the product cannot be a pixel count, so that a monitor reported
// with a broken size fails like any other capture instead of overflowing.
std::optional<int> pixelLength(double points, double scale)
{
    const double product = std::trunc(points * scale);
    if (!std::isfinite(product) || product < 0 || product > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(product);
}

}  // namespace

void AppDelegate::capture()
{
    assert(mainQueue().isMainThread());
    // Neither a note nor a copy is checked again when the image arrives: these refusals only
    // keep a second capture from starting on top of work the user is still doing.
    if (noteOpen) return;
    if (pendingCopy) return;
    if (takingScreenshot) return;
    if (isShown) {
        captureDrawing();
        return;
    }
    if (!platform.capture.isSupported()) {
        log("Glimmerdock: screenshots need macOS 14");
        // The key otherwise does nothing the user can see; once a run is enough to explain it.
        if (!toldNoCapture && platform.notifications) {
            toldNoCapture = true;
            platform.notifications->notify(
                {"Glimmerdock cannot take screenshots here",
                 "This desktop offers programs no way to capture the screen (no screenshot portal). Drawing "
                 "over the screen still works.",
                 {}},
                nullptr);
        }
        return;
    }
    if (!platform.capture.preflightAccess()) {
        requestScreenAccess();
        return;
    }
    const std::optional<Screen> screen = screenUnderMouse();
    if (!screen) return;

    takingScreenshot = true;
    captureScreen(*screen, [weak = weakSelf(), screen = *screen](Image image) {
        auto self = weak.lock();
        if (!self) return;
        self->takingScreenshot = false;
        // A showing that began meanwhile (the overlay hot key) owns the screen now. The note
        // needs the page, which may still be starting (see captureWhenAsked).
        if (image && !self->isShown)
            self->whenOverlayReady([image = std::move(image), screen](AppDelegate& app) {
                if (!app.isShown && !app.noteOpen) app.showCapture(image, screen);
            });
        self->installUpdateIfIdle();
    });
}

void AppDelegate::captureWhenAsked()
{
    assert(mainQueue().isMainThread());
    // A screenshot is of the screen as it was when asked for: a page asleep holds up only the
    // note, not the capture (a menu or a tooltip may be gone half a second later).
    if (pageAsleep) {
        wakePage();
        capture();
        return;
    }
    whenOverlayReady([](AppDelegate& app) { app.capture(); });
}

void AppDelegate::requestScreenAccess()
{
    assert(mainQueue().isMainThread());
    // The system prompt appears once per user; after that only the settings page can grant
    // access, and it would sit behind the overlay.
    if (!defaults().boolForKey("askedScreenAccess")) {
        defaults().setBool("askedScreenAccess", true);
        platform.capture.requestAccess();
        return;
    }
    hide();
    platform.capture.openAccessSettings();
}

void AppDelegate::captureScreen(const Screen& screen, std::function<void(Image)> completion)
{
    assert(mainQueue().isMainThread());
    if (!platform.capture.isSupported() || screen.displayID.empty()) {
        completion(Image());
        return;
    }
    const std::optional<int> width = pixelLength(screen.frame.size.width, screen.backingScaleFactor);
    const std::optional<int> height = pixelLength(screen.frame.size.height, screen.backingScaleFactor);
    if (!width || !height) {
        completion(Image());
        return;
    }
    // The platform answers on a thread of its own: only log there, and hand the image to the
    // main queue before anything reads controller state.
    platform.capture.capture(screen.displayID, *width, *height,
                             [completion = std::move(completion)](Image image, std::optional<std::string> error) {
                                 if (error) log("Glimmerdock: screen capture failed: " + *error);
                                 mainQueue().async([completion, image = std::move(image)] { completion(image); });
                             });
}

void AppDelegate::captureSnapshot(const Screen& screen)
{
    assert(mainQueue().isMainThread());
    if (isCapturing) return;
    isCapturing = true;
    const int64_t token = showCount;
    captureScreen(screen, [weak = weakSelf(), token](Image image) {
        auto self = weak.lock();
        // clearSnapshot has moved showCount on and already cleared isCapturing: this still
        // belongs to a showing that is over.
        if (!self || self->showCount != token) return;
        self->isCapturing = false;
        self->snapshot = std::move(image);
        self->saveSessionShot();
        // A board shot on show keeps the frozen view; the new still waits in `snapshot`.
        if (!self->boardShot) {
            self->shown = self->snapshot;
            self->shownShot = self->sessionShot;
            self->updateFrozenView();
        }
    });
}

void AppDelegate::showHeld(Image image, const Screen& screen, const std::string& kind, double scale, Json prefill)
{
    assert(mainQueue().isMainThread());
    isShown = true;
    ++pageReleaseTicket;
    pageShown = true;
    captureOnly = true;
    window->native().setIgnoresMouseEvents(false);
    clearSnapshot();
    window->native().placeOn(screen);
    captureScale = scale;
    snapshot = image;
    shown = image;
    updateFrozenView();

    // The panel comes forward only with the dialog open, so the user never sees a frozen
    // screen without the note that explains it.
    // The PNG is encoded while the dialog opens and the user types, so that the save has
    // only bytes to write; a note that ends otherwise drops it with `pending`.
    std::shared_ptr<const PreparedPNG> png = kind == "screenshot" ? PreparedPNG::start(image) : nullptr;
    openNote(kind, std::move(prefill), [weak = weakSelf(), image, kind, png = std::move(png)](std::optional<Json>) {
        auto self = weak.lock();
        // Hidden meanwhile, or turned into a drawing board by drawOnCapture.
        if (!self || !self->captureOnly) return;
        self->pending = Pending{image, kind, png};
        self->window->native().makeKeyAndOrderFront();
        self->window->native().makeWebViewFirstResponder();
        // A "save" that came before the page answered would otherwise stay queued for ever,
        // leaving the overlay up with its dialog already closed.
        if (self->queuedNote) {
            const Json note = *self->queuedNote;
            self->saveNote(note);
        }
    });
}

void AppDelegate::showCapture(Image image, const Screen& screen)
{
    showHeld(std::move(image), screen, "screenshot", screen.backingScaleFactor, Json::object());
}

}  // namespace gd
