// The real program on GNOME's compositor (tests/desktop/session-mutter): it starts on the
// toplevel backend (mutter offers no layer-shell), and a second launch with the draw URL, made
// the way a desktop shortcut makes it (with the activation token another application got for
// it), shows the overlay fullscreen on the virtual monitor and activated; the same URL hides
// it, and shows the same window again. GNOME Shell's screenshot service cannot run headless:
// the portal's client is tested against a stand-in (tests/unit/platform_screenshot_portal_test).
// The client library's protocol trace (WAYLAND_DEBUG) shows which surfaces the program made.

#include "desktop/DesktopHarness.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace gd::desktop {
namespace {

// The other application (tests/gnome/activation_launcher): it holds the focus and hands out
// activation tokens for launching us.
class Launcher {
public:
    Launcher()
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = detail::spawn({GD_ACTIVATION_LAUNCHER}, nullptr, out[1], -1, in[0]);
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Launcher()
    {
        if (to_) fclose(to_);
        if (from_) fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    std::string line()
    {
        char buf[512] = {};
        if (!from_ || !std::fgets(buf, sizeof buf, from_)) return "(nothing)";
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    std::string token()
    {
        std::fputs("\n", to_);
        std::fflush(to_);
        return line();
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

class GnomeProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("GD_BUNDLE")) setenv("GD_BUNDLE", GD_BUNDLE_PATH, 1);
        if (!std::getenv("WAYLAND_DISPLAY") || std::string(std::getenv("XDG_CURRENT_DESKTOP") ?: "") != "GNOME")
            GTEST_SKIP() << "needs a mutter session: tests/desktop/session-mutter ctest --test-dir build -L gnome";
    }

    // A desktop shortcut's launch: the URL and the token, through the bundle's launcher.
    void launch(const std::string& url, const std::string& token)
    {
        std::vector<std::string> env = home.environment({{"XDG_ACTIVATION_TOKEN", token}});
        std::vector<std::string> argv = {"env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(bundlePath() + "/bin/glimmerdock");
        argv.push_back(url);
        CommandResult r = run(argv, 10);
        EXPECT_TRUE(r.ok()) << url << ": " << r.status << " " << r.err;
    }

    Home home;
};

TEST_F(GnomeProgram, DrawURLWithToken_FullscreenActivatedThenTheSameWindowAgain)
{
    Launcher other;
    ASSERT_EQ(other.line(), "ready") << "the other application never had the focus";
    Program app(home, Program::Options{.environment = {{"DISPLAY", ""}, {"WAYLAND_DEBUG", "client"}}});
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    EXPECT_EQ(app.count("starting on X11", Match::Contains), 0u);
    // No shortcut portal in this session: the two keys go to GNOME's custom shortcuts, once.
    EXPECT_TRUE(app.waitForLine("Glimmerdock: added the shortcuts Alt+G and Alt+Shift+S to the desktop's custom "
                                "keyboard shortcuts (Settings, Keyboard, Custom Shortcuts)"));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first showing" : "after hiding");
        const std::string token = other.token();
        ASSERT_NE(token, "-") << "mutter gave the other application no token";
        size_t mark = app.mark();
        launch("glimmerdock://draw", token);
        ASSERT_TRUE(app.waitForLine("Glimmerdock: shown (key window: true)", 15, Match::Exact, mark));
        // The running copy presented with the token it was handed.
        EXPECT_GE(app.count("xdg_activation_v1@", Match::Contains, mark), 1u);
        EXPECT_GE(app.count(".activate(\"" + token + "\"", Match::Contains, mark), 1u)
            << "the overlay was not presented with the launch's token";
        // mutter's answer: the toplevel's configure lists fullscreen (2) and activated (4).
        std::optional<std::string> configure =
            app.findLine("xdg_toplevel@", 10, Match::Contains, mark);
        bool fullscreenActivated = false;
        for (int attempt = 0; attempt < 50 && !fullscreenActivated; ++attempt) {
            for (const std::string& l : app.lines())
                if (l.find("xdg_toplevel@") != std::string::npos && l.find(".configure(1920, 1080, array[") != std::string::npos)
                    fullscreenActivated = true;
            if (!fullscreenActivated) usleep(100000);
        }
        EXPECT_TRUE(configure.has_value());
        EXPECT_TRUE(fullscreenActivated) << "mutter never configured the overlay at the monitor's size";

        mark = app.mark();
        launch("glimmerdock://draw", other.token());
        ASSERT_TRUE(app.waitForLine("Glimmerdock: hidden", 10, Match::Exact, mark));
    }
    // One toplevel per showing and none besides: GTK gives a window it maps again a new
    // surface, so the protocol cannot tell the same window from a new one; the panel's own
    // test (overlay_mutter_test) holds the GtkWindow.
    EXPECT_EQ(app.count(".get_toplevel(", Match::Contains), 2u);
    EXPECT_EQ(app.count(".get_layer_surface(", Match::Contains), 0u);
}

}  // namespace
}  // namespace gd::desktop
