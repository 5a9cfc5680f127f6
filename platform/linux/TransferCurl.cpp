/*
 * Runs blocking HTTP transfers through libcurl and resolves URLs with its URL parser. get and
 * download differ only in the Sink they fill: one collects the body in a string, the other writes
 * it to a descriptor. perform sets the options, lets curl call onWrite for each chunk, and then
 * turns the sink's flags and curl's code into one result. The constructor does curl's global
 * setup, so it has to run before a transfer.
 */
#include "platform/linux/TransferCurl.h"

#include "platform/UnicodeText.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace gd {

namespace {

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

// Where a body goes and what happened to it. The caller sets `memory` or `fd`, perform sets
// `limit`, and onWrite fills in the rest for perform to read afterwards.
struct Sink {
    std::string* memory = nullptr;
    int fd = -1;
    int64_t limit = 0;
    int64_t received = 0;
    bool overLimit = false;
    int writeErrno = 0;
};

size_t onWrite(char* data, size_t size, size_t count, void* userData)
{
    auto* sink = static_cast<Sink*>(userData);
    const size_t n = size * count;
    // Checked before anything is stored, so the target never holds more than the limit. With a
    // limit of 10 and 8 bytes received, a chunk of 4 is dropped whole; the first 8 stay where they
    // are.
    if (sink->received + static_cast<int64_t>(n) > sink->limit) {
        sink->overLimit = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    if (sink->memory) sink->memory->append(data, n);
    // write() may accept only part of a chunk, so the rest is offered again. A result of zero
    // counts as an I/O error, as retrying it could loop forever.
    for (size_t written = 0; sink->fd >= 0 && written < n;) {
        ssize_t w = write(sink->fd, data + written, n - written);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            sink->writeErrno = w < 0 ? errno : EIO;
            return 0;
        }
        written += size_t(w);
    }
    sink->received += static_cast<int64_t>(n);
    return n;
}

TransferResult perform(const std::string& url, const TransferLimits& limits, Sink& sink)
{
    TransferResult result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = "could not start a transfer";
        return result;
    }
    sink.limit = limits.maxBytes;
    // Lives outside the handle because curl writes into it during the transfer and it is read
    // after cleanup. It stays empty when curl has no detail to give.
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    // Redirects may only lead to HTTPS, so a loopback feed cannot bounce to plain HTTP elsewhere.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Statuses of 400 and above become errors; otherwise the server's error page would be stored
    // as the body.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout * 1000));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout * 1000));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, limits.userAgent.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // A loopback address is reached directly, never through a proxy from the environment.
    if (text::lowercased(url).starts_with("http:")) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");

    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    result.bytes = sink.received;
    // A server that announces too much is refused before the first byte.
    if (rc == CURLE_FILESIZE_EXCEEDED) sink.overLimit = true;
    // The sink is asked before curl's code: when onWrite stops a transfer curl reports just a
    // write error, which would hide the real cause.
    if (sink.overLimit) {
        result.tooLarge = true;
        result.error = "more than " + std::to_string(sink.limit) + " bytes";
    } else if (sink.writeErrno) {
        result.error = std::strerror(sink.writeErrno);
    } else if (rc != CURLE_OK) {
        result.error = message[0] ? message : curl_easy_strerror(rc);
    } else {
        result.ok = true;
    }
    return result;
}

}  // namespace

TransferCurl::TransferCurl()
{
    // Process-wide and not thread-safe to set up.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<URLParts> TransferCurl::parseURL(const std::string& reference, const std::string& base) const
{
    CurlURL u;
    if (!u.handle) return std::nullopt;
    // With a base set first, curl resolves the reference against it: "b.zip" against a base path
    // of "/a/feed" gives "/a/b.zip". Without a base, the reference must be absolute.
    if (!base.empty() && curl_url_set(u.handle, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.handle, CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return URLParts{u.part(CURLUPART_URL), text::lowercased(u.part(CURLUPART_SCHEME)), u.part(CURLUPART_HOST)};
}

TransferResult TransferCurl::get(const std::string& url, const TransferLimits& limits, std::string& body)
{
    Sink sink;
    // The body is appended to what the string already holds, and a failed transfer leaves its
    // partial bytes there.
    sink.memory = &body;
    return perform(url, limits, sink);
}

TransferResult TransferCurl::download(const std::string& url, const TransferLimits& limits, int fd)
{
    Sink sink;
    // Writing starts at the descriptor's current position, and the descriptor stays open for the
    // caller to close.
    sink.fd = fd;
    return perform(url, limits, sink);
}

}  // namespace gd
