#pragma once
// A fixture for controller tests: a manual main queue, in-memory defaults, captured log lines,
// a throw-away HOME (with XDG_DATA_HOME / XDG_CONFIG_HOME inside it), a library folder named by
// "libraryPath", a bundle with Info.json and Resources/overlay.html, and fake platform services
// with one 1920x1080 scale-1 monitor, the one the user is on. Everything is put back in TearDown.
//
//   class ShowTest : public gd::test::ControllerHarness {};
//   TEST_F(ShowTest, Toggle_ShowsPanel) {
//       makeController();          // AppDelegate::create + createWindow
//       pageReady();               // the page posts {"type":"ready"}
//       app->toggle(); runMain();
//       EXPECT_TRUE(panel().visible);
//   }

#include "app/AppDelegate.h"
#include "fakes/FakePlatform.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualMainQueue.h"
#include "fakes/MemoryDefaults.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/Image.h"
#include "library/Library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gd::test {

class ControllerHarness : public ::testing::Test {
protected:
    // The monitor the fixture starts with: the output "TEST-1", 1920x1080 at scale 1.
    static Screen defaultScreen()
    {
        Screen s;
        s.displayID = "TEST-1";
        s.frame = Rect{{0, 0}, {1920, 1080}};
        s.backingScaleFactor = 1.0;
        return s;
    }

    void SetUp() override
    {
        savedBundle = mainBundle();
        setMainQueue(&queue);
        setDefaults(&defaultsStore);

        namespace fs = std::filesystem;
        std::string tmpl = (fs::temp_directory_path() / "gd-harness-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr) << "could not make a temporary folder";
        root = buf.data();

        home = root + "/home";
        dataHome = home + "/.local/share";
        configHome = home + "/.config";
        libraryFolder = home + "/Pictures/Glimmer Dock";
        bundlePath = root + "/Glimmerdock.app";
        for (const auto& d : {dataHome, configHome, libraryFolder, bundlePath + "/Resources", bundlePath + "/bin"})
            fs::create_directories(d);

        saveEnv("HOME", home);
        saveEnv("XDG_DATA_HOME", dataHome);
        saveEnv("XDG_CONFIG_HOME", configHome);
        defaultsStore.setString("libraryPath", libraryFolder);

        writeInfo(nlohmann::json{{"CFBundleIdentifier", "org.glimmerdock.Glimmerdock"},
                                 {"CFBundleShortVersionString", "1.2.3"},
                                 {"CFBundleVersion", "45"}});
        setOverlayPagePresent(true);

        fake.screens.list = {defaultScreen()};
    }

    void TearDown() override
    {
        // The controller goes first: its queue and callbacks may still reach the fakes.
        if (app) {
            app->historyQueue->drain();
            queue.runUntilIdle();
        }
        app.reset();
        Library::shared().drainForTesting();
        queue.runUntilIdle();
        for (auto it = savedEnv.rbegin(); it != savedEnv.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
        savedEnv.clear();
        setMainBundle(savedBundle);
        setDefaults(nullptr);
        // Background work still in flight (a decode, a composite) may post after the fixture
        // is gone; such late tasks are dropped rather than run against a dead queue.
        setMainQueue(&discardingQueue());
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }

    // ---- the bundle

    // Rewrites Info.json and reloads the main bundle from it.
    void writeInfo(const nlohmann::json& info)
    {
        std::ofstream(bundlePath + "/Info.json", std::ios::binary | std::ios::trunc) << info.dump();
        setMainBundle(Bundle::load(bundlePath));
    }
    // Puts Resources/overlay.html in place or takes it away.
    void setOverlayPagePresent(bool present)
    {
        std::string page = overlayPagePath();
        if (present)
            std::ofstream(page, std::ios::binary | std::ios::trunc) << "<!doctype html><title>overlay</title>\n";
        else
            std::filesystem::remove(page);
    }
    std::string overlayPagePath() const { return bundlePath + "/Resources/overlay.html"; }

    // ---- the controller

    // AppDelegate::create(platform) only; no window.
    std::shared_ptr<AppDelegate> createController()
    {
        app = AppDelegate::create(fake.platform());
        return app;
    }
    // create() then createWindow(), as the launch does before the page exists.
    std::shared_ptr<AppDelegate> makeController()
    {
        createController();
        app->createWindow();
        return app;
    }
    // The page has loaded and says so.
    void pageReady()
    {
        post(nlohmann::json{{"type", "ready"}});
        runMain();
    }
    // The page answers hide()'s close script, so the hide finishes as it would on a desktop.
    void finishHide()
    {
        web().answer("MW.close");
        runMain();
    }
    // A message from the page, exactly as the bridge would deliver it.
    void post(const nlohmann::json& body) { web().post(body); }

    FakePanel& panel() { return *fake.windows.panel; }
    FakeWebView& web() { return panel().web; }
    FakeFrozenView& frozen() { return panel().frozen; }

    // ---- time

    int runMain() { return queue.runUntilIdle(); }
    int advance(double seconds) { return queue.advance(seconds); }
    // For real background work (codecs, the history queue): waits up to `seconds` for `done`.
    int runMainWaiting(const std::function<bool()>& done, double seconds = 10)
    {
        return queue.runUntilIdleWaiting(seconds, done);
    }
    // Lets the history queue finish what it was handed, then runs what it posted back.
    void drainHistory()
    {
        if (app) app->historyQueue->drain();
        runMain();
    }

    // ---- images and files

    // A w×h opaque image with a gradient, so that two images of one size still differ.
    static Image image(int w, int h, uint8_t seed = 0)
    {
        std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
                p[0] = uint8_t(x + seed);
                p[1] = uint8_t(y + seed);
                p[2] = uint8_t(seed);
                p[3] = 255;
            }
        return images::fromPixels(w, h, PixelFormat::RGBA8, px.data());
    }
    static void writeFile(const std::string& path, const std::string& bytes)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::optional<std::string> readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // $XDG_DATA_HOME/Glimmerdock and the files in it.
    std::string supportFolder() const { return dataHome + "/Glimmerdock"; }
    std::string historyFile() const { return supportFolder() + "/history.json"; }
    std::string stillsFolder() const { return supportFolder() + "/stills"; }

    ManualMainQueue queue;
    MemoryDefaults defaultsStore;
    LogCapture logs;
    FakePlatform fake;
    std::shared_ptr<AppDelegate> app;

    std::string root, home, dataHome, configHome, libraryFolder, bundlePath;

    // Sets an environment variable until TearDown puts the old value back.
    void saveEnv(const std::string& name, const std::string& value)
    {
        const char* old = std::getenv(name.c_str());
        savedEnv.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }

private:
    class DiscardingQueue final : public MainQueue {
    public:
        void async(Task) override {}
        void after(double, Task) override {}
        void every(double, Task) override {}
        bool isMainThread() const override { return false; }
    };
    static MainQueue& discardingQueue()
    {
        static DiscardingQueue q;
        return q;
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv;
    Bundle savedBundle;
};

}  // namespace gd::test
