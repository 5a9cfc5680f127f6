#pragma once
// gd::ScreenCapture through the compositor's wlr-screencopy, on a Wayland connection of its
// own (so that waiting for a frame never runs GDK's events). capture() asks for the next
// frame of the output, without the pointer, into shared memory and returns once the
// compositor has copied it: about one frame (5–17 ms at 60 Hz) on the main thread, bounded by
// a time-out. The pixels are converted on the shared pool and the completion runs there. The
// image is the output's full pixel size (its mode, whatever its scale); a requested size other
// than that is met by scaling, as on X11. Outputs have no colour profile here: sRGB.
//
// Our own surfaces. A Wayland client cannot hide itself from a screen copy, so the panel
// registers each surface it puts over an output:
//
//   capture.addSurface({.isOver = [&](const std::string& output) { return shown && output == on; },
//                       .hide = [&] { gtk_widget_hide(w); gdk_display_sync(display); },
//                       .show = [&] { gtk_widget_show(w); gtk_window_present(GTK_WINDOW(w)); }});
//
// A capture of an output that a registered surface is over calls its hide(), asks for the
// compositor's next frame, reads it, and calls its show() before capture() returns. hide()
// must return only once the compositor has applied it (a round trip on the surface's own
// connection, as gdk_display_sync does): the compositor orders each client's requests but not
// two clients' against each other, and the copy is asked for on our connection after hide()
// returns, so the frame it gets is drawn without the surface. show() restores what hide()
// took, the keyboard focus included. Wherever the caller can, it captures before mapping its
// surface, which needs none of this.

#include "platform/ScreenCapture.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gd {

class ScreenCaptureWayland : public ScreenCapture {
public:
    // Connects to the compositor `displayName` names (null: $WAYLAND_DISPLAY) and learns its
    // outputs. A compositor without screencopy, shared memory or xdg-output is logged once,
    // naming the missing protocol; isSupported() is false and every capture fails with it.
    explicit ScreenCaptureWayland(const char* displayName = nullptr);
    ~ScreenCaptureWayland() override;

    bool isSupported() const override;
    // Wayland has no screen-recording permission on wlroots compositors.
    bool preflightAccess() const override { return true; }
    void requestAccess() override {}
    void openAccessSettings() override {}

    // `displayID` is the wl_output's global name, the same number in every client of the
    // compositor. Called on the main thread.
    void capture(uint32_t displayID, int pixelWidth, int pixelHeight, Completion completion);
    // The controller names outputs (Screen::displayID): the same as captureOutput.
    void capture(const std::string& displayID, int pixelWidth, int pixelHeight, Completion completion) override
    {
        captureOutput(displayID, pixelWidth, pixelHeight, std::move(completion));
    }
    // The output the compositor names `output` ("HEADLESS-1", "DP-1"). Called on the main thread.
    void captureOutput(const std::string& output, int pixelWidth, int pixelHeight, Completion completion);

    struct Surface {
        std::function<bool(const std::string& output)> isOver;
        std::function<void()> hide;
        std::function<void()> show;
    };
    // Called on the main thread; hide and show run there, inside capture().
    int addSurface(Surface surface);
    void removeSurface(int id);

    struct Output {
        uint32_t globalName = 0;
        std::string name;                    // xdg-output's
        int pixelWidth = 0, pixelHeight = 0;  // the current mode
        int scale = 1;
    };
    // The outputs as the compositor last described them. Called on the main thread.
    std::vector<Output> outputs();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace gd
