#pragma once
// gd::Screens over RandR's monitors and GDK's pointer (the user is on the monitor under it),
// converted at this boundary from X11's
// top-left device pixels into points with a bottom-left origin:
//   x = left / scale,  y = rootHeight / scale - (top + height) / scale.
// The panel converts back with toX11() so that both directions agree.

#include "platform/Screens.h"

typedef struct _GdkDisplay GdkDisplay;

namespace gd {

// A rectangle of the root window: device pixels, top-left origin.
struct X11Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const X11Rect&) const = default;
};

class ScreensX11 : public Screens {
public:
    // The default display when `display` is null. Not owned.
    explicit ScreensX11(GdkDisplay* display = nullptr);

    // Called on the main thread.
    std::vector<Screen> screens() const override;
    std::optional<Screen> mainScreen() const override;
    std::optional<Screen> screenUserIsOn() const override;
    // The pointer, global, points, bottom-left origin.
    Point mouseLocation() const;

    // GDK's scale (global on X11): device pixels per point.
    int scale() const;
    // Between points (bottom-left origin) and root-window device pixels (top-left origin),
    // for the current root size and scale.
    Rect fromX11(X11Rect pixels) const;
    X11Rect toX11(Rect points) const;

    // The same conversions for a given root height (device pixels) and scale.
    static Rect fromX11(X11Rect pixels, int rootHeight, int scale);
    static X11Rect toX11(Rect points, int rootHeight, int scale);

private:
    GdkDisplay* display() const;
    int rootHeight() const;
    GdkDisplay* display_;
};

}  // namespace gd
