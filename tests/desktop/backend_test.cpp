// The backend a launch picks from its session, with the real program: a Wayland session that
// cannot carry the overlay falls back to X11 where there is a display, and nothing at all
// ends the launch with a line and a failure status. Runs under tests/desktop/session (X11).

#include "desktop/DesktopHarness.h"

namespace gd::desktop {
namespace {

TEST(Backend, WaylandThatCannotServe_StartsOnX11WithALine)
{
    Home home;
    // A socket nobody listens on: a compositor that does not answer.
    Program app(home, Program::Options{.environment = {{"WAYLAND_DISPLAY", "gd-no-such-wayland"},
                                                       {"XDG_RUNTIME_DIR", home.path()}}});
    ASSERT_TRUE(app.waitForLine("Glimmerdock: the Wayland compositor does not answer; starting on X11 through "
                                "XWayland, where the hot keys and screenshots reach only X11 windows and the "
                                "overlay may not stay above Wayland ones",
                                20));
    EXPECT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    EXPECT_EQ(app.count("Glimmerdock: could not register", Match::Prefix), 0u) << "the X11 grabs are there";
}

TEST(Backend, NoDisplayAtAll_OneLineAndFailure)
{
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        const char* line;
    };
    const Case cases[] = {
        {"neither variable", {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}},
         "Glimmerdock: no display: neither WAYLAND_DISPLAY nor DISPLAY is set; Glimmerdock needs a desktop session"},
        {"a silent compositor and no X", {{"WAYLAND_DISPLAY", "gd-no-such-wayland"}, {"DISPLAY", ""}},
         "Glimmerdock: the Wayland compositor does not answer and there is no X display; Glimmerdock cannot show "
         "its overlay here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        std::map<std::string, std::string> environment = c.environment;
        environment["XDG_RUNTIME_DIR"] = home.path();  // as a session has one
        Program app(home, Program::Options{.environment = environment});
        EXPECT_EQ(app.waitForExit(20), 1);
        EXPECT_EQ(app.lines(), std::vector<std::string>{c.line});
    }
}

}  // namespace
}  // namespace gd::desktop
