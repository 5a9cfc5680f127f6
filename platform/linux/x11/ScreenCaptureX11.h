#pragma once
// gd::ScreenCapture from the X root window through MIT-SHM. The pixels are copied on the main
// thread when capture() is called (about a millisecond), converted to an image on the shared
// pool, and handed to the completion there. Where one of our own windows is mapped over the
// monitor it is moved out of the root's area for the capture, still mapped and keeping the
// keyboard (a managed window is unmapped instead), the screen is given time to repaint, and it
// is put back (the unmapped one mapped and focused again). A requested size other than the
// monitor's pixel size is met by scaling the whole monitor to it (an area mean, not a crop), as
// the first platform's screenshot service does. The root's _ICC_PROFILE, where set, is the
// image's colour space.

#include "platform/ScreenCapture.h"

#include <memory>

typedef struct _GdkDisplay GdkDisplay;

namespace gd {

class ScreenCaptureX11 : public ScreenCapture {
public:
    // The default display when `display` is null. Not owned.
    explicit ScreenCaptureX11(GdkDisplay* display = nullptr);
    ~ScreenCaptureX11() override;

    // X11 has no screen-recording permission: capture is always allowed.
    bool isSupported() const override { return true; }
    bool preflightAccess() const override { return true; }
    void requestAccess() override {}
    void openAccessSettings() override {}

    void capture(const std::string& displayID, int pixelWidth, int pixelHeight, Completion completion) override;
    void whenWindowsBack(std::function<void()> then) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace gd
