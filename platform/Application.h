#pragma once
// The application object: the main loop, the single-instance rule and the delivery of URLs
// and reopen requests. On Linux a GtkApplication, unique on the session bus under the bundle
// identifier: a second launch hands its URL (or a plain activation) to the running instance
// and exits before it opens a window or grabs a key.

#include <string>

namespace gd {

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationWillFinishLaunching() = 0;
    virtual void applicationDidFinishLaunching() = 0;
    // The URL text exactly as it was passed to a launch.
    virtual void handleURL(const std::string& text) = 0;
    // A second launch without a URL.
    virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
};

}  // namespace gd
