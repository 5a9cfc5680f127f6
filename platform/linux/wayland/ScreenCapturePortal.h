#pragma once
// gd::ScreenCapture through the desktop's Screenshot portal (org.freedesktop.portal.Screenshot),
// for compositors that keep capture to themselves (GNOME's mutter, KDE's kwin). Each capture is
// one non-interactive Screenshot request; the portal answers on a Request object with a file
// URI. The file is read at once and removed, since some backends write one fixed shared path
// and a picture of the user's screen must not stay behind. The portal pictures the whole
// desktop: the monitor asked for is cut out of it by the screens' layout.
//
// Permission. GNOME asks the user the first time a program takes a screenshot without a
// dialog and remembers the answer in the permission store (table "screenshot", id
// "screenshot"). preflightAccess() reads that answer: granted, or never asked (the portal
// asks on the first capture), is allowed; a stored refusal, or a refusal answered in this run,
// is not. requestAccess() makes one request, which is what shows the desktop's question;
// openAccessSettings() opens the desktop's privacy settings. A refusal, a portal that never
// answers and a desktop without the portal each say so in a line and in a notification.

#include "platform/Notifications.h"
#include "platform/ScreenCapture.h"
#include "platform/Screens.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gd {

// What the user must be told, beside the log: a desktop notification on Linux.
class UserNotice {
public:
    virtual ~UserNotice() = default;
    // Called on the main thread; never blocks.
    virtual void tell(const std::string& title, const std::string& body) = 0;
};

// The program's own notices: a notice without actions.
class UserNoticeNotifications final : public UserNotice {
public:
    // `notifications`: not owned.
    explicit UserNoticeNotifications(Notifications& notifications) : notifications_(notifications) {}
    void tell(const std::string& title, const std::string& body) override;

private:
    Notifications& notifications_;
};

class ScreenCapturePortal final : public ScreenCapture {
public:
    struct Options {
        // How long the portal may take, the user's answer to the desktop's question included.
        unsigned answerTimeoutMs = 60000;
        // Where the portal's backends write (GNOME: the pictures folder; wlroots' and KDE's:
        // the temporary folder). A URI elsewhere is refused, and never removed. Empty: the
        // pictures, temporary (and /tmp) and runtime folders.
        std::vector<std::string> folders;
        // A returned file larger than this is not read.
        uint64_t maxFileBytes = uint64_t(512) << 20;
        // The permission store's application id: empty for a program outside a sandbox.
        std::string appID;
        // The screens as the controller sees them, for cutting one monitor out of the
        // desktop's picture. Unset: the picture is taken to be the monitor asked for.
        std::function<std::vector<Screen>()> screens;
        // $XDG_CURRENT_DESKTOP, which names the settings page to open.
        std::string desktop;
        UserNotice* notice = nullptr;  // not owned; null: log only
    };

    explicit ScreenCapturePortal(Options options);
    ~ScreenCapturePortal() override;
    ScreenCapturePortal(const ScreenCapturePortal&) = delete;
    ScreenCapturePortal& operator=(const ScreenCapturePortal&) = delete;

    // False when the session bus has no Screenshot portal (asked once, on first use).
    bool isSupported() const override;
    bool preflightAccess() const override;
    void requestAccess() override;
    void openAccessSettings() override;
    // The completion runs on the main thread, once the portal has answered or the time-out
    // has passed.
    void capture(const std::string& displayID, int pixelWidth, int pixelHeight, Completion completion) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

namespace portalshot {

// The program and arguments that open the screen-capture privacy settings of the desktop
// `xdgCurrentDesktop` names ("GNOME", "ubuntu:GNOME", "KDE"); empty where we know none.
std::vector<std::string> settingsCommand(const std::string& xdgCurrentDesktop);

struct PixelRect {
    int64_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};
// Where the monitor `displayID` lies in a picture of the whole desktop `imageWidth` ×
// `imageHeight` pixels, from the screens' frames in points; absent when the monitor is not
// among them or the layout does not fit the picture.
std::optional<PixelRect> monitorInDesktop(const std::vector<Screen>& screens, const std::string& displayID,
                                          int imageWidth, int imageHeight);

struct FileRead {
    Image image;                 // null on failure
    std::optional<std::string> error;
    bool removed = false;
};
// Reads the portal's `uri`: a regular file (not a link) inside one of `folders`, at most
// `maxBytes`, written at or after `notBefore` (seconds since the epoch). The file is removed
// once read, unless it lies outside the folders, is no regular file or is older than the
// request, which means it is not the portal's picture but somebody's file.
FileRead readReturnedFile(const std::string& uri, const std::vector<std::string>& folders, uint64_t maxBytes,
                          int64_t notBefore);

}  // namespace portalshot
}  // namespace gd
