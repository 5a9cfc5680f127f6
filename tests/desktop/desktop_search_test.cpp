// The desktop's search services called as GNOME Shell and KRunner call them, over the real
// session bus with gdbus, on the real program: the answers, and that choosing a result opens
// it in the edit dialog. (Neither shell can run here; this is the interface they use.)

#include "desktop/DesktopHarness.h"

#include "platform/Image.h"

#include <nlohmann/json.hpp>

namespace gd::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One bus name serves both shells. Each has its own object path, so a test picks the interface
// under test by the path it gives call().
constexpr const char* kBusName = "org.glimmerdock.Glimmerdock.SearchProvider";
constexpr const char* kGnomePath = "/org/glimmerdock/Glimmerdock/SearchProvider";
constexpr const char* kKRunnerPath = "/org/glimmerdock/Glimmerdock/KRunner";

// Each test starts from the same library of three images and an index, written before the program
// starts. The test then waits for the program's bus name, sends it shell requests through gdbus
// and compares the printed replies. A chosen result is followed through the edit dialog with real
// keystrokes, up to the line the program prints about the edit.
class DesktopSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* rel : {"Receipts/Screenshot 1.png", "Screenshot 2.png", "Screenshot 3.png"}) {
            // The first path has a folder in it, which must exist before the image can be written.
            fs::create_directories(fs::path(library + "/" + rel).parent_path());
            std::vector<uint8_t> rgb(size_t(320) * 200 * 3, 90);
            Outcome written =
                images::writePNG(images::fromPixels(320, 200, PixelFormat::RGB8, rgb.data()), library + "/" + rel);
            ASSERT_TRUE(written) << written.error();
        }
        // The expected answers depend on these values. "lunch" is in the first two notes, and
        // their createdAt of 1000 and 500 fits the order in which the tests expect them. The third
        // entry is the newest but holds none of the words searched for, so it must stay out of the
        // replies however recent it is.
        json items = {
            {"Receipts/Screenshot 1.png",
             {{"note", "Team lunch"}, {"tags", {"expenses"}}, {"text", "Café Müller\nTOTAL 12,50"}, {"createdAt", 1000}}},
            {"Screenshot 2.png", {{"note", "lunch receipt"}, {"createdAt", 500}}},
            {"Screenshot 3.png", {{"text", "nothing to see"}, {"createdAt", 3000}}},
        };
        std::ofstream(library + "/.glimmerdock.json") << json{{"version", 1}, {"items", items}}.dump(2);
    }

    // Each element of args is one D-Bus argument in GVariant text form, such as "['lunch',
    // 'cafe']" for an array of strings. gdbus also takes a bare word where the method wants a
    // string, so ids are passed unquoted. The reply is printed as a tuple with a newline, hence
    // the "(...,)\n" in the comparisons.
    static CommandResult call(const char* path, const std::string& method, std::vector<std::string> args)
    {
        std::vector<std::string> argv = {"gdbus", "call", "--session", "--dest", kBusName, "--object-path", path,
                                         "--method", method};
        for (auto& a : args) argv.push_back(a);
        return run(argv, 10);
    }

    // The question goes to the bus daemon itself, because NameHasOwner only reports on a name and
    // does not start a service. A failed call prints no "true" and is simply tried again.
    static bool serviceUp()
    {
        return XDisplay::waitUntil(
            [] {
                auto r = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", kBusName});
                return r.out.find("true") != std::string::npos;
            },
            15);
    }

    // The last lookup is kept in w, so a timeout comes back as an empty optional.
    std::optional<WindowInfo> waitForMappedWindow(pid_t pid, double timeout = 10)
    {
        std::optional<WindowInfo> w;
        XDisplay::waitUntil([&] { return (w = x.mappedWindowOf(pid)).has_value(); }, timeout);
        return w;
    }

    XDisplay x;
    Home home;
    // Initialised from home, so it must stay declared after it.
    const std::string library = home.defaultLibrary();
};

TEST_F(DesktopSearch, GnomeSearchProvider_AnswersAndOpensTheChosenFileForEditing)
{
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    ASSERT_TRUE(serviceUp()) << app.transcript();
    const std::string gnome = "org.gnome.Shell.SearchProvider2.";

    // Capitals on purpose: the notes have "lunch" in lower case.
    CommandResult initial = call(kGnomePath, gnome + "GetInitialResultSet", {"['LUNCH']"});
    EXPECT_EQ(initial.out, "(['Receipts/Screenshot 1.png', 'Screenshot 2.png'],)\n") << initial.err;
    // Both terms must hold, though in different fields: "lunch" is in the first file's note and
    // "cafe" matches "Café" in its text. The second file has only "lunch" and drops out.
    CommandResult narrower = call(kGnomePath, gnome + "GetSubsearchResultSet",
                                  {"['Receipts/Screenshot 1.png', 'Screenshot 2.png']", "['lunch', 'cafe']"});
    EXPECT_EQ(narrower.out, "(['Receipts/Screenshot 1.png'],)\n") << narrower.err;
    CommandResult none = call(kGnomePath, gnome + "GetInitialResultSet", {"['invoice']"});
    EXPECT_EQ(none.out, "(@as [],)\n") << none.err;

    // The reply is not needed, but the search is: GetResultMetas carries ids and no terms, and the
    // description expected below quotes the text line that matches "total".
    call(kGnomePath, gnome + "GetInitialResultSet", {"['total']"});
    CommandResult metas = call(kGnomePath, gnome + "GetResultMetas", {"['Receipts/Screenshot 1.png', '../../etc/passwd']"});
    EXPECT_NE(metas.out.find("'id': <'Receipts/Screenshot 1.png'>"), std::string::npos) << metas.out;
    EXPECT_NE(metas.out.find("'name': <'Team lunch'>"), std::string::npos) << metas.out;
    // Folder, tags, then the matching line of the text, not its first line "Café Müller".
    EXPECT_NE(metas.out.find("'description': <'Receipts · #expenses · TOTAL 12,50'>"), std::string::npos) << metas.out;
    // The icon is the image itself until its thumbnail, made in the background, is there.
    EXPECT_NE(metas.out.find("'gicon': <'"), std::string::npos) << metas.out;
    EXPECT_TRUE(XDisplay::waitUntil(
        [&] {
            metas = call(kGnomePath, gnome + "GetResultMetas", {"['Receipts/Screenshot 1.png']"});
            return metas.out.find("'gicon': <'" + home.cacheHome() + "/thumbnails/large/") != std::string::npos;
        },
        10))
        << metas.out;
    EXPECT_EQ(metas.out.find("passwd"), std::string::npos) << "an id outside the library was described";

    // Choosing the result opens the edit dialog on that file: saving a new note from it
    // changes that file's entry.
    size_t from = app.mark();
    CommandResult activated =
        call(kGnomePath, gnome + "ActivateResult", {"Receipts/Screenshot 1.png", "['total']", "0"});
    EXPECT_TRUE(activated.ok()) << activated.err;
    ASSERT_TRUE(waitForMappedWindow(app.pid())) << "nothing came on screen; the program printed:\n"
                                                << app.transcript();
    waitQuiet(app);
    // Selects the old note so that the typing replaces it; the index is compared with exactly
    // "found it" below.
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "5", "found it"});
    xdotool({"key", "ctrl+Return"});
    ASSERT_TRUE(app.waitForLine("Glimmerdock: edited Receipts/Screenshot 1.png", 5, Match::Exact, from))
        << app.transcript();
    json index = json::parse(std::ifstream(library + "/.glimmerdock.json"), nullptr, false);
    EXPECT_EQ(index["items"]["Receipts/Screenshot 1.png"]["note"], "found it");
}

TEST_F(DesktopSearch, KRunner_MatchesAndRunsTheChosenFile)
{
    Program app(home);
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
    ASSERT_TRUE(serviceUp()) << app.transcript();
    const std::string krunner = "org.kde.krunner1.";

    // gdbus prints the type of an empty array, so this also checks the signature of the reply.
    EXPECT_EQ(call(kKRunnerPath, krunner + "Actions", {}).out, "(@a(sss) [],)\n");
    // KRunner sends one string instead of a list. Its two words match different lines of the text,
    // "muller" without its umlaut. The expected tuple stops before the properties, which are
    // checked separately.
    CommandResult match = call(kKRunnerPath, krunner + "Match", {"muller 12,50"});
    EXPECT_NE(match.out.find("('Receipts/Screenshot 1.png', 'Team lunch', 'image-x-generic', 30, 1.0, "),
              std::string::npos)
        << match.out << match.err;
    // Both text lines match a word of this query, and the first of them is the one shown.
    EXPECT_NE(match.out.find("'subtext': <'Receipts · #expenses · Café Müller'>"), std::string::npos) << match.out;
    EXPECT_EQ(match.out.find("Screenshot 2.png"), std::string::npos) << match.out;
    EXPECT_EQ(call(kKRunnerPath, krunner + "Match", {""}).out, "(@a(sssida{sv}) [],)\n");

    // An id that does not name a library file opens nothing.
    size_t from = app.mark();
    // The call itself still succeeds; that nothing was opened shows in the program's output,
    // searched at the end for "outside".
    EXPECT_TRUE(call(kKRunnerPath, krunner + "Run", {"../outside.png", ""}).ok());
    EXPECT_TRUE(call(kKRunnerPath, krunner + "Run", {"Screenshot 2.png", ""}).ok());
    ASSERT_TRUE(waitForMappedWindow(app.pid())) << app.transcript();
    waitQuiet(app);
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "5", "from krunner"});
    xdotool({"key", "ctrl+Return"});
    ASSERT_TRUE(app.waitForLine("Glimmerdock: edited Screenshot 2.png", 5, Match::Exact, from)) << app.transcript();
    for (const auto& line : app.lines())
        EXPECT_EQ(line.find("outside"), std::string::npos) << line;
}

}  // namespace
}  // namespace gd::desktop
