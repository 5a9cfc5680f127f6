#pragma once
// Records every notice and every file-manager request. Unlike the desktop's service, it never
// closes a notice on its own and lets the test pick an action of any notice, any number of
// times (the real one hands each notice's actions over at most once).

#include "platform/Notifications.h"

#include <string>
#include <vector>

namespace gd::test {

class FakeNotifications final : public Notifications {
public:
    struct Shown {
        Notice notice;
        ActionHandler onAction;
    };
    void notify(Notice notice, ActionHandler onAction) override { shown.push_back({std::move(notice), std::move(onAction)}); }
    void showInFileManager(const std::string& path) override { fileManagerPaths.push_back(path); }

    // The user picks `action` on the notice at `index`; false when it has no such action.
    bool invoke(size_t index, const std::string& action)
    {
        if (index >= shown.size() || !shown[index].onAction) return false;
        for (const Action& a : shown[index].notice.actions)
            if (a.id == action) {
                shown[index].onAction(action);
                return true;
            }
        return false;
    }
    std::vector<std::string> actionIDs(size_t index) const
    {
        std::vector<std::string> ids;
        for (const Action& a : shown.at(index).notice.actions) ids.push_back(a.id);
        return ids;
    }

    std::vector<Shown> shown;
    std::vector<std::string> fileManagerPaths;
};

}  // namespace gd::test
