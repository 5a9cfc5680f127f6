// The updater on the real transfer and unpacker against a feed that this test serves from
// 127.0.0.1: real libcurl, real Ed25519 signatures, real tar archives, a real bundle folder
// that gets swapped.

#include "fakes/FakePlatform.h"
#include "fakes/LoopbackServer.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualMainQueue.h"
#include "fakes/Releases.h"
#include "platform/Bundle.h"
#include "platform/linux/TransferCurl.h"
#include "platform/linux/UnpackerTar.h"
#include "update/Archive.h"
#include "update/Feed.h"
#include "update/Staging.h"
#include "update/Updater.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace gd::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- archives

std::vector<uint8_t> bytesOf(const std::string& path)
{
    // The text is copied byte by byte, so zero bytes inside a compressed archive survive the
    // conversion to the vector that installArchive takes.
    std::string text = readAll(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Runs a command found through PATH and returns true only if it started and exited with 0. No
// shell is involved, so paths with spaces need no quoting. The arguments are taken by value
// because the spawn call wants writable char pointers, and these must stay valid until it returns.
bool run(std::vector<std::string> argv)
{
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // The spawn call finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    gint status = 0;
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                      nullptr))
        return false;
    // The status is the raw wait status, not the exit code. The check also fails for a command
    // that was ended by a signal.
    return g_spawn_check_wait_status(status, nullptr);
}

// Each test gets its own temporary tree: an installed bundle with build 1, and a release archive
// with build 2 whose bytes the feed describes and signs. Tests put responses on the server, call
// start(), then run the main queue by hand. The updater's callback only records what it was given,
// so a test decides itself when to call installNow.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // sodium_init returns 0 the first time and 1 when the library is already set up, which
        // happens from the second test on. Only a negative value is a failure.
        ASSERT_GE(sodium_init(), 0);
        setMainQueue(&queue);
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, and
        // root may be taken from it only afterwards.
        std::string tmpl = (fs::temp_directory_path() / "gd-updater-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        bundle = root + "/apps/Glimmerdock.app";
        makeBundle(bundle, "1");
        makeBundle(root + "/release/Glimmerdock.app", "2");
        archive = root + "/release/Glimmerdock.app.tar.gz";
        // The -C option makes the member names start with Glimmerdock.app instead of the temporary
        // path. The installer refuses archives that hold anything besides that folder.
        ASSERT_TRUE(run({"tar", "-czf", archive, "-C", root + "/release", "Glimmerdock.app"}));
        // The served body, the announced size and the signature all come from this one copy, so
        // they agree unless a test changes one of them.
        archiveBytes = readAll(archive);
    }
    void TearDown() override
    {
        // The order matters. The updater goes first, while the main queue is still set, then the
        // work it left on the queue runs, and only then is the queue unregistered, since it dies
        // with the fixture. The folder is removed last, when the updater no longer uses it.
        updater.reset();
        queue.runUntilIdle();
        setMainQueue(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Builds a correct feed for the release archive. The build number also sets the version:
    // feed() gives build 2 and version 0.2.0, which is newer than the installed build 1, while
    // feed(1) is the same build and feed(0) an older one. Size and signature describe archiveBytes
    // whatever build is asked for.
    nlohmann::json feed(int build = 2)
    {
        return {{"version", "0." + std::to_string(build) + ".0"},
                {"build", build},
                {"url", "/Glimmerdock.app.tar.gz"},
                {"size", archiveBytes.size()},
                {"signature", keys.sign(archiveBytes)}};
    }

    UpdaterSettings settings()
    {
        UpdaterSettings s;
        s.feedURL = server.url("/feed.json");
        s.publicKey = keys.publicBase64();
        s.bundlePath = bundle;
        s.currentBuild = "1";
        s.currentVersion = "0.1.0";
        // These limits are short so that the cases with a hanging server end within the ten
        // seconds that waitForLog allows by default.
        s.connectTimeout = 2;
        s.feedTimeout = 1;
        s.downloadTimeout = 1;
        return s;
    }

    void start(const UpdaterSettings& s)
    {
        // The new updater is created before the assignment destroys the old one, so tests that
        // start several in a loop call updater.reset() in between. The callback captures the
        // fixture and writes to delivered and installNow. Both are declared after updater and
        // would be destroyed before it, which is why TearDown resets it explicitly.
        updater = factory.start(s, desktop, [this](const std::string& version, std::function<void()> install) {
            delivered.push_back(version);
            installNow = std::move(install);
            return true;
        });
    }

    // Waits (really, bounded) until a line starting with `prefix` has been logged.
    bool waitForLog(const std::string& prefix, double seconds = 10)
    {
        queue.runUntilIdleWaiting(seconds, [&] { return logs.containsPrefix(prefix); });
        // The wait may have ended because the time ran out, so the log is checked once more for
        // the result.
        return logs.containsPrefix(prefix);
    }

    // Archives that were downloaded and kept in the staging folder.
    std::vector<std::string> stagedArchives() const
    {
        std::vector<std::string> out;
        std::error_code ec;
        // With an error code the iterator does not throw for a missing folder but starts at its
        // end. A folder that does not exist and an empty one therefore both give an empty list.
        for (const auto& e : fs::directory_iterator(updater::stagingFolder(bundle), ec))
            out.push_back(e.path().filename().string());
        return out;
    }

    // Reads the bundle from disk on each call, so it shows what is installed now. A bundle without
    // readable info, or without a version in it, gives an empty string.
    std::string bundleBuild() const
    {
        auto b = Bundle::load(bundle);
        return b.info ? b.info->value("CFBundleVersion", "") : "";
    }

    ManualMainQueue queue;
    LogCapture logs;
    LoopbackServer server;
    KeyPair keys;
    FakeDesktop desktop;
    TransferCurl transfer;
    UnpackerTar unpacker;
    // Members are initialized in the order of their declaration, so this must stay below transfer
    // and unpacker, which it is built from.
    FeedUpdaterFactory factory{transfer, unpacker};
    std::unique_ptr<Updater> updater;
    std::vector<std::string> delivered;
    std::function<void()> installNow;
    std::string root, bundle, archive, archiveBytes;
};

// Follows one good update from feed to restart. Download and verification run on their own, but
// the swap, the relaunch command and the termination happen only inside installNow().
TEST_F(UpdaterTest, SignedNewerBuild_IsVerifiedHandedOverAndInstalled)
{
    server.set("/feed.json", {feed().dump()});
    server.set("/Glimmerdock.app.tar.gz", {archiveBytes});
    start(settings());
    ASSERT_TRUE(waitForLog("Glimmerdock: verified update 0.2.0")) << ::testing::PrintToString(logs.lines());
    // The log line can appear before the callback has run, because the result still has to pass
    // through the main queue. That is why a second wait follows the first.
    queue.runUntilIdleWaiting(5, [&] { return !delivered.empty(); });

    ASSERT_EQ(delivered, std::vector<std::string>{"0.2.0"});
    // Calling an empty std::function throws, so the test stops here if no install function was
    // delivered.
    ASSERT_TRUE(installNow);
    EXPECT_EQ(bundleBuild(), "1") << "nothing is installed before the controller says so";
    EXPECT_EQ(desktop.terminations, 0);

    installNow();
    EXPECT_EQ(bundleBuild(), "2");
    EXPECT_TRUE(fs::is_regular_file(bundle + "/bin/glimmerdock"));
    // A finished install leaves neither the backup of the old bundle nor the staging folder
    // behind.
    EXPECT_FALSE(fs::exists(bundle + ".old"));
    EXPECT_FALSE(fs::exists(updater::stagingFolder(bundle)));
    ASSERT_EQ(desktop.spawned.size(), 1u);
    EXPECT_EQ(desktop.spawned[0].first, "/bin/sh");
    EXPECT_EQ(desktop.spawned[0].second, relaunchArguments(desktop.processID(), bundle));
    EXPECT_EQ(desktop.terminations, 1);
    EXPECT_TRUE(logs.containsPrefix("Glimmerdock: installed update 0.2.0"));

    installNow();  // a second call must not swap again
    EXPECT_EQ(desktop.terminations, 1);
}

// The signature was already checked after the download, but the file then lies on disk until the
// install. This test changes it in between and expects installNow() to check again. The
// replacement is a well-formed archive of a proper bundle, so its contents alone give no reason to
// refuse it.
TEST_F(UpdaterTest, StagedArchiveSwappedAfterDownload_NothingUnsignedIsInstalled)
{
    // Build "666": what another program puts in the staging folder between download and install.
    makeBundle(root + "/evil/Glimmerdock.app", "666");
    const std::string evil = root + "/evil/Glimmerdock.app.tar.gz";
    ASSERT_TRUE(run({"tar", "-czf", evil, "-C", root + "/evil", "Glimmerdock.app"}));
    struct Case {
        const char* name;
        std::function<void(const std::string& staged)> swap;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"replaced by another archive",
         [&](const std::string& staged) {
             // The staged file has to go first: copy_file fails by default if the target exists,
             // and so does create_symlink in the next case.
             fs::remove(staged);
             fs::copy_file(evil, staged);
         },
         "the signature does not match"},
        {"replaced by a link to another archive",
         [&](const std::string& staged) {
             fs::remove(staged);
             fs::create_symlink(evil, staged);
         },
         "the staged archive is a link"},
    };
    server.set("/feed.json", {feed().dump()});
    server.set("/Glimmerdock.app.tar.gz", {archiveBytes});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        delivered.clear();
        // Without this, the function from the previous case would satisfy the check below even if
        // nothing was delivered this time.
        installNow = nullptr;
        start(settings());
        queue.runUntilIdleWaiting(10, [&] { return !delivered.empty(); });
        ASSERT_TRUE(installNow) << ::testing::PrintToString(logs.lines());
        auto staged = stagedArchives();
        // Exactly one file is expected, so staged[0] below is certain to be the archive.
        ASSERT_EQ(staged.size(), 1u);
        c.swap(updater::stagingFolder(bundle) + "/" + staged[0]);

        installNow();
        EXPECT_EQ(bundleBuild(), "1") << "an unsigned archive was installed";
        EXPECT_EQ(desktop.terminations, 0);
        EXPECT_TRUE(desktop.spawned.empty());
        EXPECT_TRUE(logs.contains("Glimmerdock: could not install update 0.2.0: " + c.why))
            << ::testing::PrintToString(logs.lines());
        // The old updater must be gone before the next start(), so that two of them do not work on
        // the same staging folder.
        updater.reset();
    }
}

// The feed offers the installed build 1, so nothing is downloaded or installed. If the staging
// folder and the backup are gone afterwards, the cleanup at start removed them, not a later
// install.
TEST_F(UpdaterTest, Start_RemovesWhatAnEarlierRunLeftBehind)
{
    writeAll(updater::stagingFolder(bundle) + "/update-3.tar.gz", "an update never installed");
    writeAll(bundle + ".old/Info.json", "{}");
    server.set("/feed.json", {feed(1).dump()});
    start(settings());
    ASSERT_TRUE(waitForLog("Glimmerdock: no newer update"));
    EXPECT_FALSE(fs::exists(updater::stagingFolder(bundle)));
    EXPECT_FALSE(fs::exists(bundle + ".old"));
    EXPECT_EQ(bundleBuild(), "1");
}

// Each case begins with a correct feed and archive and spoils one thing through change(). Whatever
// goes wrong, the expected line must be logged, nothing may be delivered, no archive may stay in
// the staging folder and the bundle must remain at build 1.
TEST_F(UpdaterTest, BadUpdates_InstallNothingAndKeepTheBundle)
{
    struct Case {
        const char* name;
        std::function<void(nlohmann::json& feed, std::string& archiveBody, LoopbackServer::Mode& mode)> change;
        // Some prefixes stop early, for example after "it has ", and leave the rest of the message
        // open.
        std::string logPrefix;
        // This counts requests for the usual archive path only. The case with the missing archive
        // asks for a different path, so it is false there although a download is tried.
        bool downloads;  // whether the archive is fetched at all
    };
    // The values are chosen so that one particular check has to catch each case. Flipping one bit
    // keeps the size, so only the signature can tell. Cutting 10 bytes or adding 4096 breaks the
    // announced size instead. The size 1 << 40 is 1,099,511,627,776 bytes and needs the cast,
    // because the shift would overflow a 32-bit int. Builds 0 and 1 test both sides of "not newer"
    // than the installed build 1.
    const std::vector<Case> cases = {
        {"signed by another key",
         [](nlohmann::json& f, std::string& body, LoopbackServer::Mode&) { f["signature"] = KeyPair().sign(body); },
         "Glimmerdock: update 0.2.0 deleted, not installed: the signature does not match", true},
        {"archive altered after signing",
         [](nlohmann::json&, std::string& body, LoopbackServer::Mode&) { body[body.size() / 2] ^= 0x01; },
         "Glimmerdock: update 0.2.0 deleted, not installed: the signature does not match", true},
        {"signature not Base64", [](nlohmann::json& f, std::string&, LoopbackServer::Mode&) { f["signature"] = "%%%"; },
         "Glimmerdock: update 0.2.0 deleted, not installed: the signature is not", true},
        {"unsigned", [](nlohmann::json& f, std::string&, LoopbackServer::Mode&) { f.erase("signature"); },
         "Glimmerdock: could not read the update feed: the update is not signed", false},
        {"connection cut short",
         [](nlohmann::json&, std::string&, LoopbackServer::Mode& m) { m = LoopbackServer::Mode::Cut; },
         "Glimmerdock: update 0.2.0 deleted, not installed: ", true},
        {"shorter than announced",
         [](nlohmann::json&, std::string& body, LoopbackServer::Mode&) { body.resize(body.size() - 10); },
         "Glimmerdock: update 0.2.0 deleted, not installed: it has ", true},
        {"larger than announced",
         [](nlohmann::json&, std::string& body, LoopbackServer::Mode&) { body += std::string(4096, 'x'); },
         "Glimmerdock: update 0.2.0 deleted, not installed: it is larger than announced", true},
        {"download hangs", [](nlohmann::json&, std::string&, LoopbackServer::Mode& m) { m = LoopbackServer::Mode::Hang; },
         "Glimmerdock: update 0.2.0 deleted, not installed: ", true},
        {"archive missing on the server",
         [](nlohmann::json& f, std::string&, LoopbackServer::Mode&) { f["url"] = "/missing.tar.gz"; },
         "Glimmerdock: update 0.2.0 deleted, not installed: ", false},
        {"archive on plain HTTP elsewhere",
         [](nlohmann::json& f, std::string&, LoopbackServer::Mode&) { f["url"] = "http://192.0.2.1/a.tar.gz"; },
         "Glimmerdock: update 0.2.0 deleted, not installed: plain HTTP is allowed only to a loopback address", false},
        {"older build", [this](nlohmann::json& f, std::string&, LoopbackServer::Mode&) { f = feed(0); },
         "Glimmerdock: no newer update", false},
        {"same build", [this](nlohmann::json& f, std::string&, LoopbackServer::Mode&) { f = feed(1); },
         "Glimmerdock: no newer update", false},
        {"announced size above the limit",
         [](nlohmann::json& f, std::string&, LoopbackServer::Mode&) { f["size"] = int64_t(1) << 40; },
         "Glimmerdock: update 0.2.0 refused: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        delivered.clear();
        nlohmann::json f = feed();
        std::string body = archiveBytes;
        LoopbackServer::Mode mode = LoopbackServer::Mode::Whole;
        c.change(f, body, mode);
        LoopbackServer local;  // a fresh server: a hung connection must not block the next case
        local.set("/feed.json", {f.dump()});
        local.set("/Glimmerdock.app.tar.gz", {body, mode});
        UpdaterSettings s = settings();
        // The archive URL in the feed is relative, so pointing the feed at this server also sends
        // the download there.
        s.feedURL = local.url("/feed.json");
        start(s);

        EXPECT_TRUE(waitForLog(c.logPrefix)) << ::testing::PrintToString(logs.lines());
        // Runs whatever is still queued, so that a late delivery would show up in the next check.
        queue.runUntilIdle();
        EXPECT_TRUE(delivered.empty());
        EXPECT_EQ(local.requests("/Glimmerdock.app.tar.gz") > 0, c.downloads);
        EXPECT_EQ(stagedArchives(), std::vector<std::string>{}) << "a refused archive is deleted";
        EXPECT_EQ(bundleBuild(), "1");
        // The updater is destroyed before the local server, which goes out of scope at the end of
        // this pass.
        updater.reset();
    }
}

// The log separates two kinds of failure: "could not check" when the feed was not fetched
// properly, and "could not read" when it arrived but its content was refused.
TEST_F(UpdaterTest, BadFeeds_AreLoggedAndNothingIsDownloaded)
{
    struct Case {
        const char* name;
        LoopbackServer::Response response;
        std::string logPrefix;
    };
    // In the raw string, \n is a JSON escape, so the parsed version holds a real line break and
    // could fake a second log line. The oversized feed is 200 * 1024 spaces plus two braces,
    // 204,802 bytes. Leading spaces are valid JSON, so the message must come from the size limit
    // and not from the parser.
    const std::vector<Case> cases = {
        {"not JSON", {"<html>hello</html>"}, "Glimmerdock: could not read the update feed: the feed is not a JSON object"},
        {"a JSON array", {"[1,2]"}, "Glimmerdock: could not read the update feed: the feed is not a JSON object"},
        {"version with a line break",
         {R"({"version":"1.0\nGlimmerdock: forged","build":9,"url":"/a","size":1,"signature":"x"})"},
         "Glimmerdock: could not read the update feed: the feed has no usable \"version\""},
        {"build not an integer", {R"({"version":"1.0","build":"nine","url":"/a","size":1,"signature":"x"})"},
         "Glimmerdock: could not read the update feed: the feed's \"build\" is not an integer"},
        {"no size", {R"({"version":"1.0","build":9,"url":"/a","signature":"x"})"},
         "Glimmerdock: could not read the update feed: the feed has no usable \"size\""},
        {"server error", {"", LoopbackServer::Mode::NotFound}, "Glimmerdock: could not check for updates: "},
        {"server hangs", {"", LoopbackServer::Mode::Hang}, "Glimmerdock: could not check for updates: "},
        {"feed too large", {std::string(200 * 1024, ' ') + "{}"}, "Glimmerdock: could not check for updates: more than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        LoopbackServer local;
        local.set("/feed.json", c.response);
        UpdaterSettings s = settings();
        s.feedURL = local.url("/feed.json");
        start(s);
        EXPECT_TRUE(waitForLog(c.logPrefix)) << ::testing::PrintToString(logs.lines());
        queue.runUntilIdle();
        EXPECT_TRUE(delivered.empty());
        // The feeds in the table that name an archive all use the path /a, so this count shows
        // that none was fetched.
        EXPECT_EQ(local.requests("/a"), 0);
        EXPECT_FALSE(fs::exists(updater::stagingFolder(bundle)));
        // The refused version text must not reach the log in any form, not even inside the error
        // message.
        for (const auto& line : logs.lines()) EXPECT_EQ(line.find("forged"), std::string::npos) << line;
        updater.reset();
    }
}

// The manual queue has its own clock, so the interval passes without real waiting. The first check
// runs at start and the second one when the clock has moved by 100: advance(99) must not trigger
// it, and the following advance(1) must.
TEST_F(UpdaterTest, Check_RepeatsEveryIntervalAndNeverRefetchesAHeldUpdate)
{
    server.set("/feed.json", {feed().dump()});
    server.set("/Glimmerdock.app.tar.gz", {archiveBytes});
    UpdaterSettings s = settings();
    s.checkInterval = 100;
    start(s);
    queue.runUntilIdleWaiting(10, [&] { return !delivered.empty(); });
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(server.requests("/feed.json"), 1);

    queue.advance(99);
    EXPECT_EQ(server.requests("/feed.json"), 1);
    queue.advance(1);
    // The second check reads the same feed again and finds that it already holds build 2. The feed
    // is therefore requested twice but the archive once, and the callback is not called again.
    ASSERT_TRUE(waitForLog("Glimmerdock: update 0.2.0 is already downloaded"));
    EXPECT_EQ(server.requests("/feed.json"), 2);
    EXPECT_EQ(server.requests("/Glimmerdock.app.tar.gz"), 1) << "the held update is not downloaded again";
    EXPECT_EQ(delivered.size(), 1u);
}

// Covers an updater that is destroyed after its background work has finished but before the main
// queue has passed the result on. The queued result must then do nothing.
TEST_F(UpdaterTest, Destroyed_BeforeTheResultArrivesDeliversNothing)
{
    server.set("/feed.json", {feed().dump()});
    server.set("/Glimmerdock.app.tar.gz", {archiveBytes});
    start(settings());
    // The main queue does not run while the check finishes, so its result waits there.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // This polls the log directly instead of calling waitForLog, which would run the main queue
    // and deliver the result too early.
    while (!logs.containsPrefix("Glimmerdock: verified update") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(logs.containsPrefix("Glimmerdock: verified update"));
    updater.reset();
    // The condition is never true, so the queue runs for the full 0.2 seconds and a stray delivery
    // has time to appear.
    queue.runUntilIdleWaiting(0.2, [] { return false; });
    EXPECT_TRUE(delivered.empty());
}

// Without a key no archive could be verified, so the updater has to stop after reading the feed,
// before it spends a download.
TEST_F(UpdaterTest, NoPublicKey_NothingIsDownloaded)
{
    server.set("/feed.json", {feed().dump()});
    server.set("/Glimmerdock.app.tar.gz", {archiveBytes});
    UpdaterSettings s = settings();
    s.publicKey = "";
    start(s);
    EXPECT_TRUE(waitForLog("Glimmerdock: update 0.2.0 not downloaded: UpdatePublicKey"));
    EXPECT_EQ(server.requests("/Glimmerdock.app.tar.gz"), 0);
}

// Calls installArchive directly, with no feed and no signature, so that only its own checks on the
// archive's contents can refuse it.
TEST_F(UpdaterTest, Install_RefusesArchivesThatReachOutside)
{
    struct Case {
        const char* name;
        std::vector<std::string> tarArguments;  // run in root/release
        std::string why;
    };
    const std::string out = root + "/bad.tar.gz";
    fs::create_directories(root + "/release/evil");
    writeAll(root + "/release/evil/x", "x");
    // The link affects only the last case, which packs the whole bundle folder. The others name
    // single members, and the archive from SetUp was made before the link existed.
    fs::create_symlink("/etc", root + "/release/Glimmerdock.app/link");
    // The P option keeps leading slashes and ".." in member names, which tar would otherwise
    // strip. The transform renames Glimmerdock.app/Info.json to Glimmerdock.app/../../x, which
    // points one level above the folder it is unpacked in. The cases without P need no such names.
    const std::vector<Case> cases = {
        {"dot-dot member", {"-czPf", out, "--transform", "s,^Glimmerdock.app/Info.json,Glimmerdock.app/../../x,",
                            "Glimmerdock.app/Info.json", "Glimmerdock.app/bin"},
         "the archive holds a path with \"..\""},
        {"absolute member", {"-czPf", out, (root + "/release/evil/x"), "Glimmerdock.app/bin"},
         "the archive holds an absolute path"},
        {"something besides the bundle", {"-czf", out, "Glimmerdock.app/bin", "evil"},
         "the archive holds something besides Glimmerdock.app"},
        {"a symbolic link", {"-czf", out, "Glimmerdock.app"}, "the archive holds a link or a special file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"tar", "-C", root + "/release"};
        argv.insert(argv.end(), c.tarArguments.begin(), c.tarArguments.end());
        ASSERT_TRUE(run(argv));
        std::string error;
        // Each case overwrites the same file, so its bytes are read anew here.
        EXPECT_FALSE(updater::installArchive(bytesOf(out), bundle, unpacker, &error));
        EXPECT_EQ(error, c.why);
        EXPECT_EQ(bundleBuild(), "1");
        EXPECT_FALSE(fs::exists(root + "/x")) << "nothing was written outside";
        EXPECT_FALSE(fs::exists(bundle + ".old"));
    }
    // The link has to go, or the next archive would be refused for the link and the check for the
    // executable would not be reached.
    fs::remove(root + "/release/Glimmerdock.app/link");
    fs::remove_all(root + "/release/evil");
    // An archive without the executable leaves the running bundle in place.
    fs::remove(root + "/release/Glimmerdock.app/bin/glimmerdock");
    ASSERT_TRUE(run({"tar", "-czf", out, "-C", root + "/release", "Glimmerdock.app"}));
    std::string error;
    EXPECT_FALSE(updater::installArchive(bytesOf(out), bundle, unpacker, &error));
    EXPECT_EQ(error, "the archive holds no bin/glimmerdock");
    EXPECT_EQ(bundleBuild(), "1");
    // Here only the refusal and the untouched bundle are checked. The error text is left open.
    writeAll(out, "not gzip at all");
    EXPECT_FALSE(updater::installArchive(bytesOf(out), bundle, unpacker, &error));
    EXPECT_EQ(bundleBuild(), "1");
}

// HTTPS may go to any host, while plain HTTP needs a literal loopback address. The table probes
// the edges: a scheme in capitals, another address in the 127 block, the first one after that
// block, and a host name that merely begins like a loopback address.
TEST(UpdaterRules, URLs_HTTPSOrLoopbackHTTPOnly)
{
    struct Case {
        const char* url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://example.org/feed.json", true},
        {"HTTPS://example.org/feed.json", true},
        {"http://127.0.0.1:8080/feed.json", true},
        {"http://127.4.5.6/feed.json", true},
        {"http://[::1]:9000/feed.json", true},
        {"http://example.org/feed.json", false},
        {"http://localhost/feed.json", false},  // a name may resolve anywhere
        {"http://128.0.0.1/feed.json", false},
        {"http://127.0.0.1.example.org/feed.json", false},
        {"http://[::2]/feed.json", false},
        {"ftp://example.org/feed.json", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    TransferCurl transfer;
    for (const auto& c : cases) {
        // Declared inside the loop, so a reason left over from an earlier case cannot hide a
        // missing one.
        std::string why;
        EXPECT_EQ(updater::isAllowedURL(transfer, c.url, &why), c.allowed) << c.url;
        if (!c.allowed) {
            EXPECT_FALSE(why.empty()) << c.url;
        }
    }
}

// Only parses, so nothing is requested from the host. The relative path replaces the last part of
// the feed's URL: files/a.tar.gz takes the place of feed.json below releases. The build is given
// as the string "7" and still comes out as the number 7, whereas BadFeeds shows that "nine" is
// refused.
TEST(UpdaterRules, Feed_RelativeURLResolvesAgainstTheFeed)
{
    std::string error;
    TransferCurl transfer;
    auto item = updater::parseFeed(R"({"version":"1.2","build":"7","url":"files/a.tar.gz","size":5,"signature":"s"})",
                                   "https://example.org/releases/feed.json", transfer, &error);
    // The checks below dereference item, so the test has to stop here if parsing failed.
    ASSERT_TRUE(item) << error;
    EXPECT_EQ(item->url, "https://example.org/releases/files/a.tar.gz");
    EXPECT_EQ(item->build, 7);
    EXPECT_EQ(item->size, 5);
}

}  // namespace
}  // namespace gd::test
