#pragma once
// Every platform service the controller reaches, in one place, so that tests can hand it
// fakes. Not owned: main() or the test fixture keeps them alive longer than the controller.

#include "platform/Desktop.h"
#include "platform/DesktopSearch.h"
#include "platform/HotKeys.h"
#include "platform/LoginItem.h"
#include "platform/MemoryPressure.h"
#include "platform/Notifications.h"
#include "platform/PanelWindow.h"
#include "platform/ScreenCapture.h"
#include "platform/Screens.h"

namespace gd {

class UpdaterFactory;

struct Platform {
    WindowSystem& windows;
    Screens& screens;
    ScreenCapture& capture;
    HotKeys& hotKeys;
    Desktop& desktop;
    LoginItem& loginItem;
    UpdaterFactory* updaters = nullptr;  // absent: no updater can be started
    Notifications* notifications = nullptr;  // absent: saves and the first start are not announced
    DesktopSearch* search = nullptr;     // absent: the desktop's search is not offered
    MemoryPressure* memory = nullptr;    // absent: no low-memory warning is heard
};

}  // namespace gd
