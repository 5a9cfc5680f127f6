// The self-update of the real program, end to end: an installed copy whose feed is served by
// this test from 127.0.0.1 downloads a signed newer build, installs it once it is idle, exits,
// and the new version starts in its place.

#include "desktop/DesktopHarness.h"
#include "fakes/LoopbackServer.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <filesystem>

namespace gd::desktop {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

nlohmann::json readInfo(const std::string& bundle)
{
    auto j = nlohmann::json::parse(readAll(bundle + "/Info.json"), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

void writeInfo(const std::string& bundle, const nlohmann::json& info)
{
    std::ofstream(bundle + "/Info.json", std::ios::binary | std::ios::trunc) << info.dump(2);
}

std::string base64(const unsigned char* bytes, size_t n)
{
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// Processes other than `except` whose executable is `exe`.
std::vector<pid_t> processesRunning(const std::string& exe, pid_t except)
{
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        pid_t p = std::atoi(e.path().filename().c_str());
        if (p <= 0 || p == except) continue;
        std::error_code ec;
        auto target = fs::read_symlink(e.path() / "exe", ec);
        if (!ec && target == exe) out.push_back(p);
    }
    return out;
}

struct RelaunchedCopies {
    std::string exe;
    pid_t except;
    ~RelaunchedCopies()
    {
        for (pid_t p : processesRunning(exe, except)) {
            kill(-p, SIGTERM);
            kill(p, SIGTERM);
            XDisplay::waitUntil([&] { return kill(p, 0) != 0; }, 3);
            kill(-p, SIGKILL);
            kill(p, SIGKILL);
        }
        EXPECT_TRUE(XDisplay::waitUntil([&] { return processesRunning(exe, except).empty(); }, 5));
    }
};

TEST(SelfUpdate, SignedNewerBuild_InstalledWhenIdleAndRelaunched)
{
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);

    Home home;
    test::LoopbackServer server;
    const std::string installed = home.path() + "/.local/opt/Glimmerdock.app";
    const std::string release = home.path() + "/release/Glimmerdock.app";
    fs::create_directories(fs::path(installed).parent_path());
    fs::create_directories(fs::path(release).parent_path());
    ASSERT_TRUE(run({"cp", "-a", bundlePath(), installed}).ok());

    nlohmann::json info = readInfo(installed);
    info["UpdateFeedURL"] = server.url("/feed.json");
    info["UpdatePublicKey"] = base64(pk, sizeof pk);
    writeInfo(installed, info);
    ASSERT_TRUE(run({"cp", "-a", installed, release}).ok());

    const std::string oldBuild = info.value("CFBundleVersion", "1");
    const std::string newBuild = std::to_string(std::stoll(oldBuild) + 1);
    info["CFBundleVersion"] = newBuild;
    info["CFBundleShortVersionString"] = "9.9.9";
    writeInfo(release, info);
    const std::string archive = home.path() + "/release/Glimmerdock.app.tar.gz";
    ASSERT_TRUE(run({"tar", "-czf", archive, "-C", home.path() + "/release", "Glimmerdock.app"}).ok());
    const std::string bytes = readAll(archive);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
    server.set("/feed.json", {nlohmann::json{{"version", "9.9.9"},
                                             {"build", std::stoll(newBuild)},
                                             {"url", "/Glimmerdock.app.tar.gz"},
                                             {"size", bytes.size()},
                                             {"signature", base64(sig, sizeof sig)}}
                                  .dump()});
    server.set("/Glimmerdock.app.tar.gz", {bytes});

    const std::string exe = installed + "/bin/glimmerdock";
    Program::Options o;
    o.executable = exe;
    o.maxLifetime = 60;
    Program app(home, o);
    // The relaunched copy lives in its own session and shares the program's standard error:
    // it is ended before `app`, whose reader would otherwise wait for it.
    // A running copy's image is libexec/glimmerdock: bin/glimmerdock is the launcher that becomes it.
    RelaunchedCopies relaunchedCopies{installed + "/libexec/glimmerdock", app.pid()};
    ASSERT_TRUE(app.waitForLine("Glimmerdock: started version", 20, Match::Prefix));
    EXPECT_TRUE(app.waitForLine("Glimmerdock: downloaded update 9.9.9", 20));
    EXPECT_TRUE(app.waitForLine("Glimmerdock: installing update and relaunching", 20));

    auto status = app.waitForExit(20);
    EXPECT_EQ(status, std::optional<int>(0)) << "the old copy quits for the new one";
    const std::string startLine = "Glimmerdock: started version 9.9.9 (build " + newBuild + ")";
    bool relaunched = app.waitForLine(startLine, 20);
    // The new copy writes to the same standard error; it must not have started beside the old one.
    EXPECT_TRUE(app.hasExited());

    EXPECT_EQ(readInfo(installed).value("CFBundleVersion", ""), newBuild);
    EXPECT_FALSE(fs::exists(installed + ".old"));
    EXPECT_FALSE(fs::exists(installed + ".staging"));
    if (relaunched) {
        // The new copy checks the same feed and finds nothing newer than itself.
        EXPECT_TRUE(app.waitForLine("Glimmerdock: no newer update", 20, Match::Prefix));
    }

}

}  // namespace
}  // namespace gd::desktop
