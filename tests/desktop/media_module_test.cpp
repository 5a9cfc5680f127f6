// The real program with its image module (libexec/glimmerdock-media.so) gone or damaged, as a
// half-finished copy or a broken package leaves it: it says so in one line, and the overlay,
// the hot keys and a screenshot's attempt go on without crashing it.

#include "desktop/DesktopHarness.h"

namespace gd::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCannotLoad = "Glimmerdock: cannot load the image library ";

std::string copyBundleInto(const std::string& folder)
{
    fs::create_directories(folder);
    const std::string target = folder + "/Glimmerdock.app";
    auto r = run({"cp", "-a", bundlePath(), target});
    EXPECT_TRUE(r.ok()) << "cp -a " << bundlePath() << " " << target << ": " << r.err;
    return target;
}

TEST(MediaModule, MissingOrDamaged_SaysSoAndKeepsRunning)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& module)> damage;
    };
    const Case cases[] = {
        {"missing", [](const std::string& module) { fs::remove(module); }},
        {"not a shared object",
         [](const std::string& module) { std::ofstream(module, std::ios::trunc) << "half of a module"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        home.writeDefaults({{"libraryPath", home.path() + "/Lib"}});
        const std::string bundle = copyBundleInto(home.path() + "/opt");
        const std::string module = bundle + "/libexec/glimmerdock-media.so";
        ASSERT_TRUE(fs::exists(module));
        c.damage(module);

        Program::Options o;
        o.executable = bundle + "/bin/glimmerdock";
        Program app(home, o);
        ASSERT_TRUE(showOverlayOnceReady(app));
        ASSERT_TRUE(app.waitForLine(kCannotLoad + module + ": ", 10, Match::Prefix)) << app.transcript();

        // A screenshot needs the module: it fails, the overlay's keys still answer after it.
        size_t from = app.mark();
        xdotool({"key", "Escape"});
        ASSERT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from)) << app.transcript(from);
        xdotool({"key", "alt+shift+s"});
        waitQuiet(app, 1.0, 10);
        from = app.mark();
        xdotool({"key", "Escape"});
        waitQuiet(app);
        ASSERT_FALSE(app.hasExited()) << app.transcript();
        from = app.mark();
        xdotool({"key", "alt+g"});
        EXPECT_TRUE(app.waitForLine(kShownLine, 10, Match::Exact, from)) << app.transcript(from);
        EXPECT_FALSE(app.hasExited()) << app.transcript();
        EXPECT_EQ(app.count(kCannotLoad, Match::Prefix), 1u) << app.transcript();
    }
}

}  // namespace
}  // namespace gd::desktop
