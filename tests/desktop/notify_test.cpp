// The notices of the real program, received by a stand-in notification service on the test's
// session bus (tests/desktop/notification_service.py, which speaks the real D-Bus interfaces and
// records every call): the first start says the program runs, a screenshot's save names its
// file with actions, and picking "edit" or "show" there does what it says. Without any service
// a save costs one log line and nothing waits.

#include "desktop/DesktopHarness.h"

#include <nlohmann/json.hpp>

#include <glib.h>

namespace gd::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The stand-in service, for the life of the object; `record` holds one JSON line per call.
class StandInService {
public:
    explicit StandInService(const Home& home, const std::string& mode = "--file-manager")
        : record_(home.path() + "/notifications.jsonl")
    {
        Program::Options o;
        o.executable = "/usr/bin/python3";
        o.arguments = {std::string(GD_SOURCE_DIR) + "/tests/desktop/notification_service.py", record_, mode};
        o.maxLifetime = 200;
        service_ = std::make_unique<Program>(home, o);
        ready_ = service_->waitForLine("ready", 10);
    }
    bool ready() const { return ready_; }

    std::vector<json> calls(const std::string& name) const
    {
        std::vector<json> out;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) {
            json j = json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("call", "") == name) out.push_back(j);
        }
        return out;
    }
    // The first Notify call whose summary starts with `prefix`, waiting up to `timeout`.
    std::optional<json> waitForNotice(const std::string& prefix, double timeout = 10) const
    {
        std::optional<json> found;
        XDisplay::waitUntil([&] {
            for (const json& c : calls("Notify"))
                if (c.value("summary", "").rfind(prefix, 0) == 0) {
                    found = c;
                    return true;
                }
            return false;
        }, timeout);
        return found;
    }
    // The user picks `action` on notice `id`, as the desktop reports it.
    bool invoke(uint32_t id, const std::string& action) const
    {
        auto r = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                      "/org/freedesktop/Notifications", "--method", "org.glimmerdock.Test.Invoke", std::to_string(id),
                      action});
        EXPECT_TRUE(r.ok()) << r.err;
        return r.ok();
    }

private:
    std::string record_;
    std::unique_ptr<Program> service_;
    bool ready_ = false;
};

std::string fileURI(const std::string& path)
{
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

json readIndex(const std::string& root)
{
    std::ifstream in(root + "/.glimmerdock.json");
    if (!in) return json::object();
    json j = json::parse(in, nullptr, false);
    return j.is_discarded() ? json::object() : j;
}

class Notices : public ::testing::Test {
protected:
    static void SetUpTestSuite() { XSetErrorHandler(desktop::tolerateVanishedWindows); }
    void SetUp() override
    {
        ASSERT_TRUE(x) << "no display: run through tests/desktop/session";
        run({"xdotool", "mousemove", "700", "500"});
        focusRoot();
    }

    std::optional<WindowInfo> waitForMappedWindow(pid_t pid, double timeout = 10)
    {
        std::optional<WindowInfo> w;
        XDisplay::waitUntil([&] { return (w = x.mappedWindowOf(pid)).has_value(); }, timeout);
        return w;
    }

    // Alt-Shift-S until the screenshot's dialog is up with the keyboard, then `note` and save.
    // Answers the saved file's key in the library.
    std::optional<std::string> saveScreenshot(Program& app, const std::string& note)
    {
        std::optional<WindowInfo> w;
        auto start = Clock::now();
        while (!w && secondsSince(start) < 20 && !app.hasExited()) {
            xdotool({"key", "alt+shift+s"});
            w = waitForMappedWindow(app.pid(), 1.5);
        }
        if (!w || !XDisplay::waitUntil([&] { return x.focus() == w->id; }, 3)) {
            ADD_FAILURE() << "no screenshot dialog with the keyboard; the program printed:\n" << app.transcript();
            return std::nullopt;
        }
        xdotool({"type", "--delay", "10", note});
        size_t from = app.mark();
        xdotool({"key", "ctrl+Return"});
        auto saved = app.findLine("Glimmerdock: saved ", 10, Match::Prefix, from);
        if (!saved) {
            ADD_FAILURE() << "nothing saved; the program printed:\n" << app.transcript(from);
            return std::nullopt;
        }
        EXPECT_TRUE(app.waitForLine(kHiddenLine, 3, Match::Exact, from));
        XDisplay::waitUntil([&] { return !x.mappedWindowOf(app.pid()); }, 3);
        return saved->substr(std::strlen("Glimmerdock: saved "));
    }

    XDisplay x;
    Home home;
    const std::string library = home.defaultLibrary();
};

TEST_F(Notices, FirstStartAndSave_NoticesWhoseActionsEditAndShowTheFile)
{
    StandInService service(home);
    ASSERT_TRUE(service.ready());
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));

    auto running = service.waitForNotice("Glimmerdock is running");
    ASSERT_TRUE(running) << "no first-start notice; the program printed:\n" << app.transcript();
    EXPECT_NE(running->value("body", "").find("Alt+G"), std::string::npos) << running->dump();
    EXPECT_NE(running->value("body", "").find("Alt+Shift+S"), std::string::npos) << running->dump();

    const std::string note = "Release checklist";
    auto key = saveScreenshot(app, note);
    ASSERT_TRUE(key);
    const std::string name = fs::path(*key).filename().string();
    auto saved = service.waitForNotice("Saved ");
    ASSERT_TRUE(saved) << "no notice after the save; the program printed:\n" << app.transcript();
    EXPECT_EQ(saved->value("summary", ""), "Saved " + name + " in Glimmer Dock");
    EXPECT_EQ(saved->value("app", ""), "Glimmerdock");
    EXPECT_EQ((*saved)["actions"], (json{"default", "Open", "open", "Open", "show", "Show in Folder", "edit", "Edit Note"}));

    // "Edit Note": the file comes up with its note in the dialog; saving it with a folder typed
    // moves the file and keeps the note that was filled in.
    size_t from = app.mark();
    ASSERT_TRUE(service.invoke((*saved)["id"].get<uint32_t>(), "edit"));
    auto w = waitForMappedWindow(app.pid());
    ASSERT_TRUE(w) << "the edit brought nothing up; the program printed:\n" << app.transcript(from);
    ASSERT_TRUE(XDisplay::waitUntil([&] { return x.focus() == w->id; }, 3)) << "the edit dialog has no keyboard";
    xdotool({"key", "Tab"});
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "10", "Checked"});
    xdotool({"key", "ctrl+Return"});
    const std::string newKey = "Checked/" + name;
    ASSERT_TRUE(app.waitForLine("Glimmerdock: edited " + newKey, 10, Match::Exact, from));
    json items = readIndex(library)["items"];
    ASSERT_TRUE(items.contains(newKey)) << items.dump(2);
    EXPECT_EQ(items[newKey].value("note", ""), note) << "the dialog was not filled in with the file's note";
    EXPECT_TRUE(app.waitForLine(kHiddenLine, 3, Match::Exact, from));
    XDisplay::waitUntil([&] { return !x.mappedWindowOf(app.pid()); }, 3);

    // "Show in Folder" on the next save's notice asks the file manager for exactly that file.
    // Only notices raised from here on: within the same second the second save has the first
    // one's name (that file went to Checked/), and so the same summary.
    const size_t noticesBefore = service.calls("Notify").size();
    auto second = saveScreenshot(app, "second");
    ASSERT_TRUE(second);
    std::optional<json> notice;
    XDisplay::waitUntil([&] {
        const std::vector<json> calls = service.calls("Notify");
        for (size_t i = noticesBefore; i < calls.size(); ++i)
            if (calls[i].value("summary", "") == "Saved " + fs::path(*second).filename().string() + " in Glimmer Dock")
                notice = calls[i];
        return notice.has_value();
    }, 10);
    ASSERT_TRUE(notice) << "no notice for the second save";
    ASSERT_TRUE(service.invoke((*notice)["id"].get<uint32_t>(), "show"));
    std::vector<json> shown;
    XDisplay::waitUntil([&] { return !(shown = service.calls("ShowItems")).empty(); }, 5);
    ASSERT_EQ(shown.size(), 1u) << app.transcript();
    EXPECT_EQ(shown[0]["uris"], json::array({fileURI(library + "/" + *second)}));
    EXPECT_FALSE(x.mappedWindowOf(app.pid())) << "showing the file brought the overlay up";

    // The first-start notice came once, and a later start says nothing of the kind.
    app.stop();
    Program again(home);
    ASSERT_TRUE(again.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    waitQuiet(again, 1.0);
    size_t startNotices = 0;
    for (const json& c : service.calls("Notify")) startNotices += c.value("summary", "") == "Glimmerdock is running";
    EXPECT_EQ(startNotices, 1u);
}

TEST_F(Notices, NoService_ASaveCostsOneLineAndNothingWaits)
{
    Program app(home);
    auto key = saveScreenshot(app, "no one listens");
    ASSERT_TRUE(key);
    EXPECT_TRUE(fs::exists(library + "/" + *key));
    // The first-start notice and the save's notice: one line each, nothing more.
    const char* line = "Glimmerdock: could not show a notification: ";
    EXPECT_TRUE(XDisplay::waitUntil([&] { return app.count(line, Match::Prefix) >= 2; }, 10))
        << "a save without a notification service said nothing:\n" << app.transcript();
    waitQuiet(app, 1.0);
    EXPECT_EQ(app.count(line, Match::Prefix), 2u) << app.transcript();
    // The program still answers at once.
    ASSERT_TRUE(showOverlayOnceReady(app, 10));
}

// A service that takes the call and never answers: the program goes on at once, and gives the
// call up after its time-out with one line.
TEST_F(Notices, HungService_NothingWaitsAndTheCallIsGivenUp)
{
    StandInService service(home, "--hang");
    ASSERT_TRUE(service.ready());
    Program app(home);
    auto key = saveScreenshot(app, "into the void");
    ASSERT_TRUE(key);
    ASSERT_TRUE(service.waitForNotice("Saved ")) << "the notice never reached the service";
    const auto start = Clock::now();
    ASSERT_TRUE(showOverlayOnceReady(app, 3)) << "the overlay waits for the notification service";
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_TRUE(app.waitForLine("Glimmerdock: could not show a notification: ", 15, Match::Prefix));
    EXPECT_FALSE(app.hasExited());
}

}  // namespace
}  // namespace gd::desktop
