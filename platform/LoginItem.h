#pragma once
// Starting the program at login. On Linux an XDG autostart entry
// $XDG_CONFIG_HOME/autostart/org.glimmerdock.Glimmerdock.desktop whose Exec is the bundle's
// executable; enabled = the file exists and is neither Hidden nor disabled.

#include "platform/Result.h"

#include <string>

namespace gd {

class LoginItem {
public:
    static constexpr int kEnabled = 1;
    virtual ~LoginItem() = default;
    virtual int status() const = 0;  // kEnabled, or 0
    virtual Outcome registerItem() = 0;
    virtual Outcome unregisterItem() = 0;  // an absent entry is not an error
};

}  // namespace gd
