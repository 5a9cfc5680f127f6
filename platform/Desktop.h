#pragma once
// What the controller asks of the desktop besides windows: quit, the alert sound, the
// clipboard, opening a URL, starting a process. Called on the main thread.

#include <cstdint>
#include <string>
#include <vector>

namespace gd {

class Desktop {
public:
    virtual ~Desktop() = default;
    // Quits the main loop; the process exits once it returns.
    virtual void terminate() = 0;
    virtual void beep() = 0;
    // Replaces the clipboard with PNG bytes (the CLIPBOARD selection, image/png), served for
    // as long as the program runs. False when the clipboard refused.
    virtual bool setClipboardPNG(std::vector<uint8_t> png) = 0;
    virtual void openURL(const std::string& url) = 0;
    // Starts `program` with `arguments`, detached (it outlives this process). False on failure
    // with `error` set.
    virtual bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments,
                               std::string* error) = 0;
    virtual int processID() const = 0;
};

}  // namespace gd
