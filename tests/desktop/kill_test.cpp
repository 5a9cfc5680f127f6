// kill -9 at the worst moments of a save, with the real program on the test display: the
// moment the PNG's file appears and the moment the index's does. Whatever the moment, every
// file under a final name in the library is a whole image, and the next start clears the
// temporaries the kill left behind.

#include "desktop/DesktopHarness.h"

#include "platform/Image.h"

#include <sys/inotify.h>

namespace gd::desktop {
namespace {

namespace fs = std::filesystem;

// Kills `pid` with SIGKILL as soon as a name that `wanted` accepts is created in `folder`,
// from a thread that does nothing but wait for it, so that the kill lands while the writer
// is still filling the file it has just created.
class KillOnCreate {
public:
    KillOnCreate(const std::string& folder, pid_t pid, std::function<bool(const std::string&)> wanted)
        : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_CREATE) < 0) {
            ADD_FAILURE() << "cannot watch " << folder << ": " << std::strerror(errno);
            return;
        }
        thread_ = std::thread([this, pid, wanted = std::move(wanted)] {
            alignas(inotify_event) char buffer[4096];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                ssize_t n = read(fd_, buffer, sizeof buffer);
                for (ssize_t at = 0; at < n;) {
                    auto* event = reinterpret_cast<inotify_event*>(buffer + at);
                    at += ssize_t(sizeof(inotify_event) + event->len);
                    if (event->len == 0 || !wanted(event->name)) continue;
                    kill(pid, SIGKILL);
                    std::lock_guard lock(mutex_);
                    killedAt_ = event->name;
                    return;
                }
            }
        });
    }
    ~KillOnCreate()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    // The name whose creation set off the kill; empty while none has.
    std::string killedAt() const
    {
        std::lock_guard lock(mutex_);
        return killedAt_;
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string killedAt_;
};

// Noise: a capture of it is a PNG of several megabytes, which takes long enough to write
// that the kill arrives in the middle.
RGB noiseAt(int x, int y)
{
    uint32_t h = uint32_t(x) * 0x9E3779B1u ^ uint32_t(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return {uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)};
}

bool endsWithIEND(const std::string& path)
{
    static const char iend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', char(0xAE), 0x42, 0x60, char(0x82)};
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return bytes.size() >= sizeof iend && bytes.compare(bytes.size() - sizeof iend, sizeof iend, iend, sizeof iend) == 0;
}

// The names in `folder`, hidden ones included, sorted.
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class KillDuringSave : public ::testing::Test {
protected:
    static void SetUpTestSuite() { XSetErrorHandler(tolerateVanishedWindows); }
    void SetUp() override { ASSERT_TRUE(x) << "no display: run through tests/desktop/session"; }

    // Alt-Shift-S until the note dialog has the keyboard.
    bool openScreenshotDialog(Program& app)
    {
        if (!app.waitForLine("Glimmerdock: started version", 15, Match::Prefix)) return false;
        std::optional<WindowInfo> w;
        auto start = Clock::now();
        while (!w && secondsSince(start) < 20 && !app.hasExited()) {
            xdotool({"key", "alt+shift+s"});
            XDisplay::waitUntil([&] { return (w = x.mappedWindowOf(app.pid())).has_value(); }, 1.5);
        }
        if (!w || !XDisplay::waitUntil([&] { return x.focus() == w->id; }, 3)) {
            ADD_FAILURE() << "the note dialog never came up with the keyboard; the program printed:\n" << app.transcript();
            return false;
        }
        return true;
    }

    XDisplay x;
};

TEST_F(KillDuringSave, LibraryHoldsWholeFilesOnlyAndTheNextStartClearsTemporaries)
{
    struct Case {
        const char* moment;
        std::function<bool(const std::string&)> wanted;
    } cases[] = {
        // The first file of the screenshot to appear, whatever its name.
        {"the PNG appears", [](const std::string& n) { return n.find("Screenshot ") != std::string::npos; }},
        // The index is written only after the PNG is whole.
        {"the index appears", [](const std::string& n) { return n.find(".glimmerdock.json.") != std::string::npos; }},
    };
    TestPattern picture(noiseAt);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("killed the moment ") + c.moment);
        Home home;
        const std::string library = home.path() + "/Lib";
        fs::create_directories(library);
        home.writeDefaults({{"libraryPath", library}});
        focusRoot();
        {
            Program app(home);
            ASSERT_TRUE(openScreenshotDialog(app));
            xdotool({"type", "--delay", "20", "kept or not at all"});
            KillOnCreate killer(library, app.pid(), c.wanted);
            xdotool({"key", "ctrl+Return"});
            auto status = app.waitForExit(20);
            ASSERT_TRUE(status) << "no kill: nothing was created; the program printed:\n" << app.transcript();
            EXPECT_EQ(*status, 128 + SIGKILL);
            ASSERT_FALSE(killer.killedAt().empty());
            EXPECT_EQ(app.count("Glimmerdock: saved ", Match::Prefix), 0u) << "the kill came after the save ended";
        }

        std::vector<std::string> leftovers;
        for (const auto& name : namesIn(library)) {
            if (name == ".glimmerdock.json") continue;
            if (name[0] == '.') {
                leftovers.push_back(name);
                continue;
            }
            // A final name holds a whole image or does not exist.
            EXPECT_TRUE(endsWithIEND(library + "/" + name)) << name << " is cut short";
            EXPECT_TRUE(images::decodeFile(library + "/" + name)) << name << " does not decode";
        }
        EXPECT_FALSE(leftovers.empty()) << "the kill left no temporary: it came too late to test anything";

        // The scan soon after the next start removes what the kill left.
        Program again(home);
        ASSERT_TRUE(again.waitForLine("Glimmerdock: started version", 15, Match::Prefix));
        bool cleared = XDisplay::waitUntil([&] {
            for (const auto& name : leftovers)
                if (fs::exists(fs::symlink_status(library + "/" + name))) return false;
            return true;
        }, 30);
        EXPECT_TRUE(cleared) << "still there: " << ::testing::PrintToString(namesIn(library));
        for (const auto& name : namesIn(library)) {
            if (name[0] == '.') continue;
            EXPECT_TRUE(endsWithIEND(library + "/" + name)) << name << " after the restart";
        }
    }
}

}  // namespace
}  // namespace gd::desktop
