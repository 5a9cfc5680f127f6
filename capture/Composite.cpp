// The compositing rule for a drawing over its background, shared by every drawing that ends
// up in the library.

#include "app/AppDelegate.h"

#include <algorithm>

namespace gd {

Image AppDelegate::composite(const Image& drawing, const std::optional<Background>& background, Size points)
{
    if (!drawing) return drawing;
    const int width = drawing.width(), height = drawing.height();
    const bool hasBackground = background && background->image;

    // The background's own RGB space, so that its pixels are never converted: a saved
    // drawing shows the screen exactly as captured wherever there is no ink.
    std::vector<uint8_t> space;
    if (hasBackground && background->image.isRGB()) space = background->image.iccProfile();
    images::Canvas canvas(width, height, space);
    if (!canvas) return drawing;

    if (hasBackground) {
        const Image& still = background->image;
        // Only widths count: the page may leave out the bottom of the panel, never a side.
        double ratio = width / std::max(points.width, 1.0);
        double drawnWidth = (still.width() / background->scale) * ratio;
        double drawnHeight = (still.height() / background->scale) * ratio;
        // Top-left aligned: a larger background is cut off at the right and bottom, a
        // smaller one leaves transparency there. A background that cannot be drawn (a
        // nonsensical scale) leaves the drawing on transparency.
        canvas.draw(still, 0, 0, drawnWidth, drawnHeight);
    }
    if (!canvas.draw(drawing, 0, 0, width, height)) return drawing;
    Image result = canvas.image();
    return result ? result : drawing;
}

}  // namespace gd
