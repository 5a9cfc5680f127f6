// Session stills, the history file and the pruning of stills.

#include "fakes/BlockingGuard.h"
#include "fakes/ControllerHarness.h"
#include "library/Library.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

#include <sys/stat.h>

namespace gd::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks how "history" messages from the page become files: the text goes into the history file,
// and the list of shots decides which stills survive in the stills folder. Saving runs on
// historyQueue, so a test posts a message, calls drainHistory() and only then looks at the disk,
// while loadHistoryJSON() reads at once and answers "[]" for anything but an array. The session's
// own still is tried once a valid sessionShot, the wish for it (sessionShotWanted) and a snapshot
// are all there, in whichever order the last two come; sessionShotSaved then bars a second try.
const std::string kName = "0A1B2C3D-0000-4000-8000-00000000ABCD@2x";
// Valid like kName but with another id and scale, so one can be the listed still and the other the
// session's.
const std::string kOther = "FFFFFFFF-1111-4111-8111-111111111111@1x";

// SetUp shows no overlay, so tests set sessionShot and snapshot by hand;
// SessionStill_ThroughShowAndCapture takes the full route through show() and a capture.
class HistoryTest : public ControllerHarness {
protected:
    void SetUp() override
    {
        ControllerHarness::SetUp();
        makeController();
        pageReady();
    }
    // Goes through post() like a message from the page. The value of "json" is the history as
    // text, not as a parsed value, so its exact bytes can be checked on disk.
    void history(const json& body)
    {
        json message = body;
        message["type"] = "history";
        post(message);
    }
    // Builds the path without checking the name, unlike shotURL(), so it is for names already
    // known to be valid.
    std::string stillFile(const std::string& name) const { return stillsFolder() + "/" + name + ".heic"; }
};

TEST_F(HistoryTest, Locations_FollowDataHome)
{
    EXPECT_EQ(app->supportFolder(), dataHome + "/Glimmerdock");
    EXPECT_EQ(app->shotsURL(), dataHome + "/Glimmerdock/stills");
    // Changed under a living controller: the folder is worked out on each call, not remembered
    // from the start.
    setenv("XDG_DATA_HOME", (root + "/elsewhere").c_str(), 1);
    EXPECT_EQ(app->shotsURL(), root + "/elsewhere/Glimmerdock/stills");
}

TEST_F(HistoryTest, ShotURL_OnlyValidNames)
{
    EXPECT_EQ(app->shotURL(kName), stillsFolder() + "/0A1B2C3D-0000-4000-8000-00000000ABCD@2x.heic");
    // 36 hyphens pass: length and alphabet are checked, not the layout of a UUID.
    EXPECT_EQ(app->shotURL("------------------------------------@9x"),
              stillsFolder() + "/------------------------------------@9x.heic");
    // The name becomes part of a path, so the whole string must match: a slash, a dot, a trailing
    // newline or an added extension all fail, as does a scale of 0 or of two digits.
    const std::string invalid[] = {
        "",
        "0a1b2c3d-0000-4000-8000-00000000abcd@2x",  // lower case
        "0A1B2C3D-0000-4000-8000-00000000ABCD@0x",
        "0A1B2C3D-0000-4000-8000-00000000ABCD@12x",
        "0A1B2C3D-0000-4000-8000-00000000ABCD@2x.heic",
        "0A1B2C3D-0000-4000-8000-00000000ABCD@2x\n",
        "0A1B2C3D-0000-4000-8000-00000000ABC@2x",   // 35 characters
        "0A1B2C3D-0000-4000-8000-00000000ABCDE@2x", // 37 characters
        "../../../../../../../../../../../tm@2x",
        "0A1B2C3D-0000-4000-8000-00000000ABCD@2X",
        "0A1B2C3D-0000-4000-8000-00000000ABCG@2x",
    };
    for (const auto& name : invalid) EXPECT_FALSE(app->shotURL(name).has_value()) << name;
}

TEST_F(HistoryTest, ShownScale_FromNameOrCaptureScale)
{
    struct Case {
        std::string shot;
        bool captureOnly;
        double captureScale;
        double expected;
    };
    // The scale is the last character but one when that is a digit: "...@3x" gives 3, while "abc"
    // has a "b" there and falls back to 1. The empty name gives 1 even with a captureScale of 5,
    // because that field counts only in capture-only mode.
    const Case cases[] = {
        {kName, false, 1, 2.0},
        {"0A1B2C3D-0000-4000-8000-00000000ABCD@3x", false, 1, 3.0},
        {"", false, 5, 1.0},
        {"x", false, 1, 1.0},
        {"7", false, 1, 7.0},  // fewer than two characters: the one there is
        {"abc", false, 1, 1.0},
        {kName, true, 1.5, 1.5},  // capture-only: the held capture's scale, whatever the name
        {"", true, 3, 3.0},
    };
    for (const Case& c : cases) {
        app->shownShot = c.shot;
        app->captureOnly = c.captureOnly;
        app->captureScale = c.captureScale;
        EXPECT_DOUBLE_EQ(app->shownScale(), c.expected) << c.shot << " " << c.captureOnly;
    }
}

TEST_F(HistoryTest, LoadHistoryJSON_OnlyArraysComeBackUnchanged)
{
    // Text that passes comes back byte for byte, spaces included. "[1];alert(1)" starts with a
    // complete array, so a check that stopped at the closing bracket would let the rest through.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "[]"},
        {"", "[]"},
        {"[1,2]\n", "[1,2]\n"},  // the trailing newline is kept
        {"  [ {\"a\": \"\\u2028 é\"} ]  ", "  [ {\"a\": \"\\u2028 é\"} ]  "},
        {"{\"a\": 1}", "[]"},
        {"5", "[]"},
        {"\"text\"", "[]"},
        {"null", "[]"},
        {"[1, 2", "[]"},
        {"[1] trailing", "[]"},
        {"[\"\xff\"]", "[]"},  // not UTF-8
        {"[1];alert(1)", "[]"},
    };
    for (const auto& [content, expected] : cases) {
        std::error_code ec;
        fs::remove(historyFile(), ec);
        if (content) writeFile(historyFile(), *content);
        EXPECT_EQ(app->loadHistoryJSON(), expected) << (content ? *content : "(missing)");
    }
    // Loading is silent even for a damaged file; it is the next save that sets the file aside and
    // logs it.
    EXPECT_TRUE(logs.lines().empty());
}

// Only our own regular file is read: not a file elsewhere through a link, and a FIFO in its
// place gives the page an empty history instead of holding the start-up.
TEST_F(HistoryTest, LoadHistoryJSON_NeverThroughALinkOrAFIFO)
{
    const std::string elsewhere = root + "/elsewhere.json";
    // A valid array, so "[]" can only come from refusing the link, not from failing to parse what
    // it leads to.
    writeFile(elsewhere, "[\"someone else's\"]");
    fs::create_directories(supportFolder());
    fs::create_symlink(elsewhere, historyFile());
    EXPECT_EQ(app->loadHistoryJSON(), "[]");

    // Removes the link, not its target, and frees the name for mkfifo(), which fails if the path
    // exists.
    fs::remove(historyFile());
    ASSERT_EQ(mkfifo(historyFile().c_str(), 0600), 0);
    std::string text;
    // A plain open of a FIFO for reading waits until someone opens it for writing, which nobody
    // does here.
    EXPECT_TRUE(returnsWithoutBlocking(historyFile(), [&] { text = app->loadHistoryJSON(); }));
    EXPECT_EQ(text, "[]");
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(HistoryTest, LoadHistoryJSON_DeepNestingIsReadWithoutRecursion)
{
    // A million levels, two million characters: a parser that calls itself for each level would
    // run out of stack.
    const size_t depth = 1000000;
    std::string deep = std::string(depth, '[') + std::string(depth, ']');
    writeFile(historyFile(), deep);
    EXPECT_EQ(app->loadHistoryJSON(), deep);
    // The same depth without the closing half must still be told from a complete array.
    writeFile(historyFile(), std::string(depth, '['));
    EXPECT_EQ(app->loadHistoryJSON(), "[]");
}

TEST_F(HistoryTest, LoadHistoryJSON_ObjectIsNotRewritten)
{
    writeFile(historyFile(), "{\"old\": true}");
    EXPECT_EQ(app->loadHistoryJSON(), "[]");
    // Gives a write that loading might have queued the time to land, so the unchanged file means
    // something.
    drainHistory();
    EXPECT_EQ(readFile(historyFile()), "{\"old\": true}");
}

TEST_F(HistoryTest, SaveHistory_CreatesFolderAndWritesTextExactly)
{
    // Makes sure that it is the save that creates the folder.
    ASSERT_FALSE(fs::exists(supportFolder()));
    // Accented letters, an escape and a trailing newline: text that was parsed and written out
    // again would not match.
    const std::string text = "[{\"note\":\"ünï\\n\"}]\n";
    history({{"json", text}, {"shots", json::array()}});
    drainHistory();
    EXPECT_EQ(readFile(historyFile()), text);
    // Nothing but the file is left behind by the atomic write.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(supportFolder())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"history.json"});
    EXPECT_EQ(app->loadHistoryJSON(), text);
}

// What the page could not be given is the user's earlier drawing in a form we cannot read;
// the first write keeps it beside the new history instead of replacing it.
TEST_F(HistoryTest, SaveHistory_UnreadableFileIsSetAsideFirst)
{
    // In turn an object, an array cut short, invalid UTF-8 and a lone newline. The newline is
    // unreadable but not empty, so it is kept, unlike the empty file further down.
    const std::string unreadable[] = {"{\"old\": true}", "[{\"strokes\": [1, 2", "[\"\xff\"]", "\n"};
    for (const auto& old : unreadable) {
        SCOPED_TRACE(old);
        // Clears the copy set aside in the round before, which would otherwise be counted in this
        // one.
        fs::remove_all(supportFolder());
        writeFile(historyFile(), old);
        logs.clear();
        history({{"json", "[3]"}, {"shots", json::array()}});
        drainHistory();
        EXPECT_EQ(readFile(historyFile()), "[3]");
        std::vector<std::string> kept;
        for (const auto& e : fs::directory_iterator(supportFolder()))
            if (e.path().filename() != "history.json") kept.push_back(e.path().filename().string());
        ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(kept);
        // The digits are not known beforehand, so the name is matched by pattern and the expected
        // log line is built from the name found.
        EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(history\.damaged-\d{8}-\d{6}\.json)"))) << kept[0];
        EXPECT_EQ(readFile(supportFolder() + "/" + kept[0]), old);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: the history could not be read and was set aside as " + kept[0]});
    }
    // A readable history, and an empty file, are simply replaced.
    for (const std::string old : {"[1]", ""}) {
        fs::remove_all(supportFolder());
        writeFile(historyFile(), old);
        history({{"json", "[4]"}, {"shots", json::array()}});
        drainHistory();
        EXPECT_EQ(readFile(historyFile()), "[4]");
        // One entry means history.json alone: nothing was set aside.
        EXPECT_EQ(std::distance(fs::directory_iterator(supportFolder()), fs::directory_iterator()), 1) << old;
    }
}

// A kill during an earlier write left a temporary of the history beside it; the next write
// clears it, and only it.
TEST_F(HistoryTest, SaveHistory_RemovesLeftoverTemporaries)
{
    writeFile(supportFolder() + "/.history.json.tmp-Ab12Cd", "[half");
    // Same ending, other base name: leftovers are recognised by the history's own name, not by the
    // ".tmp-" part alone.
    writeFile(supportFolder() + "/.notes.json.tmp-Ab12Cd", "not the history's");
    history({{"json", "[5]"}, {"shots", json::array()}});
    drainHistory();
    EXPECT_EQ(readFile(historyFile()), "[5]");
    EXPECT_FALSE(fs::exists(supportFolder() + "/.history.json.tmp-Ab12Cd"));
    EXPECT_TRUE(fs::exists(supportFolder() + "/.notes.json.tmp-Ab12Cd"));
}

TEST_F(HistoryTest, SaveHistory_PrunesEverythingNotKept)
{
    // The session's still is missing from the list on purpose and must survive all the same. The
    // third still has a valid name but is neither listed nor the session's, so it goes.
    app->sessionShot = kOther;
    writeFile(stillFile(kName), "a");
    writeFile(stillFile(kOther), "b");
    writeFile(stillFile("11111111-2222-4333-8444-555555555555@1x"), "c");
    writeFile(stillsFolder() + "/notes.txt", "by hand");
    writeFile(stillsFolder() + "/.hidden", "x");
    // A folder with something in it, which takes a recursive removal.
    writeFile(stillsFolder() + "/folder/inner.heic", "x");
    history({{"json", "[]"}, {"shots", json::array({kName})}});
    drainHistory();

    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(stillsFolder())) left.insert(e.path().filename().string());
    // The listed still and the current session's are kept; everything else goes.
    EXPECT_EQ(left, (std::set<std::string>{kName + ".heic", kOther + ".heic"}));
}

// A stills folder that is a link leads somewhere that is not ours: nothing there is deleted
// and no still is written into it; the history itself is still saved.
TEST_F(HistoryTest, SaveHistory_LinkedStillsFolderIsLeftAlone)
{
    const std::string elsewhere = root + "/elsewhere";
    writeFile(elsewhere + "/notes.txt", "the user's");
    // A valid still name that is not listed: pruning through the link would delete it.
    writeFile(elsewhere + "/" + kOther + ".heic", "b");
    writeFile(elsewhere + "/folder/inner.txt", "c");
    fs::create_directories(supportFolder());
    fs::create_directory_symlink(elsewhere, stillsFolder());
    // Wanted, named and with an image ready, so a still really is attempted; no file of this name
    // may turn up in the linked folder.
    app->sessionShot = kName;
    app->snapshot = image(8, 8);
    history({{"json", "[7]"}, {"shots", json::array({kName})}});
    drainHistory();

    EXPECT_EQ(readFile(historyFile()), "[7]");
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(elsewhere)) left.insert(fs::relative(e.path(), elsewhere));
    EXPECT_EQ(left, (std::set<std::string>{"notes.txt", kOther + ".heic", "folder", "folder/inner.txt"}));
    EXPECT_TRUE(fs::is_symlink(stillsFolder()));
    // The order is part of the check: the still is tried first, the pruning comes after it.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "Glimmerdock: could not save the still",
                                "Glimmerdock: the stills folder is a symbolic link; nothing in it is deleted: " +
                                    stillsFolder(),
                            }));
}

// Links inside the stills folder are stale entries like any other: the link goes, whatever it
// points to stays.
TEST_F(HistoryTest, SaveHistory_LinksInStillsRemovedAsLinks)
{
    const std::string elsewhere = root + "/elsewhere";
    writeFile(elsewhere + "/file.txt", "a");
    writeFile(elsewhere + "/folder/inner.txt", "b");
    fs::create_directories(stillsFolder());
    // The link bears a valid still name but is not listed, so it goes like a real file would.
    fs::create_symlink(elsewhere + "/file.txt", stillFile(kOther));
    fs::create_directory_symlink(elsewhere + "/folder", stillsFolder() + "/linked folder");
    // fs::exists() follows links and says false for this one, so a removal that asked it first
    // would leave the link behind.
    fs::create_symlink(elsewhere + "/nothing", stillsFolder() + "/dangling");
    writeFile(stillsFolder() + "/real folder/deeper/x.heic", "c");
    // Two levels down inside a real folder: the recursive removal must drop the link here too and
    // not walk into its target.
    fs::create_directory_symlink(elsewhere + "/folder", stillsFolder() + "/real folder/deeper/link");
    writeFile(stillFile(kName), "kept");
    history({{"json", "[]"}, {"shots", json::array({kName})}});
    drainHistory();

    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(stillsFolder())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{kName + ".heic"});
    EXPECT_EQ(readFile(elsewhere + "/file.txt"), "a");
    EXPECT_EQ(readFile(elsewhere + "/folder/inner.txt"), "b");
}

TEST_F(HistoryTest, SaveHistory_ShotsMissingKeepsOnlyCurrentSession)
{
    app->sessionShot = kOther;
    writeFile(stillFile(kName), "a");
    writeFile(stillFile(kOther), "b");
    // A missing list counts as an empty one and does not switch pruning off.
    history({{"json", "[]"}});
    drainHistory();
    EXPECT_FALSE(fs::exists(stillFile(kName)));
    EXPECT_TRUE(fs::exists(stillFile(kOther)));
}

TEST_F(HistoryTest, SaveHistory_JsonNotStringDoesNothing)
{
    writeFile(historyFile(), "[\"old\"]");
    writeFile(stillFile(kName), "a");
    // The message is dropped whole: its empty list of shots would otherwise have pruned the still.
    history({{"json", json::array({1})}, {"shots", json::array()}});
    drainHistory();
    EXPECT_EQ(readFile(historyFile()), "[\"old\"]");
    EXPECT_TRUE(fs::exists(stillFile(kName)));
}

TEST_F(HistoryTest, SaveHistory_NoStillsFolderIsFine)
{
    // The still is listed but does not exist; pruning must neither complain about the missing
    // folder nor create it.
    history({{"json", "[3]"}, {"shots", json::array({kName})}});
    drainHistory();
    EXPECT_EQ(readFile(historyFile()), "[3]");
    EXPECT_FALSE(fs::exists(stillsFolder()));
    EXPECT_TRUE(logs.lines().empty());
}

// A history file that is a folder cannot be replaced: the error is logged, the old content is
// kept and no still is deleted.
TEST_F(HistoryTest, SaveHistory_WriteFailureLogsAndDeletesNothing)
{
    fs::create_directories(historyFile());
    writeFile(historyFile() + "/keep", "x");
    writeFile(stillFile(kName), "a");
    // The empty list would prune the still, but the old history stays in force when the write
    // fails and may still name it, so pruning has to wait for a successful write.
    history({{"json", "[]"}, {"shots", json::array()}});
    drainHistory();
    EXPECT_TRUE(logs.containsPrefix("Glimmerdock: could not save history: "));
    EXPECT_TRUE(fs::exists(stillFile(kName)));
    EXPECT_TRUE(fs::exists(historyFile() + "/keep"));
}

// The support folder's place is taken by a file: the folder cannot be made.
TEST_F(HistoryTest, SaveHistory_SupportFolderBlockedLogs)
{
    writeFile(supportFolder(), "not a folder");
    history({{"json", "[]"}});
    drainHistory();
    EXPECT_TRUE(logs.containsPrefix("Glimmerdock: could not save history: "));
    // The file in the way is not removed to make room.
    EXPECT_EQ(readFile(supportFolder()), "not a folder");
}

TEST_F(HistoryTest, SaveHistory_HugeHistoryRoundTrips)
{
    // 50 x 1024 x 1024 letters plus two brackets and two quotes make 52428804 bytes. Sizes are
    // compared, not texts, so a failure does not print them.
    std::string big = "[\"" + std::string(50 * 1024 * 1024, 'x') + "\"]";
    history({{"json", big}, {"shots", json::array()}});
    drainHistory();
    EXPECT_EQ(fs::file_size(historyFile()), big.size());
    EXPECT_EQ(app->loadHistoryJSON().size(), big.size());
}

TEST_F(HistoryTest, Writes_AreMembersOfPendingWrites)
{
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Hold the history queue so the next job stays queued.
    app->historyQueue->async([&] {
        std::unique_lock lock(m);
        // The condition is tested before sleeping, so the job does not hang if release was set
        // before it started.
        cv.wait(lock, [&] { return release; });
    });
    history({{"json", "[]"}});
    // The write cannot have started, so it must count as pending from the moment it is queued.
    // EXPECT and not ASSERT: leaving the test here would destroy the mutex while the held job
    // still waits on it.
    EXPECT_FALSE(Library::shared().pendingWrites.isEmpty()) << "the update gate would not see the write";
    {
        // The lock ends with this block, and release must be set before drainHistory(), which
        // would otherwise wait for a job that never finishes.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    drainHistory();
    EXPECT_TRUE(Library::shared().pendingWrites.wait(5));
    EXPECT_TRUE(fs::exists(historyFile()));
}

// The still is written once both the wish and the image are there, whichever comes last.
TEST_F(HistoryTest, SessionStill_WishThenImage)
{
    app->sessionShot = kName;
    // Naming the session's own still is what sets sessionShotWanted; without a snapshot the wish
    // is only remembered.
    history({{"json", "[]"}, {"shots", json::array({kName})}});
    drainHistory();
    EXPECT_TRUE(app->sessionShotWanted);
    EXPECT_FALSE(fs::exists(stillFile(kName))) << "no image yet";

    app->snapshot = image(64, 48);
    app->saveSessionShot();  // as the background capture's completion does
    drainHistory();
    ASSERT_TRUE(fs::exists(stillFile(kName)));
    Image back = images::decodeFile(stillFile(kName));
    ASSERT_TRUE(back);
    EXPECT_EQ(back.width(), 64);
    EXPECT_EQ(back.height(), 48);

    // Named again: not written a second time.
    fs::remove(stillFile(kName));
    // The file was just deleted, so a second write would show by its return. Both triggers are
    // tried, the message and the direct call.
    history({{"json", "[]"}, {"shots", json::array({kName})}});
    app->saveSessionShot();
    drainHistory();
    EXPECT_FALSE(fs::exists(stillFile(kName)));
}

TEST_F(HistoryTest, SessionStill_ImageThenWish)
{
    app->sessionShot = kName;
    app->snapshot = image(32, 32);
    app->saveSessionShot();
    drainHistory();
    EXPECT_FALSE(fs::exists(stillFile(kName))) << "not wanted yet";

    // The image is already in hand, so the message alone sets off the write; saveSessionShot() is
    // not called again.
    history({{"json", "[]"}, {"shots", json::array({kName})}});
    drainHistory();
    EXPECT_TRUE(fs::exists(stillFile(kName))) << "written before the pruning that keeps it";
    EXPECT_TRUE(app->sessionShotSaved);
    fs::remove(stillFile(kName));
    history({{"json", "[]"}, {"shots", json::array({kName})}});
    drainHistory();
    EXPECT_FALSE(fs::exists(stillFile(kName)));
}

TEST_F(HistoryTest, SessionStill_ThroughShowAndCapture)
{
    app->show();
    // Read after show(), which begins the session the name belongs to.
    const std::string name = app->sessionShot;
    history({{"json", "[]"}, {"shots", json::array({name})}});
    ASSERT_EQ(fake.capture.requests.size(), 1u);
    fake.capture.complete(image(1920, 1080));
    // Delivers the capture, which in turn queues the still; draining before this would look at the
    // disk too soon.
    runMain();
    drainHistory();
    EXPECT_TRUE(fs::exists(stillFile(name)));
}

TEST_F(HistoryTest, SessionStill_InvalidNameOrNotWantedWritesNothing)
{
    app->snapshot = image(8, 8);
    // Wish and image are in place, so the bad name alone stops the write. The second half turns it
    // round: a good name without the wish.
    app->sessionShotWanted = true;
    app->sessionShot = "not-a-still-name";
    app->saveSessionShot();
    EXPECT_FALSE(app->sessionShotSaved);
    app->sessionShot = kName;
    app->sessionShotWanted = false;
    app->saveSessionShot();
    // A refusal does not use up the single try: the flag stays clear for a later call that has all
    // it needs.
    EXPECT_FALSE(app->sessionShotSaved);
    drainHistory();
    EXPECT_FALSE(fs::exists(stillsFolder()));
}

// The stills folder's place is taken by a file: the write fails once and is not retried.
TEST_F(HistoryTest, SessionStill_WriteFailureLogsOnce)
{
    writeFile(stillsFolder(), "blocking file");
    app->sessionShot = kName;
    app->snapshot = image(8, 8);
    history({{"json", "[]"}, {"shots", json::array({kName})}});
    // The second message repeats the same wish; a retry would log a second line.
    history({{"json", "[]"}, {"shots", json::array({kName})}});
    drainHistory();
    EXPECT_EQ(logs.count("Glimmerdock: could not save the still"), 1u);
    // The flag means that the write was tried, not that the file exists.
    EXPECT_TRUE(app->sessionShotSaved);
}

}  // namespace
}  // namespace gd::test
