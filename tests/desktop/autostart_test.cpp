// The login item of the real program: with a fresh home, the first launch from an installed
// place writes the XDG autostart entry; a launch from removable media does not; a copy under
// the former name moves itself, relaunches, and its login item follows it.

#include "desktop/DesktopHarness.h"

#include <glib.h>

#include <filesystem>

namespace gd::desktop {
namespace {

namespace fs = std::filesystem;

std::string autostartEntry(const Home& home)
{
    return home.configHome() + "/autostart/org.glimmerdock.Glimmerdock.desktop";
}

// The command the desktop would run at login, as a launcher reads the entry.
std::vector<std::string> execArguments(const std::string& file)
{
    std::vector<std::string> out;
    GKeyFile* kf = g_key_file_new();
    if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
        gchar** argv = nullptr;
        if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr))
            for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
        g_strfreev(argv);
        g_free(exec);
    }
    g_key_file_free(kf);
    return out;
}

// A copy of the built bundle at `folder`/Glimmerdock.app.
std::string copyBundle(const std::string& folder)
{
    fs::create_directories(folder);
    const std::string target = folder + "/Glimmerdock.app";
    auto r = run({"cp", "-a", bundlePath(), target});
    EXPECT_TRUE(r.ok()) << "cp -a " << bundlePath() << " " << target << ": " << r.err;
    return target;
}

// Start-up has run to its end once the instance handles a URL that a second launch hands it.
void waitUntilStartedUp(const Home& home, const Program& app, const std::string& executable)
{
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 20, Match::Prefix));
    Program::Options o;
    o.executable = executable;
    o.arguments = {"glimmerdock://startup-probe"};
    o.maxLifetime = 20;
    Program second(home, o);
    EXPECT_TRUE(app.waitForLine("Glimmerdock: unknown URL glimmerdock://startup-probe", 20));
    second.waitForExit(10);
}

TEST(Autostart, FirstLaunchFromAnInstalledPlace_WritesTheEntry)
{
    Home home;
    const std::string bundle = copyBundle(home.path() + "/.local/opt");
    const std::string exe = bundle + "/bin/glimmerdock";
    ASSERT_FALSE(fs::exists(autostartEntry(home)));

    Program::Options o;
    o.executable = exe;
    Program app(home, o);
    waitUntilStartedUp(home, app, exe);

    ASSERT_TRUE(fs::exists(autostartEntry(home))) << app.transcript();
    EXPECT_EQ(execArguments(autostartEntry(home)), std::vector<std::string>{exe});
    std::ifstream defaultsFile(home.defaultsFile());
    std::string defaults((std::istreambuf_iterator<char>(defaultsFile)), {});
    EXPECT_NE(defaults.find("didFirstLaunch=true"), std::string::npos) << defaults;
    EXPECT_EQ(app.count("Glimmerdock: could not add login item", Match::Prefix), 0u);
}

TEST(Autostart, LaunchFromRemovableMedia_WritesNothing)
{
    Home home;
    std::string tmpl = "/media/gd-autostart-XXXXXX";
    fs::create_directories("/media");
    if (!mkdtemp(tmpl.data())) GTEST_SKIP() << "cannot make a folder under /media on this machine";
    const std::string media = tmpl;
    const std::string bundle = copyBundle(media + "/USB");
    const std::string exe = bundle + "/bin/glimmerdock";

    {
        Program::Options o;
        o.executable = exe;
        Program app(home, o);
        waitUntilStartedUp(home, app, exe);
        EXPECT_FALSE(fs::exists(autostartEntry(home))) << app.transcript();
        std::ifstream defaultsFile(home.defaultsFile());
        std::string defaults((std::istreambuf_iterator<char>(defaultsFile)), {});
        EXPECT_EQ(defaults.find("didFirstLaunch"), std::string::npos) << "the real first launch is still to come";
    }
    std::error_code ec;
    fs::remove_all(media, ec);
}

// Copies started by the program itself live in their own session and share its standard
// error: they are ended before the Program, whose reader would otherwise wait for them.
struct RelaunchedCopies {
    std::string exe;
    pid_t except;
    static std::vector<pid_t> running(const std::string& exe, pid_t except)
    {
        std::vector<pid_t> out;
        for (const auto& e : fs::directory_iterator("/proc")) {
            pid_t p = std::atoi(e.path().filename().c_str());
            std::error_code ec;
            if (p > 0 && p != except && fs::read_symlink(e.path() / "exe", ec) == exe && !ec) out.push_back(p);
        }
        return out;
    }
    ~RelaunchedCopies()
    {
        for (pid_t p : running(exe, except)) {
            kill(-p, SIGTERM);
            kill(p, SIGTERM);
            XDisplay::waitUntil([&] { return kill(p, 0) != 0; }, 3);
            kill(-p, SIGKILL);
            kill(p, SIGKILL);
        }
        EXPECT_TRUE(XDisplay::waitUntil([&] { return running(exe, except).empty(); }, 5));
    }
};

TEST(Autostart, FormerName_RenamesRelaunchesAndKeepsTheLoginItem)
{
    Home home;
    const std::string opt = home.path() + "/.local/opt";
    fs::create_directories(opt);
    const std::string old = opt + "/Markwright.app";
    const std::string renamed = opt + "/Glimmerdock.app";
    ASSERT_TRUE(run({"cp", "-a", bundlePath(), old}).ok());
    // What the former program left: its login item, its first launch done, its support folder.
    fs::create_directories(home.configHome() + "/autostart");
    std::ofstream(autostartEntry(home)) << "[Desktop Entry]\nType=Application\nName=Markwright\nExec=\"" << old
                                        << "/bin/glimmerdock\"\n";
    home.writeDefaults({{"didFirstLaunch", "true"}});
    fs::create_directories(home.dataHome() + "/Markwright");
    std::ofstream(home.dataHome() + "/Markwright/kept.txt") << "from the former name";

    Program::Options o;
    o.executable = old + "/bin/glimmerdock";
    o.maxLifetime = 60;
    Program app(home, o);
    // A running copy's image is libexec/glimmerdock: bin/glimmerdock is the launcher that becomes it.
    RelaunchedCopies relaunched{renamed + "/libexec/glimmerdock", app.pid()};

    ASSERT_TRUE(app.waitForLine("Glimmerdock: renamed " + old + " to " + renamed + ", relaunching", 20));
    EXPECT_EQ(app.waitForExit(20), std::optional<int>(0));
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 20, Match::Prefix));
    EXPECT_EQ(app.count("Glimmerdock: started version", Match::Prefix), 1u) << "the old copy stopped before its version line";
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::is_regular_file(renamed + "/bin/glimmerdock"));
    EXPECT_TRUE(fs::is_regular_file(home.supportFolder() + "/kept.txt"));
    EXPECT_FALSE(fs::exists(home.dataHome() + "/Markwright"));

    // The relaunched copy registers its own login item, at its new place.
    const std::vector<std::string> expected{renamed + "/bin/glimmerdock"};
    EXPECT_TRUE(XDisplay::waitUntil([&] { return execArguments(autostartEntry(home)) == expected; }, 10))
        << ::testing::PrintToString(execArguments(autostartEntry(home))) << "\n" << app.transcript();
    EXPECT_TRUE(XDisplay::waitUntil(
        [&] {
            std::ifstream in(home.defaultsFile());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            return text.find("reregisterLoginItem") == std::string::npos;
        },
        10))
        << "the relaunched copy consumed the key";
}

}  // namespace
}  // namespace gd::desktop
