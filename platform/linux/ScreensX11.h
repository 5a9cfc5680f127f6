#pragma once
// gd::Screens over RandR's monitors and GDK's pointer, converted at this boundary from X11's
// top-left device pixels into points with a bottom-left origin.

#include "platform/Screens.h"

typedef struct _GdkDisplay GdkDisplay;

namespace gd {

class ScreensX11 : public Screens {
public:
    // The default display when `display` is null. Not owned.
    explicit ScreensX11(GdkDisplay* display = nullptr);

    // Called on the main thread.
    std::vector<Screen> screens() const override;
    std::optional<Screen> mainScreen() const override;
    Point mouseLocation() const override;

private:
    GdkDisplay* display() const;
    GdkDisplay* display_;
};

}  // namespace gd
