// Ctrl-Shift-C: the page hands back its ink and where it lies on the still; the ink is
// composited over that crop off the main thread and put on the clipboard as PNG. The copy is
// known by the identity in pendingCopy, which hide and showBoardShot clear, so a copy that
// was cancelled finds a different identity when its results come back and does nothing.

#include "app/AppDelegate.h"

#include <glib.h>

#include <cassert>
#include <cctype>
#include <cmath>
#include <limits>

namespace gd {

namespace {

using Json = nlohmann::json;

std::string newCopyIdentity()
{
    gchar* text = g_uuid_string_random();
    std::string id(text);
    g_free(text);
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

// A whole number as the page's JSON carries it: an integer, or a number with no fraction
// that fits in 64 bits.
std::optional<int64_t> wholeNumber(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // 2^63 itself is not representable as int64_t, hence the strict upper bound.
        if (!std::isfinite(v) || v != std::trunc(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<int64_t>(v);
    }
    return std::nullopt;
}

}  // namespace

void AppDelegate::copyAnnotations()
{
    assert(mainQueue().isMainThread());
    // Nothing to copy from in these states, and a second press must not start a second copy:
    // no sound, as the user did nothing wrong.
    if (!isShown || noteOpen || captureOnly) return;
    if (pendingCopy) return;
    if (!shown) {
        platform.desktop.beep();
        return;
    }
    // The page's ink belongs to the expected still; while a chosen history still is loading
    // the frozen image is another picture.
    const std::string& expected = boardShot ? *boardShot : sessionShot;
    if (shownShot != expected) {
        platform.desktop.beep();
        return;
    }

    const std::string id = newCopyIdentity();
    pendingCopy = id;
    const Image still = shown;
    const Json arguments = {
        {"shot", shownShot},
        {"width", still.width()},
        {"height", still.height()},
        {"scale", shownScale()},
    };

    webView->callAsyncJavaScript(
        "return MW.annotationCrop(shot, width, height, scale);", arguments,
        [weak = weakSelf(), id, still](std::optional<Json> value, std::optional<std::string> error) {
            auto self = weak.lock();
            if (!self || self->pendingCopy != id) return;
            std::optional<int64_t> x, y;
            if (!error && value && value->is_object()) {
                x = wholeNumber(*value, "x");
                y = wholeNumber(*value, "y");
            }
            const Json* png = nullptr;
            if (x && y) {
                auto it = value->find("png");
                if (it != value->end() && it->is_string()) png = &*it;
            }
            if (!png) {
                self->pendingCopy.reset();
                self->platform.desktop.beep();
                return;
            }

            // Decoding, compositing and encoding a large crop would stall the panel.
            globalQueue(QoS::UserInitiated, [weak, id, still, x = *x, y = *y, ink = png->get<std::string>()] {
                auto bytes = annotatedPNG(still, x, y, ink);
                mainQueue().async([weak, id, bytes = std::move(bytes)]() mutable {
                    auto self = weak.lock();
                    if (!self || self->pendingCopy != id) return;
                    self->pendingCopy.reset();
                    if (!bytes) {
                        self->platform.desktop.beep();
                        return;
                    }
                    if (self->platform.desktop.setClipboardPNG(std::move(*bytes)))
                        self->hide();
                    else
                        self->platform.desktop.beep();
                });
            });
        });
}

// A key in a screenshot's note dialog: the screenshot (its chosen part) onto the clipboard,
// the dialog staying open. Encoding runs off the main thread, as for the copy above.
void AppDelegate::copyNoteImage(const Json& body)
{
    assert(mainQueue().isMainThread());
    if (!noteOpen) return;
    if (!pending || pending->kind != "screenshot") {
        platform.desktop.beep();
        return;
    }
    const Image image = croppedScreenshot(pending->image, body);
    const int64_t id = noteID;
    globalQueue(QoS::UserInitiated, [weak = weakSelf(), id, image] {
        auto bytes = images::encodePNG(image);
        mainQueue().async([weak, id, bytes = std::move(bytes)]() mutable {
            auto self = weak.lock();
            if (!self || self->noteID != id) return;
            if (!bytes || !self->platform.desktop.setClipboardPNG(std::move(*bytes))) self->platform.desktop.beep();
        });
    });
}

}  // namespace gd
