// The updater's own rules against the fake transfer and unpacker: what is unpacked is always
// the bytes that were verified, read once when the update is installed, from a staging
// folder only we can write; anything changed after the download installs nothing.

#include "fakes/FakePlatform.h"
#include "fakes/FakeTransfer.h"
#include "fakes/FakeUnpacker.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualMainQueue.h"
#include "fakes/Releases.h"
#include "platform/Bundle.h"
#include "update/Archive.h"
#include "update/Feed.h"
#include "update/Staging.h"
#include "update/Updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace gd::test {
namespace {

namespace fs = std::filesystem;

// Runs the updater from reading the feed to swapping the bundle, in a temporary folder with a fake
// transfer, unpacker and desktop. The usual path is offerSignedUpdate, startUpdater, then running
// the main queue until the update is delivered; the install function is only stored, so a test can
// tamper with the staging folder before calling installNow. Results are read from the bundle on
// disk, the fakes' records and the log. Other tests call installArchive, isNewer and
// checkArchiveMembers directly, without feed or signature.
constexpr const char* kFeedURL = "https://updates.example/glimmerdock/feed.json";
constexpr const char* kArchiveURL = "https://updates.example/Glimmerdock.app.tar.gz";

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The queue is installed before any updater exists, since downloadUpdate gets its results
        // by running this queue.
        setMainQueue(&queue);
        // mkdtemp replaces the X characters in place, so the root can be taken from the string
        // only after the call.
        std::string tmpl = (fs::temp_directory_path() / "gd-update-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        bundle = root + "/apps/Glimmerdock.app";
        makeBundle(bundle, "1");
        signedArchive = FakeUnpacker::bundle("2");
    }
    void TearDown() override
    {
        // The updater goes first, then the queue is drained while it is still installed and the
        // fixture's members are alive, so work posted late has somewhere to run. Only then is the
        // main queue unset.
        updater.reset();
        queue.runUntilIdle();
        setMainQueue(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Serves a feed offering build 2 at `url` (the feed's own spelling of the archive's place)
    // and its signed archive.
    void offerSignedUpdate(const std::string& url)
    {
        transfer.set(kFeedURL, {nlohmann::json{{"version", "0.2.0"},
                                               {"build", 2},
                                               {"url", url},
                                               {"size", signedArchive.size()},
                                               {"signature", keys.sign(signedArchive)}}
                                    .dump()});
        // The archive is served under its absolute address whatever spelling the feed uses, so a
        // relative one works only if the updater resolves it against the feed's address.
        transfer.set(kArchiveURL, {signedArchive});
    }

    // The updater of build 1 of this bundle, reading the feed; what it hands over is recorded.
    void startUpdater()
    {
        UpdaterSettings s;
        s.feedURL = kFeedURL;
        s.publicKey = keys.publicBase64();
        s.bundlePath = bundle;
        s.currentBuild = "1";
        s.currentVersion = "0.1.0";
        // The callback takes the update by returning true but does not install it. That leaves a
        // gap between download and installation which the tests use.
        updater = factory.start(s, desktop, [this](const std::string& version, std::function<void()> install) {
            delivered.push_back(version);
            installNow = std::move(install);
            return true;
        });
    }

    // Offers the update, starts the updater and waits for the update to be handed over.
    void downloadUpdate()
    {
        // The leading slash makes this relative to the host, not to the feed's folder: it resolves
        // to kArchiveURL and not to a path below "/glimmerdock/".
        offerSignedUpdate("/Glimmerdock.app.tar.gz");
        startUpdater();
        queue.runUntilIdleWaiting(10, [&] { return !delivered.empty(); });
        ASSERT_EQ(delivered, std::vector<std::string>{"0.2.0"}) << ::testing::PrintToString(logs.lines());
    }

    std::string staging() const { return updater::stagingFolder(bundle); }
    // The one archive held in the staging folder.
    std::string stagedArchive() const
    {
        std::vector<std::string> found;
        std::error_code ec;
        // With an error code, a missing folder gives an empty loop instead of an exception. The
        // extension of "x.tar.gz" is ".gz", so an unfinished download ending in ".part" is not
        // counted.
        for (const auto& e : fs::directory_iterator(staging(), ec))
            if (e.path().extension() == ".gz") found.push_back(e.path().string());
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::string() : found[0];
    }
    std::string bundleBuild() const
    {
        // The bundle is loaded afresh on each call, so the answer is what is on disk now. A bundle
        // without readable information gives an empty string.
        auto b = Bundle::load(bundle);
        return b.info ? b.info->value("CFBundleVersion", "") : "";
    }

    ManualMainQueue queue;
    LogCapture logs;
    KeyPair keys;
    FakeTransfer transfer;
    FakeUnpacker unpacker;
    FakeDesktop desktop;
    // The factory is built from the transfer and the unpacker, so it is declared after them; the
    // updater comes later still and is destroyed before all three.
    FeedUpdaterFactory factory{transfer, unpacker};
    std::unique_ptr<Updater> updater;
    std::vector<std::string> delivered;
    std::function<void()> installNow;
    std::string root, bundle, signedArchive;
};

TEST_F(UpdateTest, Install_UnpacksTheBytesThatWereSigned)
{
    downloadUpdate();
    struct stat st {};
    // lstat does not follow links, so a link to a private folder would not pass. The mask 07777
    // drops the file type and keeps the permission and special bits.
    ASSERT_EQ(lstat(staging().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the staging folder is ours alone";
    ASSERT_EQ(lstat(stagedArchive().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(unpacker.listed.empty()) << "nothing is unpacked before the controller says so";

    installNow();
    EXPECT_EQ(bundleBuild(), "2");
    // One listing and one extraction, both given exactly the signed bytes, show that the checked
    // data is also the unpacked data.
    EXPECT_EQ(unpacker.listed, std::vector<std::string>{signedArchive});
    EXPECT_EQ(unpacker.extracted, std::vector<std::string>{signedArchive});
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(bundle + ".old"));
    // A finished installation starts the relaunch helper once, with this process's id and the
    // bundle path, and asks the program to end once.
    ASSERT_EQ(desktop.spawned.size(), 1u);
    EXPECT_EQ(desktop.spawned[0].second, relaunchArguments(desktop.processID(), bundle));
    EXPECT_EQ(desktop.terminations, 1);
}

TEST_F(UpdateTest, Install_StagedArchiveChangedAfterDownload_NothingUnsignedIsInstalled)
{
    // This is a well-formed bundle, so nothing but the missing signature keeps it out. If it were
    // installed, the build would read "666".
    const std::string unsignedArchive = FakeUnpacker::bundle("666");
    struct Case {
        const char* name;
        std::function<void(const std::string& staged)> change;
        std::string why;  // of "Glimmerdock: could not install update 0.2.0: …"
        bool asRoot = false;  // needs to give a file away to another user
    };
    const std::vector<Case> cases = {
        {"replaced by an unsigned archive",
         [&](const std::string& staged) {
             fs::remove(staged);
             writeAll(staged, unsignedArchive);
         },
         "the signature does not match"},
        {"rewritten in place",
         [&](const std::string& staged) {
             // Truncating keeps the same file with its owner and mode, so the ownership and type
             // checks still pass and only the signature can expose the change.
             int fd = open(staged.c_str(), O_WRONLY | O_TRUNC);
             ASSERT_EQ(write(fd, unsignedArchive.data(), unsignedArchive.size()), ssize_t(unsignedArchive.size()));
             close(fd);
         },
         "the signature does not match"},
        {"replaced by a link to a signed copy outside",
         [&](const std::string& staged) {
             // The bytes behind the link are correctly signed. The refusal must therefore come
             // from the link itself, not from the contents.
             writeAll(root + "/elsewhere.tar.gz", signedArchive);
             fs::remove(staged);
             fs::create_symlink(root + "/elsewhere.tar.gz", staged);
         },
         "the staged archive is a link"},
        {"replaced by a FIFO",
         [&](const std::string& staged) {
             // A blocking open of a FIFO for reading waits for a writer, and there is none here,
             // so the type has to be found out without such an open.
             fs::remove(staged);
             ASSERT_EQ(mkfifo(staged.c_str(), 0600), 0);
         },
         "the staged archive is not a regular file"},
        {"staging folder replaced by a link",
         [&](const std::string&) {
             // The rename keeps the folder's contents and mode, so the link leads to a folder that
             // would pass on its own. Only the link in its place is wrong.
             fs::rename(staging(), root + "/moved");
             fs::create_symlink(root + "/moved", staging());
         },
         staging() + ": is a link, not a private folder of ours"},
        {"staging folder opened to others",
         [&](const std::string&) { fs::permissions(staging(), fs::perms::all); },
         staging() + ": is not a private folder of ours"},
        {"staging folder given to another user",
         [&](const std::string&) { ASSERT_EQ(chown(staging().c_str(), 65534, 65534), 0); },
         staging() + ": is not a private folder of ours", true},
        {"archive given to another user",
         [&](const std::string& staged) { ASSERT_EQ(chown(staged.c_str(), 65534, 65534), 0); },
         "the staged archive is not ours", true},
    };
    for (const auto& c : cases) {
        // Giving a file to another user normally needs root, so these cases are passed over for an
        // ordinary user.
        if (c.asRoot && geteuid() != 0) continue;
        SCOPED_TRACE(c.name);
        // The fakes and records are shared by all the cases. Above all, delivered must be empty
        // again, because downloadUpdate waits until it is not, and a leftover entry would end that
        // wait at once.
        logs.clear();
        delivered.clear();
        unpacker.listed.clear();
        unpacker.extracted.clear();
        desktop.spawned.clear();
        desktop.terminations = 0;
        fs::remove_all(bundle);  // a case that failed must not decide the next one
        makeBundle(bundle, "1");
        downloadUpdate();
        // The change falls after the update was verified and handed over but before it is
        // installed, so only checks made at installation can catch it.
        c.change(stagedArchive());

        installNow();
        EXPECT_EQ(bundleBuild(), "1") << "a changed archive was installed";
        EXPECT_TRUE(unpacker.listed.empty());
        EXPECT_TRUE(unpacker.extracted.empty());
        EXPECT_TRUE(desktop.spawned.empty());
        EXPECT_EQ(desktop.terminations, 0);
        // The exact reason is compared, so a case cannot pass by being refused on some other
        // ground.
        EXPECT_TRUE(logs.contains("Glimmerdock: could not install update 0.2.0: " + c.why))
            << ::testing::PrintToString(logs.lines());
        // Removing a link does not touch its target, so "moved" needs its own removal; otherwise
        // its contents would outlive the case.
        updater.reset();
        std::error_code ec;
        fs::remove_all(staging(), ec);
        fs::remove_all(root + "/moved", ec);
    }
}

TEST_F(UpdateTest, Install_ArchiveSwappedWhileInstalling_TheVerifiedBytesAreUnpacked)
{
    downloadUpdate();
    const std::string staged = stagedArchive();
    // Between the listing and the unpacking: a copy that reads the path again gets this one.
    unpacker.afterList = [&] {
        // The file is replaced after the members were listed. Build "2" below proves that
        // extraction uses the bytes already in memory and not the path.
        fs::remove(staged);
        writeAll(staged, FakeUnpacker::bundle("666"));
    };
    installNow();
    EXPECT_EQ(bundleBuild(), "2");
    EXPECT_EQ(unpacker.extracted, std::vector<std::string>{signedArchive});
}

TEST_F(UpdateTest, Download_ReplacedBeforeItIsStaged_IsDeletedNotHandedOver)
{
    // Just after the body was written, while the updater still holds the file it wrote.
    transfer.afterTransfer = [&](const std::string& url) {
        // The hook also fires for the feed, when there is no downloaded archive to replace yet.
        if (url != kArchiveURL) return;
        const std::string part = staging() + "/Glimmerdock.app.tar.gz.part";
        // Removing the name does not affect the file the updater holds open. From here on the path
        // leads to a different file from the one that was written, and that difference is the
        // reason logged.
        fs::remove(part);
        writeAll(part, FakeUnpacker::bundle("666"));
    };
    offerSignedUpdate(kArchiveURL);
    startUpdater();
    const std::string line = "Glimmerdock: update 0.2.0 deleted, not installed: the downloaded archive was replaced";
    queue.runUntilIdleWaiting(10, [&] { return logs.contains(line); });
    EXPECT_TRUE(logs.contains(line)) << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: verified update"));
    EXPECT_TRUE(delivered.empty());
    // The replaced download is not kept: the whole staging folder has to be gone.
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(UpdateTest, Download_StagingFolderNotPrivate_NothingIsDownloaded)
{
    struct Case {
        const char* name;
        std::function<void()> make;  // after the feed was read, when the folder is about to be made
        std::string why;
        bool asRoot = false;
    };
    const std::vector<Case> cases = {
        {"a link to a folder elsewhere", [&] { fs::create_symlink(root + "/elsewhere", staging()); },
         staging() + ": is a link, not a private folder of ours"},
        {"a folder others can write",
         [&] {
             fs::create_directory(staging());
             // The mode is set in a separate step because the umask would take bits away from a
             // newly created folder.
             fs::permissions(staging(), fs::perms::all);
         },
         staging() + ": is not a private folder of ours"},
        {"another user's folder",
         [&] {
             fs::create_directory(staging());
             // The mode is made exactly right for the owner, so the foreign owner is the one thing
             // left to object to.
             fs::permissions(staging(), fs::perms::owner_all);
             ASSERT_EQ(chown(staging().c_str(), 65534, 65534), 0);
         },
         staging() + ": is not a private folder of ours", true},
    };
    // The link's target exists beforehand, so writing through the link would succeed and leave
    // something behind for the emptiness check.
    fs::create_directories(root + "/elsewhere");
    for (const auto& c : cases) {
        if (c.asRoot && geteuid() != 0) continue;
        SCOPED_TRACE(c.name);
        logs.clear();
        // The folder is put in place between the reading of the feed and the download. The hook
        // refers to the current case, so it is cleared before the loop moves on.
        transfer.afterTransfer = [&](const std::string& url) {
            if (url == kFeedURL) c.make();
        };
        offerSignedUpdate(kArchiveURL);
        startUpdater();
        const std::string line = "Glimmerdock: could not download update 0.2.0: " + c.why;
        queue.runUntilIdleWaiting(10, [&] { return logs.contains(line); });
        EXPECT_TRUE(logs.contains(line)) << ::testing::PrintToString(logs.lines());
        // No request at all means that the folder is checked before the archive is fetched, not
        // afterwards.
        EXPECT_EQ(transfer.requests(kArchiveURL), 0);
        EXPECT_TRUE(fs::is_empty(root + "/elsewhere")) << "nothing is written through the link";
        EXPECT_TRUE(delivered.empty());
        updater.reset();
        queue.runUntilIdle();
        transfer.afterTransfer = nullptr;
        std::error_code ec;
        fs::remove_all(staging(), ec);
    }
}

TEST_F(UpdateTest, Install_RefusedMembersAreNeverUnpacked)
{
    struct Case {
        const char* name;
        FakeUnpacker::Entry member;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a way out", {"Glimmerdock.app/../../x", '-', "x"}, "the archive holds a path with \"..\""},
        {"a link", {"Glimmerdock.app/Resources", 'l', "/etc"}, "the archive holds a link or a special file"},
        {"a device", {"Glimmerdock.app/tty", 'c', ""}, "the archive holds a link or a special file"},
    };
    // The fake archive is a JSON list of members, so an unwanted one can simply be appended to a
    // complete, valid bundle.
    auto members = nlohmann::json::parse(FakeUnpacker::bundle("2"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unpacker.extracted.clear();
        auto archive = members;
        archive.push_back({{"name", c.member.name}, {"type", std::string(1, c.member.type)}, {"data", c.member.data}});
        std::string error;
        // Calling installArchive directly leaves the signature out, so the member check has to
        // refuse the archive by itself. One bad member at the end rejects the good ones before it
        // as well.
        EXPECT_FALSE(updater::installArchive(bytes(archive.dump()), bundle, unpacker, &error));
        EXPECT_EQ(error, c.why);
        EXPECT_TRUE(unpacker.extracted.empty());
        EXPECT_EQ(bundleBuild(), "1");
    }
}

TEST_F(UpdateTest, Install_FailureLeavesTheRunningBundle)
{
    struct Case {
        const char* name;
        std::string archive;
        std::optional<int> failAfter;
        std::string why;
    };
    // An empty failAfter lets the unpacking finish, so the last two cases fail on what was
    // unpacked. In the first, the archive is complete and the unpacker itself stops.
    const std::vector<Case> cases = {
        {"unpacking stops halfway", FakeUnpacker::bundle("2"), 2, "tar failed: unexpected end of file"},
        {"no executable",
         FakeUnpacker::pack({{"Glimmerdock.app/", 'd', ""}, {"Glimmerdock.app/Info.json", '-', "{}"}}), {},
         "the archive holds no bin/glimmerdock"},
        {"no readable Info.json",
         FakeUnpacker::pack({{"Glimmerdock.app/bin/glimmerdock", '-', "#!/bin/sh\n"},
                             {"Glimmerdock.app/Info.json", '-', "{not json"}}),
         {}, "the archive holds no readable Info.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unpacker.failAfter = c.failAfter;
        std::string error;
        EXPECT_FALSE(updater::installArchive(bytes(c.archive), bundle, unpacker, &error));
        EXPECT_EQ(error, c.why);
        // Whether unpacking or the check after it fails, the running bundle must still be in
        // place, executable included, with no ".old" copy beside it.
        EXPECT_EQ(bundleBuild(), "1");
        EXPECT_TRUE(fs::is_regular_file(bundle + "/bin/glimmerdock"));
        EXPECT_FALSE(fs::exists(bundle + ".old"));
        EXPECT_FALSE(fs::exists(staging() + "/unpack")) << "a half-unpacked bundle is not kept";
    }
}

TEST(UpdateRules, IsNewer_ByBuildElseByVersion)
{
    struct Case {
        const char* version;
        std::optional<int64_t> build;
        const char* currentBuild;
        const char* currentVersion;
        bool newer;
    };
    // With two integer builds the version is ignored: 3 is less than 11, so "9.9.9" is not newer.
    // Otherwise versions are compared part by part as numbers, which puts "0.10.0" above "0.9.0"
    // although it sorts lower as text. Equal versions, and "beta" against "1.0", are not newer.
    const std::vector<Case> cases = {
        {"0.2.0", 12, "11", "0.1.0", true},
        {"0.2.0", 11, "11", "0.1.0", false},
        {"9.9.9", 3, "11", "0.1.0", false},  // the build decides when both are integers
        {"0.10.0", std::nullopt, "11", "0.9.0", true},
        {"0.9.0", std::nullopt, "11", "0.10.0", false},
        {"1.0", std::nullopt, "x", "1.0", false},
        {"1.0.1", 5, "", "1.0", true},  // no build of ours: the version decides
        {"beta", std::nullopt, "1", "1.0", false},
    };
    for (const auto& c : cases) {
        updater::FeedItem item;
        item.version = c.version;
        item.build = c.build;
        EXPECT_EQ(updater::isNewer(item, c.currentBuild, c.currentVersion), c.newer)
            << c.version << " / " << c.currentBuild << " / " << c.currentVersion;
    }
}

TEST(UpdateRules, ArchiveMembers_OnlyTheBundleItself)
{
    struct Case {
        std::vector<ArchiveMember> members;
        bool accepted;
    };
    // Names must begin with exactly "Glimmerdock.app/", optionally after "./", so
    // "Glimmerdock.app.evil/x" and the lower-case spelling fail. A ".." part is refused wherever
    // it stands. Only plain files and folders are accepted as types, and one stray member such as
    // "Other/x" rejects the whole list. An empty list is refused too, since it holds no bundle.
    const std::vector<Case> cases = {
        {{{"Glimmerdock.app/", 'd'}, {"Glimmerdock.app/bin/", 'd'}, {"Glimmerdock.app/bin/glimmerdock", '-'}}, true},
        {{{"./Glimmerdock.app/", 'd'}, {"./Glimmerdock.app/Info.json", '-'}}, true},
        {{{"Glimmerdock.app/../x", '-'}}, false},
        {{{"Glimmerdock.app/bin/../../../etc/x", '-'}}, false},
        {{{"Glimmerdock.app/..", 'd'}}, false},
        {{{"/Glimmerdock.app/Info.json", '-'}}, false},
        {{{"Glimmerdock.app/Info.json", '-'}, {"Other/x", '-'}}, false},
        {{{"Glimmerdock.app.evil/x", '-'}}, false},
        {{{"glimmerdock.app/x", '-'}}, false},
        {{{"Glimmerdock.app/link", 'l'}}, false},
        {{{"Glimmerdock.app/hard", 'h'}}, false},
        {{{"Glimmerdock.app/fifo", 'p'}}, false},
        {{{"Glimmerdock.app/tty", 'c'}}, false},
        {{{"Glimmerdock.app/disk", 'b'}}, false},
        {{{"Glimmerdock.app/sparse", 'S'}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string error;
        std::string shown;
        for (const auto& m : c.members) shown += std::string(1, m.type) + " " + m.name + "; ";
        EXPECT_EQ(updater::checkArchiveMembers(c.members, &error), c.accepted) << shown;
        // The error text is filled exactly when the list is refused, so callers can rely on
        // finding a reason.
        EXPECT_EQ(error.empty(), c.accepted) << error;
    }
}

}  // namespace
}  // namespace gd::test
