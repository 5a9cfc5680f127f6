#pragma once
// Desktop notifications and the file manager they lead to.
//
//   notifications.notify({"Saved a.png in Work", "", {{"open", "Open"}}},
//                        [](const std::string& action) { ... });
//
// Both calls return at once and never wait for the desktop: without a notification service
// the notice is dropped with one log line, and a service that does not answer is given up on.

#include <functional>
#include <string>
#include <vector>

namespace gd {

class Notifications {
public:
    struct Action {
        std::string id;     // handed back to the handler; "default" is a click on the notice itself
        std::string label;  // what the button says
    };
    struct Notice {
        std::string summary;
        std::string body;
        std::vector<Action> actions;
    };
    using ActionHandler = std::function<void(const std::string& actionID)>;

    virtual ~Notifications() = default;
    // Called on the main thread. `onAction` runs on the main thread, at most once, when the
    // user picks one of the notice's actions; it is dropped when the notice closes.
    virtual void notify(Notice notice, ActionHandler onAction) = 0;
    // Shows `path` selected in the file manager, or opens its folder where no file manager
    // can select it. Called on the main thread.
    virtual void showInFileManager(const std::string& path) = 0;
};

}  // namespace gd
