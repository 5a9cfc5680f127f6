#pragma once
// The login item as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/org.glimmerdock.Glimmerdock.desktop, whose Exec runs the
// bundle's executable. The desktop's start-up settings switch it off by adding Hidden=true
// or X-GNOME-Autostart-enabled=false, which status() honours.

#include "platform/LoginItem.h"

#include <functional>
#include <string>

namespace gd {

class LoginItemAutostart final : public LoginItem {
public:
    // `executable` is asked at every registration, so a renamed bundle registers its new path.
    explicit LoginItemAutostart(std::function<std::string()> executable);
    LoginItemAutostart();  // the main bundle's executable

    int status() const override;
    Outcome registerItem() override;
    Outcome unregisterItem() override;

    // Read afresh on every call, so that a test may move $XDG_CONFIG_HOME.
    static std::string entryPath();
    // `path` as one Exec argument: quoted per the Desktop Entry rules and escaped for a
    // key-file string. Empty when the path cannot be written there (a control character).
    static std::string execValue(const std::string& path);

private:
    std::function<std::string()> executable_;
};

}  // namespace gd
