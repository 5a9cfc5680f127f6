// glimmerdock:// URLs given to the real program as launch arguments, as the desktop hands them
// over (`glimmerdock %u`): a later launch passes its URL to the running copy and exits, a
// launch with none running starts the program and carries the command out once the page is
// up. What counts is what a user sees: the file on screen, the note dialog's fields as saved
// back, the files and the index in the library folder, and the log.

#include "desktop/DesktopHarness.h"

#include "platform/Image.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include <sys/stat.h>

namespace gd::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Percent-encodes everything but the unreserved characters and "/", as a launcher or a
// script building a URL from a path does.
std::string percentEncoded(const std::string& path)
{
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string fileURL(const std::string& command, const std::string& path)
{
    return "glimmerdock://" + command + "?file=" + percentEncoded(path);
}

// The picture of the library files: 40-pixel blocks in colours the test pattern under the
// overlay never has in the same place, so a screen shown through the panel cannot pass.
RGB fileColor(int x, int y)
{
    int bx = x / 40, by = y / 40;
    return RGB{uint8_t((bx * 37 + 11) % 256), uint8_t((by * 59 + 23) % 256), uint8_t(((bx + by) * 17 + 130) % 256)};
}

// The picture at `density` pixels per screen pixel: twice as large, say, for density 2.
void writeFilePicture(const std::string& path, int width = 1920, int height = 1080, int density = 1)
{
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            RGB c = fileColor(x / density, y / density);
            uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
        }
    fs::create_directories(fs::path(path).parent_path());
    Image image = images::fromPixels(width, height, PixelFormat::RGB8, rgb.data());
    Outcome written = images::writePNG(image, path);
    ASSERT_TRUE(written) << written.error();
}

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

json readIndex(const std::string& root)
{
    std::ifstream in(root + "/.glimmerdock.json");
    if (!in) return json::object();
    json j = json::parse(in, nullptr, false);
    return j.is_discarded() ? json::object() : j;
}

void writeIndex(const std::string& root, const json& items)
{
    fs::create_directories(root);
    std::ofstream(root + "/.glimmerdock.json") << json{{"version", 1}, {"items", items}}.dump(2);
}

// The pixels of screen row `y` that differ from `expected`, outside the note dialog (centred,
// below the top fifth) and its shadow.
int differingPixels(const XDisplay& x, int y, RGB (*expected)(int, int))
{
    auto row = x.rootPixels(0, y, 1920, 1);
    int n = 0;
    bool besideDialog = y >= 180 && y < 720;
    for (int i = 0; i < int(row.size()); ++i) {
        if (besideDialog && i >= 690 && i < 1230) continue;
        n += !(row[size_t(i)] == expected(i, y));
    }
    return n;
}

int differingFromFile(const XDisplay& x, int y) { return differingPixels(x, y, fileColor); }
int differingFromPattern(const XDisplay& x, int y) { return differingPixels(x, y, TestPattern::colorAt); }

const int kRows[] = {0, 120, 300, 500, 760, 1000, 1079};

class UrlCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { XSetErrorHandler(desktop::tolerateVanishedWindows); }

    void SetUp() override
    {
        ASSERT_TRUE(x) << "no display: run through tests/desktop/session";
        run({"xdotool", "mousemove", "700", "500"});
        focusRoot();
    }

    // A later launch with `arguments`: it must hand them over and exit at once.
    void launch(const std::vector<std::string>& arguments, double timeout = 5)
    {
        Program::Options o;
        o.arguments = arguments;
        o.maxLifetime = timeout + 5;
        Program later(home, o);
        auto status = later.waitForExit(timeout);
        ASSERT_TRUE(status) << "the launch with " << describe(arguments) << " did not exit within " << timeout
                            << " s; it printed:\n" << later.transcript();
        EXPECT_EQ(*status, 0) << later.transcript();
    }

    std::optional<WindowInfo> waitForMappedWindow(pid_t pid, double timeout = 10)
    {
        std::optional<WindowInfo> w;
        XDisplay::waitUntil([&] { return (w = x.mappedWindowOf(pid)).has_value(); }, timeout);
        return w;
    }

    XDisplay x;
    Home home;
    const std::string library = home.defaultLibrary();  // "Glimmer Dock": a space in every path
};

TEST_F(UrlCommands, Edit_ShowsTheFileWithItsNoteAndMovesItToTheTypedFolder)
{
    const std::string name = "Screenshot 2026-03-05 at 14.07.09.png";
    const std::string file = library + "/Inbox/" + name;
    writeFilePicture(file);
    const std::string bytes = readBytes(file);
    const json item = {{"kind", "screenshot"}, {"note", "Whiteboard, Monday"}, {"tags", {"alpha", "Beta two"}},
                       {"createdAt", 1709647629000.0}, {"width", 1920}, {"height", 1080}, {"text", "HELLO\nWORLD"}};
    writeIndex(library, {{"Inbox/" + name, item}, {"Other.png", {{"note", "untouched"}}}});

    TestPattern pattern;  // what the screen shows, so that a panel showing it cannot pass
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    launch({fileURL("edit", file)});

    auto w = waitForMappedWindow(app.pid());
    ASSERT_TRUE(w) << "nothing came on screen for the edit; the program printed:\n" << app.transcript();
    EXPECT_EQ(w->width, 1920);
    EXPECT_EQ(w->height, 1080);
    for (int y : kRows) {
        SCOPED_TRACE("row " + std::to_string(y));
        EXPECT_TRUE(XDisplay::waitUntil([&] { return differingFromFile(x, y) == 0; }, 3))
            << differingFromFile(x, y) << " pixels differ from the file";
    }

    // The dialog has the keyboard with the focus in the note: Tab to the folder, replace it.
    size_t from = app.mark();
    xdotool({"key", "Tab"});
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "5", "Glimmer Moved"});
    xdotool({"key", "ctrl+Return"});
    const std::string newKey = "Glimmer Moved/" + name;
    ASSERT_TRUE(app.waitForLine("Glimmerdock: edited " + newKey, 5, Match::Exact, from));
    EXPECT_TRUE(app.waitForLine(kHiddenLine, 3, Match::Exact, from));

    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(fs::exists(library + "/" + newKey));
    EXPECT_TRUE(readBytes(library + "/" + newKey) == bytes) << "the pixels of an edited file are never written again";
    json items = readIndex(library)["items"];
    EXPECT_FALSE(items.contains("Inbox/" + name));
    ASSERT_TRUE(items.contains(newKey)) << items.dump(2);
    // The note and tags came back as they were prefilled; everything else travelled along.
    EXPECT_EQ(items[newKey], item) << items.dump(2);
    EXPECT_EQ(items["Other.png"], (json{{"note", "untouched"}}));
}

// A picture taken on a denser screen is shown whole, at its pixel density, not cut to the
// top-left part that one pixel per screen pixel would show.
TEST_F(UrlCommands, Edit_FileTwiceTheScreenSize_FillsTheScreenExactly)
{
    const std::string file = library + "/From the laptop.png";
    writeFilePicture(file, 3840, 2160, 2);
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    launch({fileURL("edit", file)});
    auto w = waitForMappedWindow(app.pid());
    ASSERT_TRUE(w) << app.transcript();
    EXPECT_EQ(w->width, 1920);
    for (int y : kRows) {
        SCOPED_TRACE("row " + std::to_string(y));
        EXPECT_TRUE(XDisplay::waitUntil([&] { return differingFromFile(x, y) == 0; }, 3))
            << differingFromFile(x, y) << " pixels differ from the file at half its size";
    }
}

// Over a drawing, the edit hides the overlay first and opens the file once the page has closed.
// The name holds what a URL and an image loader could misread: brackets, "%", "&", "#", "+".
TEST_F(UrlCommands, Edit_WhileDrawing_OpensAFileWithoutAnItemAndKeepsItsFolder)
{
    const std::string name = "Copied by hand [50% & #2+].png";
    const std::string file = library + "/Work/" + name;
    writeFilePicture(file);
    Program app(home);
    // Once the version line is out the copy holds its name on the bus; the page may still be
    // loading, and what needs it waits.
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    launch({"glimmerdock://draw"});
    ASSERT_TRUE(app.waitForLine(kShownLine, 15));

    size_t from = app.mark();
    launch({fileURL("edit", file)});
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 3, Match::Exact, from));
    ASSERT_TRUE(XDisplay::waitUntil([&] { return differingFromFile(x, 1000) == 0; }, 5))
        << "the file never came on screen; the program printed:\n" << app.transcript(from);
    ASSERT_TRUE(waitForMappedWindow(app.pid(), 1));
    from = app.mark();
    xdotool({"type", "--delay", "5", "typed note"});
    xdotool({"key", "ctrl+Return"});
    // The folder field held "Work": saving it unchanged keeps the file where it is.
    ASSERT_TRUE(app.waitForLine("Glimmerdock: edited Work/" + name, 5, Match::Exact, from));
    EXPECT_TRUE(fs::exists(file));
    json item = readIndex(library)["items"]["Work/" + name];
    EXPECT_EQ(item["note"], "typed note") << item.dump();
    EXPECT_EQ(item["tags"], json::array()) << item.dump();
    EXPECT_TRUE(item["createdAt"].is_number()) << "an item made by an edit takes the file's creation date: " << item.dump();
    EXPECT_FALSE(item.contains("kind")) << item.dump();
}

// "edit" opens only files inside the library, whatever the path's text says; a file that
// cannot be decoded shows nothing. Neither stops the next edit.
TEST_F(UrlCommands, Edit_RefusedFiles_ShowNothingAndTheNextEditWorks)
{
    fs::create_directories(library);
    const std::string outside = home.path() + "/Desktop/elsewhere.png";
    writeFilePicture(outside, 64, 64);
    writeFilePicture(library + "/.hidden.png", 64, 64);
    writeFilePicture(library + "/A/B/too deep.png", 64, 64);
    fs::create_symlink(outside, library + "/Link to elsewhere.png");
    std::ofstream(library + "/Damaged.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "not an image";
    const struct {
        std::string path;
        bool logged;  // "isn't in the library"; otherwise nothing at all
    } cases[] = {
        {outside, true},
        {library + "/../Desktop/../Desktop/elsewhere.png", true},  // inside by its text only
        {library + "/Link to elsewhere.png", true},
        {library + "/.hidden.png", true},
        {library + "/A/B/too deep.png", true},
        {library + "/missing.png", true},
        {library + "/Damaged.png", false},
    };
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        size_t from = app.mark();
        launch({fileURL("edit", c.path)});
        if (c.logged) {
            EXPECT_TRUE(app.waitForLine("Glimmerdock: " + c.path + " isn't in the library", 10, Match::Exact, from));
        } else {
            waitQuiet(app, 0.5);
        }
        EXPECT_FALSE(x.mappedWindowOf(app.pid())) << "a refused edit brought the overlay up";
    }
    EXPECT_EQ(app.count("Glimmerdock: shown", Match::Prefix), 0u) << app.transcript();
    EXPECT_FALSE(fs::exists(library + "/.glimmerdock.json")) << "a refused edit wrote the index";

    const std::string good = library + "/Good.png";
    writeFilePicture(good);
    launch({fileURL("edit", good)});
    EXPECT_TRUE(XDisplay::waitUntil([&] { return differingFromFile(x, 1000) == 0; }, 5))
        << "after the refusals an edit no longer shows its file; the program printed:\n" << app.transcript();
}

// A FIFO named like a picture once held the loading worker in open() for good, with the busy
// flag set: every later screenshot was ignored until a restart.
TEST_F(UrlCommands, Edit_FIFONamedLikeAPicture_LaterScreenshotsStillWork)
{
    fs::create_directories(library);
    const std::string fifo = library + "/fifo.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    launch({fileURL("edit", fifo)});
    waitQuiet(app, 0.5);
    EXPECT_FALSE(x.mappedWindowOf(app.pid())) << "the FIFO brought the overlay up";

    std::optional<WindowInfo> w;
    auto start = Clock::now();
    while (!w && secondsSince(start) < 20 && !app.hasExited()) {
        xdotool({"key", "alt+shift+s"});
        w = waitForMappedWindow(app.pid(), 1.5);
    }
    EXPECT_TRUE(w) << "after the FIFO, Alt-Shift-S took no screenshot; the program printed:\n" << app.transcript();
    EXPECT_FALSE(app.hasExited());
}

TEST_F(UrlCommands, Forget_RemovesTheItemOfADeletedFileOnly)
{
    const std::string kept = library + "/Kept.png";
    const std::string gone = library + "/Trip/Deleted by hand.png";
    writeFilePicture(kept, 64, 64);
    writeFilePicture(gone, 64, 64);
    const json items = {{"Kept.png", {{"note", "still here"}}},
                        {"Trip/Deleted by hand.png", {{"note", "gone"}, {"kind", "drawing"}}},
                        {"Trip/Never existed.png", {{"note", "stale"}}}};
    writeIndex(library, items);
    fs::remove(gone);

    // An existing file is never forgotten. The first request starts the program; the second
    // reaches it running; the library's queue runs the two in that order.
    Program app(home, {fileURL("forget", kept)});
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    launch({fileURL("forget", gone)});
    ASSERT_TRUE(XDisplay::waitUntil([&] { return !readIndex(library)["items"].contains("Trip/Deleted by hand.png"); }, 5))
        << readIndex(library).dump(2) << app.transcript();
    json expected = items;
    expected.erase("Trip/Deleted by hand.png");
    EXPECT_EQ(readIndex(library)["items"], expected);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(x.mappedWindowOf(app.pid()));
}

TEST_F(UrlCommands, LaterPlainLaunch_TogglesTheOverlay)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    // Launches while the page loads are queued; give the start-up its time on the first one.
    size_t from = app.mark();
    launch({});
    ASSERT_TRUE(app.waitForLine(kShownLine, 15, Match::Exact, from));
    auto w = waitForMappedWindow(app.pid(), 3);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->width, 1920);
    EXPECT_EQ(x.focus(), w->id) << "the reopened overlay should hold the keyboard";

    from = app.mark();
    launch({});
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 3, Match::Exact, from));
    EXPECT_TRUE(XDisplay::waitUntil([&] { return !x.mappedWindowOf(app.pid()); }, 3));
    EXPECT_EQ(app.count("Glimmerdock: shown", Match::Prefix, from), 0u) << app.transcript(from);
}

TEST_F(UrlCommands, CaptureWithNoneRunning_StartsAndOpensTheNoteForTheScreen)
{
    std::optional<TestPattern> pattern(std::in_place);
    Program app(home, {"glimmerdock://capture"});
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    auto w = waitForMappedWindow(app.pid(), 20);
    ASSERT_TRUE(w) << "the capture never came up; the program printed:\n" << app.transcript();
    ASSERT_TRUE(XDisplay::waitUntil([&] { return differingFromPattern(x, 1000) == 0; }, 3));
    // Frozen: the screen as it was, after what it showed has gone. The compositor paints in
    // the order of events, so once a probe mapped after the removal is on screen (over the
    // dialog, where the frozen screen does not show), the removal has been painted too.
    pattern.reset();
    { TestPattern probe(900, 320, 16, 16); }
    for (int y : kRows) {
        SCOPED_TRACE("row " + std::to_string(y));
        EXPECT_TRUE(XDisplay::waitUntil([&] { return differingFromPattern(x, y) == 0; }, 2))
            << differingFromPattern(x, y) << " pixels differ from the screen at the launch";
    }

    size_t from = app.mark();
    xdotool({"type", "--delay", "5", "from a link"});
    xdotool({"key", "ctrl+Return"});
    auto saved = app.findLine("Glimmerdock: saved Screenshot ", 5, Match::Prefix, from);
    ASSERT_TRUE(saved) << app.transcript(from);
    const std::string key = saved->substr(std::string("Glimmerdock: saved ").size());
    EXPECT_TRUE(fs::exists(library + "/" + key));
    json item = readIndex(library)["items"][key];
    EXPECT_EQ(item["note"], "from a link") << item.dump();
    EXPECT_EQ(item["kind"], "screenshot") << item.dump();
    EXPECT_EQ(item["width"], 1920);
}

// Every launch hands its URL over and ends; none is lost or reordered, and the program
// still answers afterwards.
TEST_F(UrlCommands, FloodOfLaunches_EachExitsAndTheProgramKeepsAnswering)
{
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    size_t from = app.mark();
    const int launches = 100;
    for (int i = 0; i < launches; ++i) {
        SCOPED_TRACE("launch " + std::to_string(i));
        launch({i % 2 ? "glimmerdock://flood?n=" + std::to_string(i) : "glimmerdock://draw"});
        if (HasFatalFailure() || app.hasExited()) break;
    }
    ASSERT_FALSE(app.hasExited()) << app.transcript(from);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: unknown URL glimmerdock://flood?n=" + std::to_string(launches - 1), 5,
                                Match::Exact, from));
    std::vector<std::string> unknown, expected;
    auto lines = app.lines();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind("Glimmerdock: unknown URL ", 0) == 0) unknown.push_back(lines[i]);
    for (int i = 1; i < launches; i += 2) expected.push_back("Glimmerdock: unknown URL glimmerdock://flood?n=" + std::to_string(i));
    EXPECT_EQ(unknown, expected);

    // Fifty toggles leave the overlay hidden; one more brings it up.
    waitQuiet(app, 0.8, 10);
    EXPECT_TRUE(XDisplay::waitUntil([&] { return !x.mappedWindowOf(app.pid()); }, 3));
    from = app.mark();
    launch({"glimmerdock://draw"});
    EXPECT_TRUE(app.waitForLine(kShownLine, 5, Match::Exact, from));
    EXPECT_TRUE(waitForMappedWindow(app.pid(), 3));
}

// ---- the desktop's own way in: scripts/install, a .desktop file, xdg-open -----------------

std::string sourceDir() { return GD_SOURCE_DIR; }

// The processes whose executable is `exe`.
std::vector<pid_t> processesRunning(const std::string& exe)
{
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        pid_t p = std::atoi(e.path().filename().c_str());
        if (p <= 0) continue;
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec) == exe) out.push_back(p);
    }
    return out;
}

TEST_F(UrlCommands, InstalledCopy_XdgOpenStartsItAndHandsItLaterUrls)
{
    ASSERT_TRUE(fs::exists(sourceDir() + "/scripts/install")) << "no scripts/install under \"" << sourceDir() << "\"";
    const std::string systemPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    const std::string exe = home.path() + "/.local/opt/Glimmerdock.app/bin/glimmerdock";
    const std::string program = home.path() + "/.local/opt/Glimmerdock.app/libexec/glimmerdock";
    const struct {
        const char* session;
        std::string path;
    } sessions[] = {
        {"~/.local/bin on the PATH", home.path() + "/.local/bin:" + systemPath},
        // Debian's ~/.profile adds it only at the next login once the folder exists.
        {"~/.local/bin not on the PATH", systemPath},
    };
    for (const auto& session : sessions) {
        SCOPED_TRACE(session.session);
        // A session without a known desktop: xdg-open falls back to the .desktop file it finds
        // through xdg-mime, as on a bare window manager.
        const std::vector<std::string> env = {"env", "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.configHome(),
                                              "XDG_DATA_HOME=" + home.dataHome(), "PATH=" + session.path,
                                              "XDG_CURRENT_DESKTOP=X-Generic"};
        auto inHome = [&](std::vector<std::string> argv, double timeout = 30) {
            argv.insert(argv.begin(), env.begin(), env.end());
            return run(argv, timeout);
        };

        auto installed = inHome({sourceDir() + "/scripts/install", bundlePath()});
        ASSERT_TRUE(installed.ok()) << installed.out << installed.err;
        EXPECT_EQ(fs::read_symlink(home.path() + "/.local/bin/glimmerdock"), exe);
        EXPECT_EQ(inHome({"xdg-mime", "query", "default", "x-scheme-handler/glimmerdock"}).out, "glimmerdock.desktop\n");
        // KWin lends its screenshot service to the executable a desktop file names: the program's.
        const std::string programEntry = readBytes(home.dataHome() + "/applications/org.glimmerdock.Glimmerdock.desktop");
        EXPECT_NE(programEntry.find("\nExec=" + program + "\n"), std::string::npos) << programEntry;
        EXPECT_EQ(programEntry.find("MimeType="), std::string::npos) << "a second handler of glimmerdock: URLs";

        Program::Options o;
        o.executable = "xdg-open";
        o.arguments = {"glimmerdock://draw"};
        o.environment = {{"PATH", session.path}, {"XDG_CURRENT_DESKTOP", "X-Generic"}};
        o.maxLifetime = 60;
        {
            Program opener(home, o);  // xdg-open waits for the program it started: its log is here
            ASSERT_TRUE(opener.waitForLine(kShownLine, 20))
                << "xdg-open did not bring the installed copy up; the .desktop file says:\n"
                << readBytes(home.dataHome() + "/applications/glimmerdock.desktop");
            // A running copy's image is libexec/glimmerdock: bin/glimmerdock is the launcher.
            std::vector<pid_t> running = processesRunning(program);
            ASSERT_EQ(running.size(), 1u) << "the installed copy is not what runs";
            EXPECT_TRUE(waitForMappedWindow(running[0], 3));

            // A later link goes to the running copy; its own xdg-open returns at once.
            size_t from = opener.mark();
            Program::Options later = o;
            later.maxLifetime = 15;
            Program second(home, later);
            auto status = second.waitForExit(10);
            ASSERT_TRUE(status) << "a later xdg-open kept running:\n" << second.transcript();
            EXPECT_EQ(*status, 0) << second.transcript();
            EXPECT_TRUE(opener.waitForLine(kHiddenLine, 5, Match::Exact, from));
            opener.stop();  // the program is in the opener's process group and goes with it
        }
        EXPECT_TRUE(XDisplay::waitUntil([&] { return processesRunning(program).empty(); }, 3));

        auto removed = inHome({sourceDir() + "/scripts/uninstall"});
        ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
        EXPECT_FALSE(fs::exists(home.path() + "/.local/opt/Glimmerdock.app"));
        EXPECT_FALSE(fs::is_symlink(home.path() + "/.local/bin/glimmerdock"));
        EXPECT_FALSE(fs::exists(home.dataHome() + "/applications/glimmerdock.desktop"));
        EXPECT_FALSE(fs::exists(home.dataHome() + "/applications/org.glimmerdock.Glimmerdock.desktop"));
        EXPECT_EQ(inHome({"xdg-mime", "query", "default", "x-scheme-handler/glimmerdock"}).out, "");
    }
}

}  // namespace
}  // namespace gd::desktop
