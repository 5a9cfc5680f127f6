#pragma once
// Fetching over HTTP(S): a URL to bytes in memory or into an open file, with time-outs and a
// cap on the bytes. Which URLs may be fetched and what the bytes mean are the caller's rules.
//
//   TransferLimits limits{.connectTimeout = 20, .totalTimeout = 60, .maxBytes = 64 * 1024, .userAgent = "x/1"};
//   std::string body;
//   if (auto r = transfer.get(url, limits, body); !r.ok) log(r.error);

#include <cstdint>
#include <optional>
#include <string>

namespace gd {

struct TransferLimits {
    double connectTimeout = 20;  // seconds
    double totalTimeout = 60;    // seconds for the whole transfer
    int64_t maxBytes = 0;        // a body longer than this stops the transfer
    std::string userAgent;
};

struct TransferResult {
    bool ok = false;
    bool tooLarge = false;  // the body went past maxBytes (or was announced so): nothing more was read
    int64_t bytes = 0;      // body bytes received
    std::string error;      // one line, when !ok
};

// A URL as the transfer itself will read it, so that rules about URLs judge what is fetched.
struct URLParts {
    std::string url;     // absolute
    std::string scheme;  // lower case
    std::string host;    // IPv6 addresses in brackets
};

class Transfer {
public:
    virtual ~Transfer() = default;

    // `reference` resolved against the absolute URL `base` (empty: `reference` must be
    // absolute). Absent when either is not a URL. Any thread.
    virtual std::optional<URLParts> parseURL(const std::string& reference, const std::string& base = {}) const = 0;

    // GETs `url` into `body`. Redirects are followed to HTTPS only; a server error is a
    // failure. Blocks: call it on a worker thread; several may run at once.
    virtual TransferResult get(const std::string& url, const TransferLimits& limits, std::string& body) = 0;

    // As get(), writing the body into the open file `fd` from its current offset.
    virtual TransferResult download(const std::string& url, const TransferLimits& limits, int fd) = 0;
};

}  // namespace gd
