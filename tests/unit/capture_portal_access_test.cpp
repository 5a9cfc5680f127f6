// The screen-recording permission of the controller on GNOME's backend: the controller with
// the real portal client (ScreenCapturePortal), a Screenshot portal and a permission store of
// our own on a private session bus, and a stand-in `gnome-control-center` on PATH that only
// records how it was started. The permission's states: never asked (the desktop asks at the
// first screenshot), refused and not yet asked by us, refused after we asked, granted later in
// the settings, and a desktop without the portal. A refusal is said in one line and one
// notification; the overlay keeps working.

#include "fakes/ControllerHarness.h"
#include "fakes/FakeScreenshotPortal.h"

#include <gio/gio.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace gd::test {
namespace {

class PortalAccess : public ControllerHarness {
protected:
    void SetUp() override
    {
        ControllerHarness::SetUp();
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        shots_ = root + "/shots";
        std::filesystem::create_directories(shots_);
        portal.emplace();
        std::filesystem::create_directories(root + "/bin");
        // Records its arguments, one a line, and ends: the desktop's settings as a process.
        const std::string settings = root + "/bin/gnome-control-center";
        std::ofstream(settings) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << root << "/settings-opened'\n";
        chmod(settings.c_str(), 0755);
        saveEnv("PATH", root + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    }
    void TearDown() override
    {
        ControllerHarness::TearDown();
        capture_.reset();
        portal.reset();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

    // The controller over the portal client, with the page ready.
    void start()
    {
        ScreenCapturePortal::Options o;
        o.answerTimeoutMs = 3000;
        o.folders = {shots_};
        o.notice = &notice;
        o.desktop = "GNOME";
        capture_ = std::make_unique<ScreenCapturePortal>(std::move(o));
        app = AppDelegate::create(Platform{fake.windows, fake.screens, *capture_, fake.hotKeys, fake.desktop,
                                           fake.loginItem, nullptr, &fake.notifications});
        app->createWindow();
        pageReady();
    }

    // The portal grants the next screenshot with a fresh file.
    void portalGrants()
    {
        const std::string shot = shots_ + "/Screenshot.png";
        portal->answer({.response = 0,
                       .write = [shot] {
                           std::vector<uint8_t> grey(size_t(64) * 36 * 4, 180);
                           images::writePNG(images::fromPixels(64, 36, PixelFormat::RGBA8, grey.data()), shot);
                       },
                       .results = [this, shot] {
                           GVariantDict d;
                           g_variant_dict_init(&d, nullptr);
                           gchar* uri = g_filename_to_uri(shot.c_str(), nullptr, nullptr);
                           g_variant_dict_insert(&d, "uri", "s", uri);
                           g_free(uri);
                           return g_variant_dict_end(&d);
                       }});
    }

    // The bus and the controller's queue, in turns, until `done` or the time is up.
    bool spinUntil(const std::function<bool()>& done, double seconds = 5)
    {
        const gint64 deadline = g_get_monotonic_time() + gint64(seconds * G_USEC_PER_SEC);
        while (!done() && g_get_monotonic_time() < deadline) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            runMain();
            g_usleep(2000);
        }
        return done();
    }
    // What a settled moment looks like: nothing more arrives for a short while.
    void settle(double seconds = 0.3)
    {
        spinUntil([] { return false; }, seconds);
    }

    std::vector<std::string> settingsOpened() const
    {
        std::vector<std::string> lines;
        std::ifstream in(root + "/settings-opened");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    bool noteUpForAScreenshot() { return app->isShown && app->captureOnly; }

    GTestDBus* bus_ = nullptr;
    std::string shots_;
    std::optional<FakeShotPortal> portal;  // made once the bus is up: it connects at once
    RecordingNotice notice;
    std::unique_ptr<ScreenCapturePortal> capture_;
};

TEST_F(PortalAccess, NeverAsked_TheFirstScreenshotGoesToTheDesktopWhichAsks)
{
    FakeStore store(std::nullopt);
    start();
    portalGrants();
    app->capture();
    ASSERT_TRUE(spinUntil([&] { return noteUpForAScreenshot(); })) << "no screenshot came";
    EXPECT_EQ(portal->requests(), 1);
    EXPECT_FALSE(defaultsStore.boolForKey("askedScreenAccess")) << "the desktop asked, not we";
    EXPECT_TRUE(settingsOpened().empty());
    EXPECT_TRUE(notice.told.empty());
}

TEST_F(PortalAccess, StoredRefusal_AskedOnceThenTheSettingsEachTime)
{
    FakeStore store(std::string("no"));
    start();
    // First: one request of ours, which is what shows the desktop's question; refused again.
    portal->answer({.response = 2});
    app->capture();
    EXPECT_TRUE(defaultsStore.boolForKey("askedScreenAccess"));
    ASSERT_TRUE(spinUntil([&] { return !notice.told.empty(); }));
    settle();
    EXPECT_EQ(portal->requests(), 1);
    EXPECT_FALSE(app->isShown) << "nothing is captured while refused";
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: the screenshot permission was not granted: the "
                                                     "desktop refused the screenshot; allow it in the desktop's "
                                                     "privacy settings"});
    EXPECT_EQ(notice.told.size(), 1u);
    EXPECT_TRUE(settingsOpened().empty());

    // After that the settings, every time, with one line and one notification each; no request.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        logs.clear();
        notice.told.clear();
        app->capture();
        ASSERT_TRUE(spinUntil([&] { return settingsOpened().size() == size_t(attempt); }));
        EXPECT_EQ(settingsOpened().back(), "privacy");
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: the desktop does not allow Glimmerdock to take "
                                                         "screenshots; opened its privacy settings (gnome-control-center)"});
        EXPECT_EQ(notice.told.size(), 1u);
        EXPECT_EQ(portal->requests(), 1);
    }
}

TEST_F(PortalAccess, Refused_TheOverlayStillShowsWithoutOpeningTheSettings)
{
    FakeStore store(std::string("no"));
    defaultsStore.setBool("askedScreenAccess", true);
    start();
    app->show();
    settle();
    EXPECT_TRUE(app->isShown) << "a refused permission took the overlay with it";
    EXPECT_FALSE(app->snapshot) << "a frozen picture without the permission";
    EXPECT_TRUE(settingsOpened().empty()) << "showing the overlay opened the settings";
    EXPECT_EQ(portal->requests(), 0);
}

TEST_F(PortalAccess, RefusedInTheDialog_SaidThenAskedAgainOnce)
{
    FakeStore store(std::nullopt);
    start();
    // Never asked: the screenshot goes to the desktop, and the user says no there.
    portal->answer({.response = 2});
    app->capture();
    ASSERT_TRUE(spinUntil([&] { return !notice.told.empty(); }));
    settle();
    EXPECT_FALSE(app->takingScreenshot);
    EXPECT_FALSE(app->isShown);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"Glimmerdock: screen capture failed: the desktop refused the "
                                                     "screenshot; allow it in the desktop's privacy settings"});
    EXPECT_EQ(notice.told.size(), 1u);

    // The next screenshot asks once more, through our request, and the user allows it now.
    logs.clear();
    portalGrants();
    app->capture();
    EXPECT_TRUE(defaultsStore.boolForKey("askedScreenAccess"));
    ASSERT_TRUE(spinUntil([&] { return logs.contains("Glimmerdock: the desktop allows screenshots"); }));
    EXPECT_EQ(portal->requests(), 2);
    // Allowed from then on: the screenshot after it is taken.
    app->capture();
    ASSERT_TRUE(spinUntil([&] { return noteUpForAScreenshot(); }));
    EXPECT_EQ(portal->requests(), 3);
    EXPECT_TRUE(settingsOpened().empty());
}

TEST_F(PortalAccess, GrantedLaterInTheSettings_TheNextScreenshotIsTaken)
{
    FakeStore store(std::string("no"));
    defaultsStore.setBool("askedScreenAccess", true);
    start();
    app->capture();
    ASSERT_TRUE(spinUntil([&] { return settingsOpened().size() == 1; }));
    // The user allows it in the settings; the store says so.
    store.set("yes");
    ASSERT_TRUE(spinUntil([&] { return capture_->preflightAccess(); }));
    portalGrants();
    app->capture();
    ASSERT_TRUE(spinUntil([&] { return noteUpForAScreenshot(); }));
    EXPECT_EQ(portal->requests(), 1);
    EXPECT_EQ(settingsOpened().size(), 1u);
}

TEST_F(PortalAccess, NoPortal_SaidOnceAndTheOverlayStillShows)
{
    portal.reset();
    start();
    app->capture();
    settle();
    EXPECT_TRUE(logs.contains("Glimmerdock: this desktop offers no screenshot portal and its compositor no other way "
                              "to capture the screen"));
    EXPECT_EQ(notice.told.size(), 1u);
    EXPECT_FALSE(app->takingScreenshot);
    EXPECT_TRUE(settingsOpened().empty());
    app->capture();
    settle();
    EXPECT_EQ(notice.told.size(), 1u) << "the missing portal is told once";
    app->show();
    settle();
    EXPECT_TRUE(app->isShown);
}

}  // namespace
}  // namespace gd::test
