#pragma once
// gd::DesktopSearch over GDBus: org.gnome.Shell.SearchProvider2 and org.kde.krunner1 on the
// session bus, under their own well-known name, so that the desktop's registration files
// can name it (and the bus can start the program when it is not running).

#include "platform/DesktopSearch.h"

namespace gd {

class DesktopSearchGDBus final : public DesktopSearch {
public:
    static constexpr const char* kBusName = "org.glimmerdock.Glimmerdock.SearchProvider";
    static constexpr const char* kGnomePath = "/org/glimmerdock/Glimmerdock/SearchProvider";
    static constexpr const char* kKRunnerPath = "/org/glimmerdock/Glimmerdock/KRunner";

    void start(Handlers handlers) override;

private:
    Handlers handlers_;
    bool started_ = false;
};

}  // namespace gd
