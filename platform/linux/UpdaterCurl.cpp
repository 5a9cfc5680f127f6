/*
 * Keeps the program up to date from a JSON feed. A check on the shared pool fetches the feed,
 * compares versions, downloads the archive into a staging folder beside the bundle and verifies
 * its Ed25519 signature. The main thread then passes the delegate an install action, which unpacks
 * the archive, swaps the bundles, starts a waiting shell and ends the process. The pieces share
 * one State, held by shared pointer so that a running check can outlast the updater.
 * UpdaterCurlFactory::start must set up curl and libsodium before the first check.
 */
#include "platform/linux/UpdaterCurl.h"

#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <glib.h>
#include <sodium.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace gd {

namespace fs = std::filesystem;

// Arguments for a shell that outlives this process: kill -0 sends no signal and just tests whether
// `pid` still exists, so the loop sleeps until the old program has gone. exec then replaces the
// shell with the new one.
std::vector<std::string> relaunchArguments(int pid, const std::string& bundlePath)
{
    // The bundle path travels as $0, never inside the script text.
    return {"-c",
            "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.1; done; exec \"$0/bin/glimmerdock\"",
            bundlePath};
}

namespace updater {

namespace {

constexpr const char* kBundleName = "Glimmerdock.app";
constexpr const char* kArchiveName = "Glimmerdock.app.tar.gz";

struct CurlURL {
    CURLU* handle = curl_url();
    ~CurlURL() { curl_url_cleanup(handle); }
    std::string part(CURLUPart which) const
    {
        char* text = nullptr;
        if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || !text) return {};
        std::string out(text);
        curl_free(text);
        return out;
    }
};

std::string lowercase(std::string s)
{
    for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

bool isLoopbackHost(std::string host)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// Text from the feed goes into log lines; keep it to one plain, short line.
bool isPlainToken(const std::string& s)
{
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s)
        if (!(g_ascii_isalnum(c) || c == '.' || c == '-' || c == '+' || c == '_' || c == ' ')) return false;
    return true;
}

// The whole string must be a number that fits: "", "12a", "+5" and values beyond 64 bits give
// nullopt. A minus sign is accepted, which is why parseDotted tests for negatives itself.
std::optional<int64_t> parseInteger(const std::string& s)
{
    int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

std::optional<std::vector<int64_t>> parseDotted(const std::string& s)
{
    std::vector<int64_t> parts;
    size_t start = 0;
    // Each round takes the text up to the next dot. "1.10" gives {1, 10}, while "1..2" and "1."
    // fail on their empty part.
    while (true) {
        size_t dot = s.find('.', start);
        auto n = parseInteger(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (!n || *n < 0) return std::nullopt;
        parts.push_back(*n);
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

std::optional<std::vector<uint8_t>> fromBase64(const std::string& text, size_t expected)
{
    std::vector<uint8_t> bytes(expected + 1);
    size_t length = 0;
    const char* end = nullptr;
    // Spaces and line breaks are skipped. Because `end` is passed, libsodium reports where it
    // stopped instead of failing on trailing text, so the position must be compared as well as the
    // decoded length.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), " \r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0
        || end != text.data() + text.size() || length != expected)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// ---- transfers

struct Sink {
    // Either `memory` or `file` is set. The caller chooses `limit` before the transfer, and it
    // also becomes curl's own size limit.
    std::string* memory = nullptr;
    FILE* file = nullptr;
    int64_t limit = 0;
    int64_t received = 0;
    bool overLimit = false;
};

size_t onWrite(char* data, size_t size, size_t count, void* userData)
{
    auto* sink = static_cast<Sink*>(userData);
    const size_t n = size * count;
    // Refuses the whole chunk before storing any of it, so the target never grows beyond the
    // limit. This also covers servers that announce no length.
    if (sink->received + static_cast<int64_t>(n) > sink->limit) {
        sink->overLimit = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    sink->received += static_cast<int64_t>(n);
    if (sink->memory) sink->memory->append(data, n);
    if (sink->file && fwrite(data, 1, n, sink->file) != n) return 0;
    return n;
}

bool transfer(const std::string& url, double connectTimeout, double totalTimeout, const std::string& userAgent,
              Sink& sink, std::string* error)
{
    std::string why;
    // Checked here so that the feed and the archive it names obey the same rule: HTTPS, or plain
    // HTTP to a loopback address.
    if (!isAllowedURL(url, &why)) {
        *error = why;
        return false;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        *error = "could not start a transfer";
        return false;
    }
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    // Redirects may only lead to HTTPS, so a loopback feed cannot bounce to plain HTTP elsewhere.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Keeps curl from using signals for timeouts, as transfers run on pool threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Turns statuses of 400 and above into failures, so an error page is not parsed as a feed or
    // saved as an archive.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout * 1000));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(totalTimeout * 1000));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // A loopback address is reached directly, never through a proxy from the environment.
    if (lowercase(url).starts_with("http:")) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");

    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // A server that announces too much is refused before the first byte.
    if (rc == CURLE_FILESIZE_EXCEEDED) sink.overLimit = true;
    // Tested before `rc`, since a stop requested by onWrite reaches here as a mere write error.
    if (sink.overLimit) {
        *error = "more than " + std::to_string(sink.limit) + " bytes";
        return false;
    }
    if (rc != CURLE_OK) {
        *error = message[0] ? message : curl_easy_strerror(rc);
        return false;
    }
    return true;
}

bool readFile(const std::string& path, int64_t limit, std::vector<uint8_t>& out, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // On failure `size` holds no real length, so `ec` has to be looked at before it is used.
    if (!in || ec) {
        *error = "could not read the archive";
        return false;
    }
    if (static_cast<int64_t>(size) > limit) {
        *error = "the archive is too large";
        return false;
    }
    out.resize(size);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    // A file that became shorter after it was measured ends the read early and is reported, not
    // passed on half filled.
    if (!in) {
        *error = "could not read the archive";
        return false;
    }
    return true;
}

// ---- running tar: argv only, never a shell; the archive path is our own staging file.

bool runTar(const std::vector<std::string>& arguments, std::string* out, std::string* error)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("tar"));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Copies the environment and changes just the locale, so that listings and messages do not
    // depend on the user's language.
    gchar** envp = g_environ_setenv(g_get_environ(), "LC_ALL", "C", TRUE);
    gchar* standardOut = nullptr;
    gchar* standardError = nullptr;
    gint status = 0;
    GError* gerror = nullptr;
    // True means that tar ran, not that it succeeded; the wait status is judged separately below.
    // Both output pointers start as null, which g_free accepts, so the cleanup serves every
    // outcome.
    bool ok = g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &standardOut,
                           &standardError, &status, &gerror);
    g_strfreev(envp);
    if (!ok) {
        *error = std::string("could not run tar: ") + gerror->message;
        g_error_free(gerror);
    } else if (!g_spawn_check_wait_status(status, nullptr)) {
        std::string text = standardError ? standardError : "";
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (auto nl = text.find('\n'); nl != std::string::npos) text = text.substr(0, nl);
        *error = "tar failed" + (text.empty() ? std::string() : ": " + text);
        ok = false;
    } else if (out) {
        *out = standardOut ? standardOut : "";
    }
    g_free(standardOut);
    g_free(standardError);
    return ok;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

// Sits beside the bundle, normally on the same filesystem, because installArchive moves the new
// bundle into place by renaming and a rename cannot cross filesystems.
std::string stagingFolder(const std::string& bundlePath) { return bundlePath + ".staging"; }

bool isAllowedURL(const std::string& url, std::string* why)
{
    CurlURL u;
    if (!u.handle || curl_url_set(u.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        *why = "not a URL";
        return false;
    }
    const std::string scheme = lowercase(u.part(CURLUPART_SCHEME));
    if (scheme == "https") return true;
    if (scheme == "http" && isLoopbackHost(u.part(CURLUPART_HOST))) return true;
    *why = scheme == "http" ? "plain HTTP is allowed only to a loopback address" : "only HTTPS is allowed";
    return false;
}

// Requires version, size, signature and url; build is optional. The first unusable field ends the
// parse with its own message. The URL's scheme is not judged here but when transfer is called with
// it.
std::optional<FeedItem> parseFeed(const std::string& text, const std::string& feedURL, std::string* error)
{
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) {
        *error = "the feed is not a JSON object";
        return std::nullopt;
    }
    FeedItem item;
    auto version = json.find("version");
    if (version == json.end() || !version->is_string() || !isPlainToken(version->get<std::string>())) {
        *error = "the feed has no usable \"version\"";
        return std::nullopt;
    }
    item.version = version->get<std::string>();

    if (auto build = json.find("build"); build != json.end()) {
        if (build->is_number_integer()) item.build = build->get<int64_t>();
        else if (build->is_string()) item.build = parseInteger(build->get<std::string>());
        // A build that is present but unreadable rejects the feed, so isNewer does not quietly
        // fall back to comparing versions.
        if (!item.build) {
            *error = "the feed's \"build\" is not an integer";
            return std::nullopt;
        }
    }

    auto size = json.find("size");
    if (size == json.end() || !size->is_number_integer() || size->get<int64_t>() <= 0) {
        *error = "the feed has no usable \"size\"";
        return std::nullopt;
    }
    item.size = size->get<int64_t>();

    auto signature = json.find("signature");
    if (signature == json.end() || !signature->is_string() || signature->get<std::string>().empty()) {
        *error = "the update is not signed";
        return std::nullopt;
    }
    item.signature = signature->get<std::string>();

    auto url = json.find("url");
    if (url == json.end() || !url->is_string() || url->get<std::string>().empty()) {
        *error = "the feed has no \"url\"";
        return std::nullopt;
    }
    CurlURL resolved;
    // Setting the feed's own URL first lets "url" be relative: "b.tar.gz" in a feed at
    // "/x/feed.json" resolves to "/x/b.tar.gz".
    if (curl_url_set(resolved.handle, CURLUPART_URL, feedURL.c_str(), 0) != CURLUE_OK
        || curl_url_set(resolved.handle, CURLUPART_URL, url->get<std::string>().c_str(), 0) != CURLUE_OK) {
        *error = "the feed's \"url\" is not a URL";
        return std::nullopt;
    }
    item.url = resolved.part(CURLUPART_URL);
    return item;
}

bool isNewer(const FeedItem& item, const std::string& currentBuild, const std::string& currentVersion)
{
    // Build numbers decide when both sides have one, whatever the versions say. Otherwise the
    // dotted versions are compared, and one that is not purely numeric, such as "1.2-beta", means
    // no update. Equal values are not newer.
    if (auto running = parseInteger(currentBuild); running && item.build) return *item.build > *running;
    auto offered = parseDotted(item.version);
    auto running = parseDotted(currentVersion);
    if (!offered || !running) return false;
    return *offered > *running;  // lexicographic by component: 0.10 > 0.9
}

// Checks a detached Ed25519 signature over the complete archive, which is why the caller loads it
// all into memory. The lengths are settled by fromBase64 before the raw pointers reach libsodium.
bool verifySignature(const std::vector<uint8_t>& data, const std::string& signatureBase64,
                     const std::string& publicKeyBase64, std::string* error)
{
    auto key = fromBase64(publicKeyBase64, crypto_sign_PUBLICKEYBYTES);
    if (!key) {
        *error = "UpdatePublicKey is not a Base64 Ed25519 public key";
        return false;
    }
    auto signature = fromBase64(signatureBase64, crypto_sign_BYTES);
    if (!signature) {
        *error = "the signature is not a Base64 Ed25519 signature";
        return false;
    }
    if (crypto_sign_verify_detached(signature->data(), data.data(), data.size(), key->data()) != 0) {
        *error = "the signature does not match";
        return false;
    }
    return true;
}

// Accepts a listing only if each member is a plain file or folder inside the bundle folder.
// `types` holds one letter per name, in the same order.
bool checkArchiveMembers(const std::vector<std::string>& names, const std::string& types, std::string* error)
{
    if (names.empty()) {
        *error = "the archive is empty";
        return false;
    }
    if (types.size() != names.size()) {
        *error = "the archive's listing is inconsistent";
        return false;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        // A link unpacked early could redirect a later member to a place outside the unpack
        // folder.
        if (types[i] != '-' && types[i] != 'd') {
            *error = "the archive holds a link or a special file";
            return false;
        }
        if (name.empty() || name.front() == '/') {
            *error = "the archive holds an absolute path";
            return false;
        }
        std::vector<std::string> parts;
        // The "<=" lets a trailing slash produce a last, empty part: "./Glimmerdock.app/" splits
        // into ".", "Glimmerdock.app" and "".
        for (size_t start = 0; start <= name.size();) {
            size_t slash = name.find('/', start);
            if (slash == std::string::npos) slash = name.size();
            parts.push_back(name.substr(start, slash - start));
            start = slash + 1;
        }
        size_t first = 0;
        while (first < parts.size() && parts[first] == ".") ++first;
        for (const auto& part : parts) {
            if (part == "..") {
                *error = "the archive holds a path with \"..\"";
                return false;
            }
        }
        // Leading "." parts are passed over, so "./Glimmerdock.app/bin" counts as inside. A bare
        // "./" member is refused, as its next part is empty; the archive has to be made from the
        // bundle folder, not from \".\".
        if (first >= parts.size() || parts[first] != kBundleName) {
            *error = std::string("the archive holds something besides ") + kBundleName;
            return false;
        }
    }
    return true;
}

// Lists and checks before unpacking, and unpacks into staging before touching the installed
// bundle, so failures up to the first rename leave the program as it was.
bool installArchive(const std::string& archive, const std::string& bundlePath, std::string* error)
{
    std::string names, verbose;
    if (!runTar({"--list", "--gzip", "--file", archive}, &names, error)) return false;
    if (!runTar({"--list", "--verbose", "--gzip", "--file", archive}, &verbose, error)) return false;
    std::string types;
    // An empty line becomes '?', which checkArchiveMembers refuses, and keeps the letters in step
    // with the names.
    for (const auto& line : lines(verbose)) types += line.empty() ? '?' : line.front();
    if (!checkArchiveMembers(lines(names), types, error)) return false;

    const fs::path unpack = fs::path(stagingFolder(bundlePath)) / "unpack";
    std::error_code ec;
    // Files left by an interrupted attempt would otherwise mix with the new bundle.
    fs::remove_all(unpack, ec);
    fs::create_directories(unpack, ec);
    if (ec) {
        *error = unpack.string() + ": " + ec.message();
        return false;
    }
    if (!runTar({"--extract", "--gzip", "--file", archive, "--directory", unpack.string(), "--no-same-owner"},
                nullptr, error))
        return false;

    const fs::path fresh = unpack / kBundleName;
    struct stat st {};
    // The relaunch runs this program, so it must be a regular file that its owner may execute.
    if (stat((fresh / "bin" / "glimmerdock").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
        *error = "the archive holds no bin/glimmerdock";
        return false;
    }
    if (!Bundle::load(fresh.string()).info) {
        *error = "the archive holds no readable Info.json";
        return false;
    }

    // The old bundle is kept until the new one is in place, so a failure leaves a working program.
    const fs::path current(bundlePath);
    const fs::path old(bundlePath + ".old");
    // A folder cannot be renamed onto one that still has contents, so an earlier .old has to go
    // first.
    fs::remove_all(old, ec);
    fs::rename(current, old, ec);
    if (ec) {
        *error = "could not move " + current.string() + " aside: " + ec.message();
        return false;
    }
    fs::rename(fresh, current, ec);
    if (ec) {
        *error = "could not move the new bundle into place: " + ec.message();
        std::error_code back;
        // Puts the previous bundle back. `error` already holds the reason for the failure, so the
        // outcome of this step is not reported.
        fs::rename(old, current, back);
        return false;
    }
    // The new bundle is in place by now, so failing to clear leftovers does not fail the
    // installation; removeLeftovers tries again on a later run.
    fs::remove_all(old, ec);
    fs::remove_all(stagingFolder(bundlePath), ec);
    return true;
}

}  // namespace updater

// ---- the updater

namespace {

using namespace updater;

// Owns the State and starts checks at construction, at each interval and on checkNow. The work is
// done in static functions that take the State, so none of them depends on the updater still
// existing.
class UpdaterCurl final : public Updater {
public:
    struct State {
        UpdaterSettings settings;
        // Held by reference and used by the install action, so the desktop must outlive that
        // action too, not just the updater.
        Desktop& desktop;
        UpdaterFactory::WillInstall willInstall;
        std::atomic<bool> alive{true};     // false once the updater is destroyed
        std::atomic<bool> checking{false};
        bool cleaned = false;              // leftovers removed; touched only by the running check
        std::mutex mutex;                  // guards the two fields below (check thread, main thread)
        std::string delivered;             // "<version>/<build>" handed to the delegate this run
        // Numbers the downloads of this run, giving each archive its own file name.
        uint64_t downloads = 0;

        State(UpdaterSettings s, Desktop& d, UpdaterFactory::WillInstall w)
            : settings(std::move(s)), desktop(d), willInstall(std::move(w)) {}
    };

    UpdaterCurl(const UpdaterSettings& settings, Desktop& desktop, UpdaterFactory::WillInstall willInstall)
        : state_(std::make_shared<State>(settings, desktop, std::move(willInstall)))
    {
        // The timer holds a weak pointer: a shared one would keep the State alive for as long as
        // the timer repeats.
        std::weak_ptr<State> weak = state_;
        mainQueue().every(settings.checkInterval, [weak] {
            if (auto state = weak.lock()) startCheck(state);
        });
        startCheck(state_);
    }

    // A check or an install action may still hold the State after this, so the flag tells a
    // pending delivery to stop.
    ~UpdaterCurl() override { state_->alive = false; }

    void checkNow() override { startCheck(state_); }

private:
    static void startCheck(const std::shared_ptr<State>& state)
    {
        // exchange returns the former value, so just one caller gets through; a request made
        // during a check is dropped, not queued. This also keeps two checks of one State out of
        // the staging folder and away from `cleaned`.
        if (state->checking.exchange(true)) return;
        globalQueue(QoS::Utility, [state] {
            if (!state->cleaned) {
                state->cleaned = true;
                removeLeftovers(state->settings.bundlePath);
            }
            check(state);
            state->checking = false;
        });
    }

    // An earlier run may have quit with an update still held, or been stopped in the middle
    // of a swap after the new bundle was in place: neither is of use any more.
    static void removeLeftovers(const std::string& bundlePath)
    {
        std::error_code ec;
        fs::remove_all(stagingFolder(bundlePath), ec);
        // With no program in the bundle, .old may be the last working copy, so it is kept.
        if (fs::is_regular_file(fs::path(bundlePath) / "bin" / "glimmerdock", ec))
            fs::remove_all(bundlePath + ".old", ec);
    }

    // Runs on the shared pool.
    static void check(const std::shared_ptr<State>& state)
    {
        const UpdaterSettings& s = state->settings;
        const std::string agent = "Glimmerdock/" + (s.currentVersion.empty() ? std::string("0") : s.currentVersion);
        std::string feedText, error;
        Sink feedSink{&feedText, nullptr, s.maxFeedBytes};
        if (!transfer(s.feedURL, s.connectTimeout, s.feedTimeout, agent, feedSink, &error)) {
            log("Glimmerdock: could not check for updates: " + error);
            return;
        }
        auto item = parseFeed(feedText, s.feedURL, &error);
        if (!item) {
            log("Glimmerdock: could not read the update feed: " + error);
            return;
        }
        if (!isNewer(*item, s.currentBuild, s.currentVersion)) {
            log("Glimmerdock: no newer update (running build " + (s.currentBuild.empty() ? "?" : s.currentBuild)
                + ", feed offers " + item->version + ")");
            return;
        }
        // Version 1.4 with build 120 gives "1.4/120"; without a build it is "1.4/". The same
        // version with a new build is therefore offered again.
        const std::string key = item->version + "/" + (item->build ? std::to_string(*item->build) : "");
        uint64_t sequence = 0;
        {
            // Locked because `delivered` is written on the main thread, while this runs on the
            // pool.
            std::lock_guard lock(state->mutex);
            if (state->delivered == key) {
                log("Glimmerdock: update " + item->version + " is already downloaded");
                return;
            }
            sequence = ++state->downloads;
        }
        // Refused by its announced size before any download, as the archive will later be read
        // whole into memory.
        if (item->size > s.maxArchiveBytes) {
            log("Glimmerdock: update " + item->version + " refused: " + std::to_string(item->size)
                + " bytes is more than the limit of " + std::to_string(s.maxArchiveBytes));
            return;
        }
        // No archive could pass verification with an unusable key, so this is found out before
        // downloading.
        if (!fromBase64(s.publicKey, crypto_sign_PUBLICKEYBYTES)) {
            log("Glimmerdock: update " + item->version
                + " not downloaded: UpdatePublicKey is not a Base64 Ed25519 public key");
            return;
        }

        const fs::path staging(stagingFolder(s.bundlePath));
        std::error_code ec;
        fs::create_directories(staging, ec);
        if (ec) {
            log("Glimmerdock: could not download update " + item->version + ": " + staging.string() + ": "
                + ec.message());
            return;
        }
        const fs::path part = staging / (std::string(kArchiveName) + ".part");
        // Downloads are written under the .part name and renamed after verification, so an archive
        // this check leaves as "update-N.tar.gz" has passed the signature test.
        const fs::path archive = staging / ("update-" + std::to_string(sequence) + ".tar.gz");
        // Removes what this attempt left behind. Removing the staging folder fails while an
        // earlier verified archive is in it, which keeps that update installable.
        auto discard = [&](const std::string& why) {
            std::error_code ignored;
            fs::remove(part, ignored);
            fs::remove(archive, ignored);
            fs::remove(staging, ignored);  // only when nothing else is held there
            log("Glimmerdock: update " + item->version + " deleted, not installed: " + why);
        };

        log("Glimmerdock: downloading update " + item->version);
        FILE* file = fopen(part.c_str(), "wb");
        if (!file) {
            log("Glimmerdock: could not download update " + item->version + ": " + part.string() + ": "
                + std::strerror(errno));
            return;
        }
        // One byte past the announced size is enough to tell an oversized archive.
        Sink sink{nullptr, file, item->size + 1};
        bool ok = transfer(item->url, s.connectTimeout, s.downloadTimeout, agent, sink, &error);
        // Closing flushes the last buffered bytes, so a full disk may show up only here. fclose
        // stands first in the condition so that the file is closed after a failed transfer too.
        if (fclose(file) != 0 && ok) {
            ok = false;
            error = std::strerror(errno);
        }
        if (!ok) {
            discard(sink.overLimit ? "it is larger than announced" : error);
            return;
        }
        // With 100 bytes announced the sink allows 101: a body of 101 is caught here, a longer one
        // by the sink's limit, and a short one here as well.
        if (sink.received != item->size) {
            discard("it has " + std::to_string(sink.received) + " bytes, the feed announced "
                    + std::to_string(item->size));
            return;
        }
        std::vector<uint8_t> bytes;
        // Verifies what was saved on disk, not what passed through the transfer.
        if (!readFile(part.string(), s.maxArchiveBytes, bytes, &error)
            || !verifySignature(bytes, item->signature, s.publicKey, &error)) {
            discard(error);
            return;
        }
        fs::rename(part, archive, ec);
        if (ec) {
            discard(ec.message());
            return;
        }
        log("Glimmerdock: verified update " + item->version);
        // A newer update replaces the one held before it; the older archive is of no use.
        std::vector<fs::path> older;
        for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
            if (it->path() != archive && it->path().extension() == ".gz") older.push_back(it->path());
        // Paths are gathered first and removed afterwards, so the folder does not change while it
        // is being iterated.
        for (const auto& path : older) fs::remove(path, ec);

        std::weak_ptr<State> weak = state;
        mainQueue().async([weak, version = item->version, key, archive = archive.string()] {
            auto state = weak.lock();
            // The updater may have gone while this waited in the queue. The State can still be
            // alive then through another holder, so both tests are needed.
            if (!state || !state->alive) return;
            {
                std::lock_guard lock(state->mutex);
                // Recorded at delivery and not at download, so an update that failed on the way is
                // tried again by the next check.
                state->delivered = key;
            }
            state->willInstall(version, makeInstallAction(state, version, archive));
        });
    }

    // Builds the action that the delegate calls to install. It holds the State strongly, so it
    // still works after the updater is destroyed.
    static std::function<void()> makeInstallAction(const std::shared_ptr<State>& state, const std::string& version,
                                                   const std::string& archive)
    {
        // Shared, because copies of a std::function must see the same flag. It is a plain bool, so
        // calls should come from one thread.
        auto done = std::make_shared<bool>(false);
        return [state, version, archive, done] {
            if (*done) return;  // the process is ending; a second call must not swap again
            *done = true;
            log("Glimmerdock: unpacking update " + version);
            std::string error;
            if (!installArchive(archive, state->settings.bundlePath, &error)) {
                log("Glimmerdock: could not install update " + version + ": " + error);
                std::error_code ignored;
                // Clears the unpacked files but leaves the archive. The flag stays set, so this
                // action does nothing if called again.
                fs::remove_all(fs::path(stagingFolder(state->settings.bundlePath)) / "unpack", ignored);
                return;
            }
            log("Glimmerdock: installed update " + version + " at " + state->settings.bundlePath + ", relaunching");
            // The shell has to start before terminate, as it waits for this process to end. If it
            // cannot start, the process still ends, since the bundle on disk has already been
            // replaced.
            if (!state->desktop.spawnDetached("/bin/sh",
                                              relaunchArguments(state->desktop.processID(), state->settings.bundlePath),
                                              &error))
                log("Glimmerdock: could not relaunch: " + error);
            state->desktop.terminate();
        };
    }

    std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Updater> UpdaterCurlFactory::start(const UpdaterSettings& settings, Desktop& desktop,
                                                   WillInstall willInstall)
{
    // Both are process-wide and not thread-safe to set up: do it once, on the main thread.
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // libsodium returns 1 when it was already set up, so only a negative value is a failure.
        if (sodium_init() < 0) log("Glimmerdock: could not set up libsodium");
    });
    // Construction starts the first check at once, so the setup above has to be finished by now.
    return std::make_unique<UpdaterCurl>(settings, desktop, std::move(willInstall));
}

}  // namespace gd
