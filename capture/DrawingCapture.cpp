// The screenshot command while drawing: the page exports its drawing, which is composited
// over the still on show (or a fresh capture of the screen behind the panel) and becomes the
// image of a "drawing" note. Also the switch from a held screenshot to a drawing board.

#include "app/AppDelegate.h"
#include "platform/Log.h"

#include <cassert>

namespace gd {

namespace {

// The page answers with a data URL. Whatever its media type claims, the bytes after the
// first comma are read by the image decoder, which knows the format from the data itself.
Image decodeDrawing(const std::optional<nlohmann::json>& answer)
{
    if (!answer || !answer->is_string()) return {};
    const std::string& text = answer->get_ref<const std::string&>();
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return {};
    const auto bytes = decodeStrictBase64(text.substr(comma + 1));
    if (!bytes || bytes->empty()) return {};
    return images::decodeData(bytes->data(), bytes->size());
}

}  // namespace

void AppDelegate::drawOnCapture()
{
    assert(mainQueue().isMainThread());
    if (!captureOnly) return;
    captureOnly = false;
    // The screenshot's note is over; the showHeld callback finds captureOnly cleared.
    endNote();
    const std::string name = makeStillName(captureScale);
    sessionShot = name;
    shownShot = name;
    // The name holds only hexadecimal digits, hyphens, "@", digits and "x", so it can stand
    // between the quotes as it is.
    webView->evaluateJavaScript("window.MW && MW.show('" + name + "')", {});
}

void AppDelegate::captureDrawing()
{
    assert(mainQueue().isMainThread());
    if (showsSnapshot) {
        const std::string& expected = boardShot ? *boardShot : sessionShot;
        // The page draws over a still that is not under it yet (a board shot still loading),
        // or the showing's own still has not arrived: saving now would pair the drawing with
        // the wrong picture.
        if (shownShot != expected) {
            platform.desktop.beep();
            return;
        }
        if (!shown && isCapturing) {
            platform.desktop.beep();
            return;
        }
    }

    const int64_t id = beginNote();
    std::optional<Background> held;
    if (showsSnapshot && shown) held = Background{shown, shownScale()};
    std::optional<Screen> screen = window->native().screen();
    if (!screen) screen = screenUnderMouse();
    const Size points = window->native().frame().size;

    openNote("drawing", Json::object(), [weak = weakSelf(), id, held, screen, points](std::optional<Json> answer) {
        auto self = weak.lock();
        if (!self || self->noteID != id) return;

        const Image drawing = decodeDrawing(answer);
        if (!drawing) {
            self->platform.desktop.beep();
            log("Glimmerdock: could not export the drawing");
            self->endNote();
            return;
        }

        // Runs once the background is known; the note may have ended while a fresh capture
        // was in flight, and then the result is dropped.
        auto finish = [weak, id, drawing, points](std::optional<Background> background) {
            auto self = weak.lock();
            if (!self || self->noteID != id) return;
            const Image picture = composite(drawing, background, points);
            self->pending = Pending{picture, "drawing", PreparedPNG::start(picture)};
            if (self->queuedNote) {
                const Json note = *self->queuedNote;
                self->saveNote(note);
            }
        };

        if (held) {
            finish(held);
        } else if (screen && self->platform.capture.preflightAccess()) {
            // The scale is read now: the capture is sized from this screen as it is now.
            const double scale = screen->backingScaleFactor;
            self->captureScreen(*screen, [finish, scale](Image image) {
                if (image)
                    finish(Background{std::move(image), scale});
                else
                    finish(std::nullopt);
            });
        } else {
            finish(std::nullopt);
        }
    });
}

}  // namespace gd
