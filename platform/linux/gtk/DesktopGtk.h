#pragma once
// gd::Desktop on GTK: the application's quit, the display's bell, the CLIPBOARD selection,
// the desktop's URL handlers and detached processes.

#include "platform/Desktop.h"

namespace gd {

class DesktopGtk final : public Desktop {
public:
    void terminate() override;
    void beep() override;
    // The bytes are kept until another program takes the clipboard and served unchanged as
    // "image/png" to every program that asks.
    bool setClipboardPNG(std::vector<uint8_t> png) override;
    void openURL(const std::string& url) override;
    // In a session of its own (setsid), so it outlives us and our terminal's signals.
    bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments,
                       std::string* error) override;
    int processID() const override;
};

}  // namespace gd
