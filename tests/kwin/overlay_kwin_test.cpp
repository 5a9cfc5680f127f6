// The real program on a headless KWin (KDE Plasma's compositor), natively on Wayland: it starts
// on the layer-shell backend; Alt-G and Alt-Shift-S are KDE global shortcuts the user may
// rebind; a launch with the draw URL shows the overlay over the whole output with the keyboard
// and a frozen picture; installed with scripts/install as a user would, the screenshot comes
// through KWin's own screenshot service, which KWin grants through the installed desktop file,
// and what is saved is the output's pixels. Without that desktop file KWin refuses, and the
// program says so and turns to the portal.
//
// The screen is read with the tests' own reader of KWin's screenshot service (KWin offers no
// screencopy protocol, so grim cannot), keys and clicks come from KWin's fake input. Both are
// KWin's restricted interfaces: the tests write the desktop files that grant them.
// Run with: tests/desktop/session-kwin ctest --test-dir build -L kwin

#include "desktop/DesktopHarness.h"
#include "platform/Image.h"
#include "wayland/InputDevice.h"
#include "wayland/OutputShot.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace gd::desktop {
namespace {

constexpr const char* kOutput = "Virtual-0";  // the output kwin_wayland --virtual makes

std::string scratch(const std::string& name)
{
    return std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/" + name;
}

std::optional<Shot> tryShot()
{
    const std::string path = scratch("gd-kwin-shot.ppm");
    if (!run({GD_KWIN_SCREENSHOT, kOutput, path}, 20).ok()) return std::nullopt;
    return readPPM(path);
}

Shot kwinShot()
{
    std::optional<Shot> shot = tryShot();
    if (!shot) {
        CommandResult r = run({GD_KWIN_SCREENSHOT, kOutput, scratch("gd-kwin-shot.ppm")}, 20);
        ADD_FAILURE() << "could not read the output: " << r.err;
        return Shot{};
    }
    return *shot;
}

// The output's picture once at least `minimum` pixels of the rectangle differ from `before`,
// or the last one.
Shot waitForChange(const Shot& before, int x, int y, int w, int h, int minimum)
{
    Shot shot;
    for (int attempt = 0; attempt < 100; ++attempt) {
        shot = kwinShot();
        if (shot.width != before.width || shot.differences(before, x, y, w, h) >= minimum) break;
        usleep(100000);
    }
    return shot;
}

// The output's picture once two in a row are the same: the page animates its showing in.
Shot settled()
{
    Shot last = kwinShot();
    for (int attempt = 0; attempt < 30; ++attempt) {
        usleep(100000);
        Shot next = kwinShot();
        if (next.width == last.width && next.differences(last, 0, 0, last.width, last.height) == 0) return next;
        last = std::move(next);
    }
    return last;
}

// KWin's applications folder: the session's, not the test home's the program gets.
std::string kwinApplications()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    return std::string(data ? data : "") + "/applications";
}

void writeDesktopFile(const std::string& name, const std::string& executable, const std::string& grant)
{
    std::ofstream(kwinApplications() + "/" + name) << "[Desktop Entry]\nType=Application\nName=" << name
                                                  << "\nExec=" << executable << "\nNoDisplay=true\n"
                                                  << grant << "\n";
}

// A fullscreen window with detail in it, for as long as this object lives.
class PatternWindow {
public:
    explicit PatternWindow(const std::string& picture)
    {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        pid_ = detail::spawn({GD_PATTERN_WINDOW, picture}, nullptr, -1, -1, in[0]);
        close(in[0]);
        stdin_ = in[1];
    }
    ~PatternWindow() { end(); }
    void end()
    {
        if (stdin_ >= 0) ::close(stdin_);  // end of input: the window goes
        stdin_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

std::string makePattern(const std::string& path)
{
    EXPECT_TRUE(run({"convert", "-size", "1920x1080", "gradient:#ff2000-#0040ff", "(", "-size", "1920x1080",
                     "pattern:checkerboard", ")", "-compose", "multiply", "-composite", path})
                    .ok());
    return path;
}

class KWinOverlay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!std::getenv("WAYLAND_DISPLAY") || std::string(std::getenv("XDG_CURRENT_DESKTOP") ?: "") != "KDE") return;
        // The tests' own reader and input, granted as any KDE program is: by its desktop file.
        writeDesktopFile("gd-test-reader.desktop", GD_KWIN_SCREENSHOT,
                         "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2");
        writeDesktopFile("gd-test-input.desktop", GD_KWIN_FAKE_INPUT, "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input");
        // KWin reads a new desktop file at its next look at the folder, a moment later.
        for (int attempt = 0; attempt < 50 && !tryShot(); ++attempt) usleep(200000);
    }

    void SetUp() override
    {
        if (!std::getenv("WAYLAND_DISPLAY") || std::string(std::getenv("XDG_CURRENT_DESKTOP") ?: "") != "KDE")
            GTEST_SKIP() << "needs a KWin session: tests/desktop/session-kwin ctest --test-dir build -L kwin";
        ASSERT_TRUE(tryShot()) << "KWin does not let the tests read the screen";
    }

    // scripts/install into the session's home, as a user installs: the bundle under
    // ~/.local/opt and the desktop files KWin reads; scripts/uninstall at the end.
    struct Installed {
        explicit Installed(KWinOverlay&)
        {
            CommandResult r = run({"bash", "-c", "cd '" GD_SOURCE_DIR "' && scripts/install '" GD_BUNDLE_PATH "'"}, 60);
            EXPECT_TRUE(r.ok()) << r.out << r.err;
            // KWin reads the new desktop file at its next look at the folder, a moment later.
            sleep(2);
            tryShot();
        }
        ~Installed() { run({"bash", "-c", "cd '" GD_SOURCE_DIR "' && scripts/uninstall"}, 60); }
        const std::string executable = std::string(std::getenv("HOME")) + "/.local/opt/Glimmerdock.app/bin/glimmerdock";
    };

    void launch(const std::string& executable, const std::string& url)
    {
        auto start = Clock::now();
        CommandResult r = run({executable, url}, 10);
        EXPECT_TRUE(r.ok()) << url << ": " << r.status << " " << r.err;
        EXPECT_LT(secondsSince(start), 5) << "the launch waited for something";
    }

    Home home;
};

TEST_F(KWinOverlay, Start_NativelyOnTheLayerShellBackend)
{
    // The Wayland client library prints every request: the overlay must be a layer surface.
    Program app(home, Program::Options{.environment = {{"DISPLAY", ""}, {"WAYLAND_DEBUG", "client"}}});
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    size_t mark = app.mark();
    launch(bundlePath() + "/bin/glimmerdock", "glimmerdock://draw");
    ASSERT_TRUE(app.waitForLine("Glimmerdock: shown (key window: true)", 15, Match::Exact, mark));
    EXPECT_GE(app.count(".get_layer_surface(", Match::Contains), 1u) << "no layer surface was made";
    EXPECT_EQ(app.count(".get_toplevel(", Match::Contains), 0u) << "a toplevel was made on a layer-shell compositor";
    EXPECT_EQ(app.count("starting on X11", Match::Contains), 0u);
    // KDE's own shortcut service took both keys.
    EXPECT_EQ(app.count("Glimmerdock: could not register", Match::Prefix), 0u) << app.transcript();
}

std::string kglobalaccel(const std::string& path, const std::string& method, const std::vector<std::string>& args = {})
{
    std::vector<std::string> argv = {"gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel", "--object-path",
                                     path, "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = run(argv, 10);
    EXPECT_TRUE(r.ok()) << describe(argv) << ": " << r.err;
    return r.out;
}

// Alt-G is one of KDE's global shortcuts, listed in its settings under Glimmerdock; pressed,
// it shows the overlay and hides it again. Rebound by the user (as KDE's Shortcuts settings
// do it), the new key works and Alt-G no longer does, also after a restart. scripts/uninstall
// takes both out of KDE's settings.
TEST_F(KWinOverlay, AltG_AKDEShortcutTheUserMayRebind)
{
    Device input(GD_KWIN_FAKE_INPUT);
    auto installed = std::make_unique<Installed>(*this);
    {
        Program app(home, Program::Options{.executable = installed->executable});
        ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
        waitQuiet(app, 1.0);
        EXPECT_EQ(app.count("Glimmerdock: could not register", Match::Prefix), 0u) << app.transcript();
        EXPECT_NE(kglobalaccel("/kglobalaccel", "org.kde.KGlobalAccel.allMainComponents").find("'Glimmerdock'"),
                  std::string::npos);
        const std::string names = kglobalaccel("/component/glimmerdock", "org.kde.kglobalaccel.Component.shortcutNames");
        EXPECT_NE(names.find("'draw'"), std::string::npos) << names;
        EXPECT_NE(names.find("'capture'"), std::string::npos) << names;

        size_t mark = app.mark();
        EXPECT_EQ(input.send("key Alt_L+g"), "ok");
        ASSERT_TRUE(app.waitForLine("Glimmerdock: shown (key window: true)", 15, Match::Exact, mark));
        mark = app.mark();
        EXPECT_EQ(input.send("key Alt_L+g"), "ok");
        ASSERT_TRUE(app.waitForLine("Glimmerdock: hidden", 10, Match::Exact, mark));
    }

    // The user gives the overlay Ctrl+Alt+D instead (Qt's Ctrl 0x04000000, Alt 0x08000000, 'D').
    kglobalaccel("/kglobalaccel", "org.kde.KGlobalAccel.setForeignShortcut",
                 {"['glimmerdock','draw','Glimmerdock','Show or hide the drawing overlay']",
                  "[" + std::to_string(0x04000000 | 0x08000000 | 'D') + "]"});
    Program app(home, Program::Options{.executable = installed->executable});
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    waitQuiet(app, 1.0);
    size_t mark = app.mark();
    EXPECT_EQ(input.send("key Alt_L+g"), "ok");
    EXPECT_FALSE(app.findLine("Glimmerdock: shown", 2, Match::Prefix, mark)) << "the old key still shows the overlay";
    mark = app.mark();
    EXPECT_EQ(input.send("key Control_L+Alt_L+d"), "ok");
    EXPECT_TRUE(app.waitForLine("Glimmerdock: shown (key window: true)", 15, Match::Exact, mark))
        << "the user's own key does not show the overlay";
    app.stop();

    installed.reset();
    const std::string names = kglobalaccel("/component/glimmerdock", "org.kde.kglobalaccel.Component.shortcutNames");
    EXPECT_EQ(names.find("'draw'"), std::string::npos) << "uninstalled, still in KDE's shortcuts: " << names;
    EXPECT_EQ(names.find("'capture'"), std::string::npos) << "uninstalled, still in KDE's shortcuts: " << names;
}

// The overlay covers the output whole, holds the keyboard (Escape reaches it), and shows the
// output as it was when it came up while the desktop beneath changes.
TEST_F(KWinOverlay, DrawURL_FrozenPictureWithTheKeyboard)
{
    auto pattern = std::make_unique<PatternWindow>(makePattern(home.path() + "/pattern.png"));
    const Shot desktop = waitForChange(kwinShot(), 0, 0, 1920, 1080, 100000);
    Installed installed(*this);
    Device input(GD_KWIN_FAKE_INPUT);
    Program app(home, Program::Options{.executable = installed.executable});
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    ASSERT_GT(desktop.width, 0);

    size_t mark = app.mark();
    launch(installed.executable, "glimmerdock://draw");
    ASSERT_TRUE(app.waitForLine("Glimmerdock: shown (key window: true)", 15, Match::Exact, mark));
    const Shot shown = waitForChange(desktop, desktop.width / 2 - 200, 0, 400, 60, 1000);
    EXPECT_GT(shown.differences(desktop, desktop.width / 2 - 200, 0, 400, 60), 1000) << "no toolbar on the output";

    // The window beneath goes; below the toolbar the overlay still shows it.
    pattern->end();
    usleep(500000);
    const Shot frozen = settled();
    EXPECT_LT(frozen.differences(desktop, 0, 200, desktop.width, desktop.height - 200), desktop.width)
        << "the live desktop shows through where the frozen picture belongs";
    ::system(("convert '" + scratch("gd-kwin-shot.ppm") + "' " + scratch("gd-kwin-overlay.png")).c_str());

    mark = app.mark();
    EXPECT_EQ(input.send("key Escape"), "ok");
    ASSERT_TRUE(app.waitForLine("Glimmerdock: hidden", 10, Match::Exact, mark)) << "Escape did not reach the overlay";
    const Shot after = waitForChange(frozen, 0, 200, desktop.width, desktop.height - 200, 100000);
    EXPECT_GT(after.differences(desktop, 0, 200, desktop.width, desktop.height - 200), desktop.width * 100)
        << "the frozen picture stayed on the output after hiding";
}

// Installed, the program gets KWin's screenshot service: Alt-Shift-S brings the screenshot's
// note dialog up, Ctrl-Enter saves it, and the library's PNG is the output's pixels exactly.
TEST_F(KWinOverlay, AltShiftS_InstalledThroughKWinEqualsTheOutput)
{
    PatternWindow pattern(makePattern(home.path() + "/pattern.png"));
    const Shot before = waitForChange(kwinShot(), 0, 0, 1920, 1080, 100000);
    Installed installed(*this);
    home.writeDefaults({{"libraryPath", home.path() + "/Lib"}});
    Device input(GD_KWIN_FAKE_INPUT);
    Program app(home, Program::Options{.executable = installed.executable});
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));

    waitQuiet(app, 1.0);  // the keys registered
    size_t mark = app.mark();
    EXPECT_EQ(input.send("key Alt_L+Shift_L+s"), "ok");
    // The dialog is up once the output shows something else.
    waitForChange(before, 0, 0, before.width, before.height, 2000);
    EXPECT_EQ(app.count("KWin refuses", Match::Contains, mark), 0u) << app.transcript(mark);
    EXPECT_EQ(input.send("type board"), "ok");
    mark = app.mark();
    EXPECT_EQ(input.send("key Control_L+Return"), "ok");
    std::optional<std::string> saved = app.findLine("Glimmerdock: saved ", 10, Match::Prefix, mark);
    ASSERT_TRUE(saved) << "nothing saved; the program printed:\n" << app.transcript();
    const std::string key = saved->substr(std::strlen("Glimmerdock: saved "));
    Image png = images::decodeFile(home.path() + "/Lib/" + key);
    ASSERT_TRUE(png) << key << " is not an image";
    ASSERT_EQ(png.width(), before.width);
    ASSERT_EQ(png.height(), before.height);
    EXPECT_EQ(before.differences(png), 0) << "the screenshot is not the output's pixels";
}

// Run from the build folder, no desktop file names the program: KWin refuses it, the program
// says so once and asks the portal instead, and keeps working.
TEST_F(KWinOverlay, CaptureURL_NotInstalledRefusedByKWinAndSaid)
{
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started", 20, Match::Prefix));
    size_t mark = app.mark();
    launch(bundlePath() + "/bin/glimmerdock", "glimmerdock://capture");
    EXPECT_TRUE(app.waitForLine("Glimmerdock: KWin refuses its screenshot service to this copy; using the desktop's "
                                "screenshot portal",
                                15, Match::Exact, mark));
    mark = app.mark();
    launch(bundlePath() + "/bin/glimmerdock", "glimmerdock://draw");
    EXPECT_TRUE(app.waitForLine("Glimmerdock: shown (key window: true)", 15, Match::Exact, mark));
    EXPECT_EQ(app.count("KWin refuses", Match::Contains), 1u);
}

}  // namespace
}  // namespace gd::desktop
