#pragma once
// gd::ScreenCapture through KWin's own screenshot service (org.kde.KWin.ScreenShot2), which KDE
// Plasma keeps to programs whose desktop file asks for it (the installed one does:
// X-KDE-DBUS-Restricted-Interfaces). KWin writes the monitor's raw pixels into a pipe we hand
// it and answers with their size, stride and format; no file is written anywhere. Where KWin
// refuses us (a copy run from elsewhere than the installed desktop file) or has no such
// service, every capture goes to `fallback` (the Screenshot portal), and the permission
// rules are the fallback's.

#include "platform/ScreenCapture.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GVariant GVariant;

namespace gd {

class ScreenCaptureKWin final : public ScreenCapture {
public:
    // `fallback`: not owned.
    ScreenCaptureKWin(ScreenCapture& fallback, unsigned answerTimeoutMs = 10000);
    ~ScreenCaptureKWin() override;
    ScreenCaptureKWin(const ScreenCaptureKWin&) = delete;
    ScreenCaptureKWin& operator=(const ScreenCaptureKWin&) = delete;

    bool isSupported() const override;
    bool preflightAccess() const override;
    void requestAccess() override;
    void openAccessSettings() override;
    // The completion runs on the main thread.
    void capture(const std::string& displayID, int pixelWidth, int pixelHeight, Completion completion) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

namespace kwinshot {

// The image KWin's answer describes, from the bytes read from the pipe; an error when the
// answer lacks a field, names a format we do not read, or the bytes are too few.
struct Decoded {
    Image image;
    std::optional<std::string> error;
};
Decoded decodeRaw(GVariant* results, const std::vector<uint8_t>& bytes);

}  // namespace kwinshot
}  // namespace gd
