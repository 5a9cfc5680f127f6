#pragma once
// Runs the real program on the test display and looks at what a person would see.
//
//   gd::desktop::Home home;                          // fresh HOME, XDG folders, Pictures
//   home.writeDefaults({{"libraryPath", home.path() + "/Lib"}});
//   gd::desktop::Program app(home);                  // "$GD_BUNDLE/bin/glimmerdock"
//   ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 10, gd::desktop::Match::Prefix));
//   gd::desktop::run({"xdotool", "key", "alt+g"});
//   auto rgb = gd::desktop::XDisplay().rootPixels(0, 0, 10, 10);
//
// Also here: showOverlayOnceReady (Alt-G until "shown", since the page's readiness is not
// logged), TestPattern (a window of known colours under the overlay), Monitors (xrandr
// --setmonitor for the test's life), ForeignGrab (another client holding a hot key),
// clipboard() (what xclip reads), XDisplay::windowsOfProcess and focus().
//
// Desktop tests are single-file executables, so everything here is inline. The display, the
// window manager, the compositor and the session bus come from tests/desktop/session.
// Every wait has a deadline and a failure message that shows what the program did print;
// a watchdog kills a program that outlives its allowed time, so a hang ends the test.

// Benchmarks use the harness without GoogleTest: define GD_DESKTOP_HARNESS_WITHOUT_GTEST
// before including it, and failures become lines on standard error.
#ifndef GD_DESKTOP_HARNESS_WITHOUT_GTEST
#include <gtest/gtest.h>
#define GD_HARNESS_FAIL() ADD_FAILURE()
#else
#include <cstdio>
#include <sstream>
namespace gd::desktop::detail {
struct FailureLine {
    std::ostringstream text;
    ~FailureLine() { std::fprintf(stderr, "Glimmerdock test: %s\n", text.str().c_str()); }
    template <class T>
    FailureLine& operator<<(const T& v)
    {
        text << v;
        return *this;
    }
};
}  // namespace gd::desktop::detail
#define GD_HARNESS_FAIL() ::gd::desktop::detail::FailureLine()
#endif

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace gd::desktop {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string bundlePath()
{
    const char* b = std::getenv("GD_BUNDLE");
    return b ? b : "";
}

// Benchmarks run by hand from build/bench/: without GD_BUNDLE they use the bundle built beside
// them in the same build folder.
inline void useBundleBesideExecutable()
{
    if (std::getenv("GD_BUNDLE")) return;
    auto exe = std::filesystem::read_symlink("/proc/self/exe");
    setenv("GD_BUNDLE", (exe.parent_path().parent_path() / "Glimmerdock.app").c_str(), 1);
}

// ---------------------------------------------------------------------------------------------
// A fresh home folder: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and a Pictures
// folder that GLib's user-dirs lookup reports. Removed with everything in it at the end.
class Home {
public:
    Home()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "gd-home-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("Glimmerdock test: cannot create a temporary home");
        path_ = tmpl;
        std::filesystem::create_directories(configHome());
        std::filesystem::create_directories(dataHome());
        std::filesystem::create_directories(cacheHome());
        std::filesystem::create_directories(pictures());
        // g_get_user_special_dir reads this file; without it Pictures would fall back to HOME.
        std::ofstream(configHome() + "/user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n";
    }
    ~Home()
    {
        if (keep_) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

    const std::string& path() const { return path_; }
    std::string configHome() const { return path_ + "/.config"; }
    std::string dataHome() const { return path_ + "/.local/share"; }
    std::string cacheHome() const { return path_ + "/.cache"; }
    std::string pictures() const { return path_ + "/Pictures"; }
    std::string supportFolder() const { return dataHome() + "/Glimmerdock"; }
    std::string defaultsFile() const { return configHome() + "/glimmerdock/defaults.ini"; }
    // The default library folder when "libraryPath" is not set.
    std::string defaultLibrary() const { return pictures() + "/Glimmer Dock"; }
    // Leaves the folder in place after the test, to look at by hand.
    void keep() { keep_ = true; }

    // Writes defaults.ini with group [Glimmerdock]; values verbatim (key-file syntax).
    void writeDefaults(const std::map<std::string, std::string>& values) const
    {
        std::filesystem::create_directories(configHome() + "/glimmerdock");
        std::ofstream out(defaultsFile());
        out << "[Glimmerdock]\n";
        for (const auto& [k, v] : values) out << k << "=" << v << "\n";
    }

    // The environment of a program run in this home: the test's own environment (DISPLAY,
    // the session bus, PATH) with the home variables replaced.
    std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const
    {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env["HOME"] = path_;
        env["XDG_CONFIG_HOME"] = configHome();
        env["XDG_DATA_HOME"] = dataHome();
        env["XDG_CACHE_HOME"] = cacheHome();
        for (const auto& [k, v] : extra) env[k] = v;
        std::vector<std::string> out;
        for (const auto& [k, v] : env) out.push_back(k + "=" + v);
        return out;
    }

private:
    std::string path_;
    bool keep_ = false;
};

// ---------------------------------------------------------------------------------------------
// Running a helper command (xdotool, xclip, xrandr, xprop) to its end.
struct CommandResult {
    int status = -1;   // exit status; -1 when it could not start, was killed or timed out
    bool timedOut = false;
    std::string out;   // standard output, bytes unchanged
    std::string err;
    bool ok() const { return status == 0; }
};

namespace detail {

inline std::vector<char*> cStrings(std::vector<std::string>& v)
{
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Forks and execs `argv` with stdout/stderr into pipes (when given) and stdin from /dev/null
// or `stdinFd`. The child gets its own process group, so a whole tree can be signalled.
inline pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>* env, int outFd, int errFd,
                   int inFd = -1)
{
    std::vector<std::string> envCopy = env ? *env : std::vector<std::string>{};
    auto args = cStrings(argv);
    auto envp = cStrings(envCopy);
    pid_t pid = fork();
    if (pid != 0) return pid;
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDWR);
    dup2(inFd >= 0 ? inFd : devnull, 0);
    dup2(outFd >= 0 ? outFd : devnull, 1);
    dup2(errFd >= 0 ? errFd : devnull, 2);
    // Leave nothing of the test's descriptors (X connection, other pipes) to the child.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (env)
        execvpe(args[0], args.data(), envp.data());
    else
        execvp(args[0], args.data());
    _exit(127);
}

inline void readAll(int fd, std::string& into)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

}  // namespace detail

// Runs `argv` to completion, at most `timeoutSeconds`; `input` goes to its standard input.
inline CommandResult run(std::vector<std::string> argv, double timeoutSeconds = 10,
                         const std::optional<std::string>& input = std::nullopt)
{
    CommandResult r;
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    if (input && pipe2(in, O_CLOEXEC) != 0) return r;
    pid_t pid = detail::spawn(argv, nullptr, out[1], err[1], in[0]);
    close(out[1]);
    close(err[1]);
    if (in[0] >= 0) close(in[0]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }
    std::thread writer;
    if (input) {
        writer = std::thread([fd = in[1], data = *input] {
            size_t off = 0;
            while (off < data.size()) {
                ssize_t n = write(fd, data.data() + off, data.size() - off);
                if (n <= 0) break;
                off += size_t(n);
            }
            close(fd);
        });
    }
    std::thread errReader([&] { detail::readAll(err[0], r.err); });
    // The watchdog: a command that hangs (xclip waiting for a selection owner) is killed.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        auto start = Clock::now();
        while (!done && secondsSince(start) < timeoutSeconds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!done) {
            r.timedOut = true;
            kill(-pid, SIGKILL);
        }
    });
    detail::readAll(out[0], r.out);
    errReader.join();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    done = true;
    watchdog.join();
    if (writer.joinable()) writer.join();
    close(out[0]);
    close(err[0]);
    r.status = (!r.timedOut && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return r;
}

inline std::string describe(const std::vector<std::string>& argv)
{
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Runs xdotool with `args`; a failure is reported to the test with xdotool's own message.
inline bool xdotool(std::vector<std::string> args)
{
    args.insert(args.begin(), "xdotool");
    auto r = run(args);
    if (!r.ok()) GD_HARNESS_FAIL() << describe(args) << " failed (" << r.status << "): " << r.err;
    return r.ok();
}

// The CLIPBOARD selection as another program reads it: the bytes of `target`, or absent when
// nobody offers it (xclip gives up after `timeoutSeconds`).
inline std::optional<std::string> clipboard(const std::string& target = "image/png", double timeoutSeconds = 5)
{
    auto r = run({"xclip", "-selection", "clipboard", "-t", target, "-o"}, timeoutSeconds);
    if (!r.ok()) return std::nullopt;
    return r.out;
}

// The targets the clipboard's owner offers, one per line.
inline std::vector<std::string> clipboardTargets(double timeoutSeconds = 5)
{
    std::vector<std::string> out;
    auto r = run({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"}, timeoutSeconds);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// ---------------------------------------------------------------------------------------------
enum class Match { Exact, Prefix, Contains };

inline bool matches(const std::string& line, const std::string& text, Match m)
{
    switch (m) {
    case Match::Exact: return line == text;
    case Match::Prefix: return line.rfind(text, 0) == 0;
    case Match::Contains: return line.find(text) != std::string::npos;
    }
    return false;
}

// The program, started in `home` with `arguments`. Its standard error is read line by line
// on a thread. It is stopped (SIGTERM, then SIGKILL after a second) when the object goes.
class Program {
public:
    struct Options {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;  // added to the home's environment
        double maxLifetime = 240;  // the watchdog kills the program after this many seconds
        std::string executable;    // default: $GD_BUNDLE/bin/glimmerdock
    };

    Program(const Home& home, Options options) { start(home, std::move(options)); }
    explicit Program(const Home& home, std::vector<std::string> arguments = {})
    {
        Options o;
        o.arguments = std::move(arguments);
        start(home, std::move(o));
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Index of the next line, to wait only for lines printed after this moment.
    size_t mark() const
    {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    size_t count(const std::string& text, Match m = Match::Exact, size_t from = 0) const
    {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (size_t i = from; i < lines_.size(); ++i) n += matches(lines_[i], text, m);
        return n;
    }

    // The first line at index `from` or later that matches, within `timeoutSeconds`.
    // Absent after the deadline or once the program has ended without printing it.
    std::optional<std::string> findLine(const std::string& text, double timeoutSeconds, Match m = Match::Exact,
                                        size_t from = 0) const
    {
        std::unique_lock lock(mutex_);
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
        size_t i = from;
        for (;;) {
            for (; i < lines_.size(); ++i)
                if (matches(lines_[i], text, m)) return lines_[i];
            if (streamClosed_) return std::nullopt;
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                for (; i < lines_.size(); ++i)
                    if (matches(lines_[i], text, m)) return lines_[i];
                return std::nullopt;
            }
        }
    }

    // As findLine, but a miss fails the test with everything the program printed.
    bool waitForLine(const std::string& text, double timeoutSeconds = 10, Match m = Match::Exact, size_t from = 0) const
    {
        if (findLine(text, timeoutSeconds, m, from)) return true;
        GD_HARNESS_FAIL() << "no line " << (m == Match::Exact ? "equal to" : m == Match::Prefix ? "starting with" : "containing")
                      << " \"" << text << "\" within " << timeoutSeconds << " s"
                      << (hasExited() ? " (the program has exited)" : "") << "; the program printed:\n"
                      << transcript(from);
        return false;
    }

    std::string transcript(size_t from = 0) const
    {
        std::lock_guard lock(mutex_);
        std::string s;
        for (size_t i = from; i < lines_.size(); ++i) s += "  | " + lines_[i] + "\n";
        if (s.empty()) s = "  (nothing)\n";
        return s;
    }

    bool hasExited() const
    {
        std::lock_guard lock(mutex_);
        return exited_;
    }
    // The exit status (a signal number counts as 128 + n), or absent if still running
    // after `timeoutSeconds`.
    std::optional<int> waitForExit(double timeoutSeconds) const
    {
        std::unique_lock lock(mutex_);
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
        if (!changed_.wait_until(lock, deadline, [&] { return exited_; })) return std::nullopt;
        return exitStatus_;
    }

    // Memory of the program and every descendant (WebKit's processes), in bytes.
    struct Memory {
        uint64_t resident = 0;      // sum of RSS: pages shared between them count once each
        uint64_t proportional = 0;  // sum of PSS: shared pages split among their users
        int processes = 0;
    };
    Memory memoryWithChildren() const
    {
        Memory m;
        if (pid_ <= 0) return m;
        std::map<pid_t, pid_t> parent;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            pid_t p = std::atoi(e.path().filename().c_str());
            if (p <= 0) continue;
            std::ifstream stat(e.path() / "stat");
            std::string s((std::istreambuf_iterator<char>(stat)), {});
            auto close = s.rfind(')');
            if (close == std::string::npos || close + 2 >= s.size()) continue;
            std::istringstream rest(s.substr(close + 2));
            std::string state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            parent[p] = ppid;
        }
        for (const auto& [p, pp] : parent) {
            bool ours = false;
            for (pid_t q = p; q > 1 && !ours; q = parent.count(q) ? parent[q] : 0) ours = q == pid_;
            if (!ours) continue;
            std::ifstream rollup("/proc/" + std::to_string(p) + "/smaps_rollup");
            std::string line;
            while (std::getline(rollup, line)) {
                std::istringstream fields(line);
                std::string key;
                uint64_t kb = 0;
                if (!(fields >> key >> kb)) continue;  // the header line names the range
                if (key == "Rss:") m.resident += kb * 1024;
                if (key == "Pss:") m.proportional += kb * 1024;
            }
            ++m.processes;
        }
        return m;
    }

    // SIGTERM, then SIGKILL after `graceSeconds`; the whole process group goes with it.
    void stop(double graceSeconds = 1.0)
    {
        if (pid_ <= 0) return;
        if (!hasExited()) {
            kill(-pid_, SIGTERM);
            kill(pid_, SIGTERM);
            if (!waitForExit(graceSeconds)) {
                kill(-pid_, SIGKILL);
                kill(pid_, SIGKILL);
                waitForExit(5);
            }
        }
        // WebKit's helpers may linger a moment after their parent; never leave them behind.
        kill(-pid_, SIGKILL);
        // What is still in the pipe is read; then the reader stops, even if a detached
        // process keeps the pipe open.
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return streamClosed_; });
        }
        stopReading_ = true;
        stopWatchdog_ = true;
        if (watchdog_.joinable()) watchdog_.join();
        if (reaper_.joinable()) reaper_.join();
        if (reader_.joinable()) reader_.join();
        pid_ = -1;
    }

private:
    void start(const Home& home, Options options)
    {
        std::string exe = options.executable.empty() ? bundlePath() + "/bin/glimmerdock" : options.executable;
        if (options.executable.empty() && bundlePath().empty()) {
            GD_HARNESS_FAIL() << "GD_BUNDLE is not set: run the desktop tests through ctest";
            return;
        }
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
        auto env = home.environment(options.environment);
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) {
            GD_HARNESS_FAIL() << "pipe: " << std::strerror(errno);
            return;
        }
        // Standard output shares the pipe: anything the program or WebKit prints is seen.
        pid_ = detail::spawn(argv, &env, err[1], err[1]);
        close(err[1]);
        if (pid_ < 0) {
            close(err[0]);
            GD_HARNESS_FAIL() << "could not start " << exe << ": " << std::strerror(errno);
            return;
        }
        startTime_ = Clock::now();
        reader_ = std::thread([this, fd = err[0]] { readLines(fd); });
        reaper_ = std::thread([this] {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            std::lock_guard lock(mutex_);
            exited_ = true;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            changed_.notify_all();
        });
        watchdog_ = std::thread([this, limit = options.maxLifetime] {
            while (!stopWatchdog_ && !hasExited()) {
                if (secondsSince(startTime_) > limit) {
                    std::fprintf(stderr, "Glimmerdock test: watchdog killed the program after %.0f s\n", limit);
                    kill(-pid_, SIGKILL);
                    kill(pid_, SIGKILL);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }

    void readLines(int fd)
    {
        std::string pending;
        char buf[4096];
        for (;;) {
            // A process the program started in a session of its own (a relaunch) may hold the
            // pipe open after the program has gone: stop() ends the reading then.
            pollfd p{fd, POLLIN, 0};
            int ready = poll(&p, 1, 50);
            if (ready == 0) {
                if (stopReading_) break;
                continue;
            }
            if (ready < 0 && errno == EINTR) continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, size_t(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                std::lock_guard lock(mutex_);
                lines_.push_back(std::move(line));
                changed_.notify_all();
            }
        }
        close(fd);
        std::lock_guard lock(mutex_);
        if (!pending.empty()) lines_.push_back(pending);
        streamClosed_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    Clock::time_point startTime_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool streamClosed_ = false;
    bool exited_ = false;
    int exitStatus_ = -1;
    std::atomic<bool> stopWatchdog_{false};
    std::atomic<bool> stopReading_{false};
    std::thread reader_, reaper_, watchdog_;
};

// ---------------------------------------------------------------------------------------------
// The overlay's log lines, and bringing it up once the page is ready.

inline const char* const kShownLine = "Glimmerdock: shown (key window: true)";
inline const char* const kHiddenLine = "Glimmerdock: hidden";
inline const char* const kPageReleasedLine = "Glimmerdock: the hidden overlay page was started afresh to give back its memory";
inline const char* const kPageAsleepLine =
    "Glimmerdock: the overlay page, unused, was ended to give back its memory; the next use starts it again";

// The last "shown …"/"hidden" line, or empty.
inline std::string lastOverlayLine(const Program& app)
{
    auto lines = app.lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->rfind("Glimmerdock: shown", 0) == 0 || *it == kHiddenLine) return *it;
    return {};
}

// Waits until the program has printed nothing for `quietSeconds` (at most `timeout`).
inline void waitQuiet(const Program& app, double quietSeconds = 0.4, double timeout = 5)
{
    auto start = Clock::now();
    size_t seen = app.mark();
    auto last = Clock::now();
    while (secondsSince(start) < timeout) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (app.mark() != seen) {
            seen = app.mark();
            last = Clock::now();
        } else if (secondsSince(last) >= quietSeconds) {
            return;
        }
    }
}

// The page logs nothing when it is ready, and Alt-G presses before that wait in the
// controller's queue and run in order at "ready". So: wait for the version line, then press
// Alt-G until the overlay ends up shown with the keyboard focus.
inline bool showOverlayOnceReady(Program& app, double timeout = 30)
{
    if (!app.waitForLine("Glimmerdock: started version", 15, Match::Prefix)) return false;
    auto start = Clock::now();
    while (secondsSince(start) < timeout) {
        size_t from = app.mark();
        xdotool({"key", "alt+g"});
        app.findLine("Glimmerdock: ", 1.5, Match::Prefix, from);
        waitQuiet(app);
        if (lastOverlayLine(app) == kShownLine) return true;
        if (app.hasExited()) break;
    }
    GD_HARNESS_FAIL() << "the overlay never came up on Alt-G; the program printed:\n" << app.transcript();
    return false;
}

// ---------------------------------------------------------------------------------------------
struct RGB {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const RGB&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const RGB& c)
{
    return os << "rgb(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

struct WindowInfo {
    Window id = 0;
    int x = 0, y = 0, width = 0, height = 0;  // root coordinates, pixels
    bool mapped = false;
    bool overrideRedirect = false;
};

// Xlib's default handler ends the process on the first error, and walking the window tree
// while the program maps and unmaps its windows meets BadWindow now and then: the test would
// vanish and leave the program running for the next test to find.
inline int tolerateVanishedWindows(Display*, XErrorEvent* error)
{
    if (error->error_code != BadWindow && error->error_code != BadDrawable)
        std::fprintf(stderr, "Glimmerdock test: X error %d (request %d)\n", error->error_code, error->request_code);
    return 0;
}

// A connection of the test's own to the display, for reading pixels, windows and focus.
class XDisplay {
public:
    XDisplay() : dpy_(XOpenDisplay(nullptr))
    {
        XSetErrorHandler(tolerateVanishedWindows);
        if (!dpy_) GD_HARNESS_FAIL() << "cannot open the X display \"" << (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") << "\"";
    }
    ~XDisplay()
    {
        if (dpy_) XCloseDisplay(dpy_);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    Display* get() const { return dpy_; }
    explicit operator bool() const { return dpy_ != nullptr; }
    Window root() const { return DefaultRootWindow(dpy_); }
    int width() const { return DisplayWidth(dpy_, DefaultScreen(dpy_)); }
    int height() const { return DisplayHeight(dpy_, DefaultScreen(dpy_)); }

    // The root window's pixels (what is on screen, composited) of a rectangle, row by row.
    std::vector<RGB> rootPixels(int x, int y, int w, int h) const
    {
        std::vector<RGB> out;
        if (!dpy_ || w <= 0 || h <= 0) return out;
        XSync(dpy_, False);
        XImage* img = XGetImage(dpy_, root(), x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
        if (!img) {
            GD_HARNESS_FAIL() << "XGetImage of the root failed at " << x << "," << y << " " << w << "x" << h;
            return out;
        }
        out.reserve(size_t(w) * size_t(h));
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                unsigned long p = XGetPixel(img, i, j);
                out.push_back(RGB{channel(p, img->red_mask), channel(p, img->green_mask), channel(p, img->blue_mask)});
            }
        XDestroyImage(img);
        return out;
    }
    RGB pixel(int x, int y) const
    {
        auto v = rootPixels(x, y, 1, 1);
        return v.empty() ? RGB{} : v[0];
    }

    // The window with the keyboard focus (0 for None, 1 for PointerRoot).
    Window focus() const
    {
        Window w = 0;
        int revert = 0;
        XGetInputFocus(dpy_, &w, &revert);
        return w;
    }

    // Top-level windows (and the client windows inside the window manager's frames) whose
    // _NET_WM_PID is `pid`.
    std::vector<WindowInfo> windowsOfProcess(pid_t pid) const
    {
        std::vector<WindowInfo> out;
        if (!dpy_) return out;
        XSync(dpy_, False);
        std::function<void(Window, int)> walk = [&](Window parent, int depth) {
            Window r, p, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(dpy_, parent, &r, &p, &children, &n)) return;
            for (unsigned i = 0; i < n; ++i) {
                Window w = children[i];
                if (pidOf(w) == pid) {
                    XWindowAttributes a{};
                    if (XGetWindowAttributes(dpy_, w, &a)) {
                        WindowInfo info;
                        info.id = w;
                        Window child;
                        XTranslateCoordinates(dpy_, w, root(), 0, 0, &info.x, &info.y, &child);
                        info.width = a.width;
                        info.height = a.height;
                        info.mapped = a.map_state == IsViewable;
                        info.overrideRedirect = a.override_redirect;
                        out.push_back(info);
                    }
                } else if (depth < 2) {
                    walk(w, depth + 1);
                }
            }
            if (children) XFree(children);
        };
        walk(root(), 0);
        return out;
    }

    // The mapped window of `pid` covering the largest area, if any.
    std::optional<WindowInfo> mappedWindowOf(pid_t pid) const
    {
        std::optional<WindowInfo> best;
        for (const auto& w : windowsOfProcess(pid))
            if (w.mapped && (!best || w.width * w.height > best->width * best->height)) best = w;
        return best;
    }

    // Polls `condition` every 10 ms for up to `timeoutSeconds`.
    static bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds)
    {
        auto start = Clock::now();
        do {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (secondsSince(start) < timeoutSeconds);
        return condition();
    }

private:
    static uint8_t channel(unsigned long pixel, unsigned long mask)
    {
        if (!mask) return 0;
        int shift = __builtin_ctzl(mask);
        unsigned long v = (pixel & mask) >> shift;
        unsigned long max = mask >> shift;
        return uint8_t(max == 255 ? v : v * 255 / max);
    }

    long pidOf(Window w) const
    {
        Atom prop = XInternAtom(dpy_, "_NET_WM_PID", True);
        if (prop == None) return -1;
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        long pid = -1;
        if (XGetWindowProperty(dpy_, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
            data && n == 1 && format == 32)
            pid = long(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return pid;
    }

    Display* dpy_;
};

// ---------------------------------------------------------------------------------------------
// A window of the test's own, filled with a known pattern, so a test knows what lies under
// the overlay. Override-redirect (no frame, no window manager placement); its background
// pixmap lets the server repaint it without this process running an event loop.
class TestPattern {
public:
    // The colour at root pixel (x, y): 64-pixel tiles in eight colours, distinct from the
    // neighbours on every side, never black, white or grey.
    static RGB colorAt(int x, int y)
    {
        static const RGB palette[8] = {{220, 40, 40}, {40, 180, 60}, {50, 80, 220}, {230, 200, 30},
                                       {200, 60, 200}, {40, 200, 200}, {240, 130, 20}, {120, 40, 160}};
        int tx = x / 64, ty = y / 64;
        return palette[(tx + 3 * ty) % 8];
    }

    TestPattern() : TestPattern(0, 0, 0, 0) {}
    // A rectangle of the root in pixels; a zero size means the whole screen.
    TestPattern(int x, int y, int w, int h) : TestPattern(colorAt, x, y, w, h) {}
    // Another picture, `colors` giving the colour at each root pixel.
    explicit TestPattern(std::function<RGB(int, int)> colors, int x = 0, int y = 0, int w = 0, int h = 0)
        : colors_(std::move(colors))
    {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) {
            GD_HARNESS_FAIL() << "TestPattern: cannot open the X display";
            return;
        }
        int screen = DefaultScreen(dpy_);
        if (w <= 0 || h <= 0) {
            w = DisplayWidth(dpy_, screen);
            h = DisplayHeight(dpy_, screen);
        }
        x_ = x, y_ = y, w_ = w, h_ = h;
        Visual* visual = DefaultVisual(dpy_, screen);
        int depth = DefaultDepth(dpy_, screen);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = BlackPixel(dpy_, screen);
        window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, unsigned(w), unsigned(h), 0, depth, InputOutput,
                                visual, CWOverrideRedirect | CWBackPixel, &attrs);
        Pixmap pixmap = XCreatePixmap(dpy_, window_, unsigned(w), unsigned(h), unsigned(depth));
        XImage* img = XCreateImage(dpy_, visual, unsigned(depth), ZPixmap, 0, nullptr, unsigned(w), unsigned(h), 32, 0);
        img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * size_t(h)));
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                RGB c = colors_(x + i, y + j);
                XPutPixel(img, i, j, pack(c, visual));
            }
        GC gc = XCreateGC(dpy_, pixmap, 0, nullptr);
        XPutImage(dpy_, pixmap, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
        XFreeGC(dpy_, gc);
        XDestroyImage(img);
        XSetWindowBackgroundPixmap(dpy_, window_, pixmap);
        XFreePixmap(dpy_, pixmap);
        XStoreName(dpy_, window_, "Glimmerdock test pattern");
        XMapRaised(dpy_, window_);
        XSync(dpy_, False);
        // The compositor paints the new window a few milliseconds later: wait until the
        // pattern is what the root shows.
        XDisplay reader;
        int cx = x + w / 2 + 7, cy = y + h / 2 + 5;
        if (!XDisplay::waitUntil([&] { return reader.pixel(cx, cy) == colors_(cx, cy); }, 3))
            GD_HARNESS_FAIL() << "TestPattern: the pattern did not appear on screen (is a compositor stuck?)";
    }
    ~TestPattern()
    {
        if (!dpy_) return;
        if (window_) XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
    }
    TestPattern(const TestPattern&) = delete;
    TestPattern& operator=(const TestPattern&) = delete;

    Window window() const { return window_; }

private:
    static unsigned long pack(RGB c, Visual* v)
    {
        auto put = [](uint8_t value, unsigned long mask) -> unsigned long {
            if (!mask) return 0;
            int shift = __builtin_ctzl(mask);
            unsigned long max = mask >> shift;
            return ((unsigned long)value * max / 255) << shift;
        };
        return put(c.r, v->red_mask) | put(c.g, v->green_mask) | put(c.b, v->blue_mask);
    }

    std::function<RGB(int, int)> colors_;
    Display* dpy_ = nullptr;
    Window window_ = 0;
    int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Splits the screen into RandR monitors for the life of the object (xrandr --setmonitor),
// restoring the single monitor afterwards.
class Monitors {
public:
    struct Spec {
        std::string name;
        int x, y, width, height;  // pixels
    };
    explicit Monitors(std::vector<Spec> specs) : specs_(std::move(specs))
    {
        for (const auto& s : specs_) {
            // Millimetres at about 96 dpi; only the pixel geometry matters here.
            std::string geometry = std::to_string(s.width) + "/" + std::to_string(s.width * 254 / 960) + "x" +
                                   std::to_string(s.height) + "/" + std::to_string(s.height * 254 / 960) + "+" +
                                   std::to_string(s.x) + "+" + std::to_string(s.y);
            auto r = run({"xrandr", "--setmonitor", s.name, geometry, "none"});
            if (!r.ok()) GD_HARNESS_FAIL() << "xrandr --setmonitor " << s.name << " " << geometry << ": " << r.err;
        }
    }
    ~Monitors()
    {
        for (const auto& s : specs_) run({"xrandr", "--delmonitor", s.name});
    }
    Monitors(const Monitors&) = delete;
    Monitors& operator=(const Monitors&) = delete;

private:
    std::vector<Spec> specs_;
};

// A client that holds a key grab on the root, as another program would: the given keysym with
// Mod1 (and with every lock combination, so that any of ours collides).
class ForeignGrab {
public:
    ForeignGrab(const char* keysymName, unsigned modifiers)
    {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) {
            GD_HARNESS_FAIL() << "ForeignGrab: cannot open the X display";
            return;
        }
        KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(keysymName));
        for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            XGrabKey(dpy_, code, modifiers | extra, DefaultRootWindow(dpy_), True, GrabModeAsync, GrabModeAsync);
        XSync(dpy_, False);
    }
    ~ForeignGrab()
    {
        if (dpy_) XCloseDisplay(dpy_);
    }
    ForeignGrab(const ForeignGrab&) = delete;
    ForeignGrab& operator=(const ForeignGrab&) = delete;

    // Key presses the grab has received so far (reads the queue without blocking).
    int pressesSeen()
    {
        while (dpy_ && XPending(dpy_)) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == KeyPress) ++presses_;
        }
        return presses_;
    }

private:
    Display* dpy_ = nullptr;
    int presses_ = 0;
};

// Gives the keyboard focus to nothing in particular, as after a click on the desktop: Xvfb
// starts with PointerRoot, which would make "who has focus" depend on the pointer.
inline void focusRoot()
{
    XDisplay d;
    if (!d) return;
    XSetInputFocus(d.get(), d.root(), RevertToPointerRoot, CurrentTime);
    XSync(d.get(), False);
}

}  // namespace gd::desktop
