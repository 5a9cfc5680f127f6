/*
 * Reads the release feed and decides whether it offers something newer. The updater first passes
 * the feed's address through isAllowedURL, then gives the fetched text to parseFeed, and asks
 * isNewer about the item that comes back. parseFeed resolves the archive's address but does not
 * judge it, so the caller has to run isAllowedURL on that too before downloading. Nothing here
 * keeps state between calls.
 */
#include "update/Feed.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <vector>

namespace gd::updater {

namespace {

bool isLoopbackHost(std::string host)
{
    // An IPv6 host may come in brackets, "[::1]", which inet_pton does not accept. Names are not
    // looked up, so "localhost" does not count as loopback.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool isASCIIAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Text from the feed goes into log lines; keep it to one plain, short line.
bool isPlainToken(const std::string& s)
{
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s)
        if (!(isASCIIAlnum(c) || c == '.' || c == '-' || c == '+' || c == '_' || c == ' ')) return false;
    return true;
}

// The whole text must be a number that fits: "12a", "+5", " 5" and an empty text are all refused.
// "-3" is accepted, so a caller that wants no negatives must check.
std::optional<int64_t> parseInteger(const std::string& s)
{
    int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

// "0.10.2" gives 0, 10, 2. An empty or non-numeric part, as in "1." or "1.0-beta", makes the whole
// version absent.
std::optional<std::vector<int64_t>> parseDotted(const std::string& s)
{
    std::vector<int64_t> parts;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        auto n = parseInteger(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (!n || *n < 0) return std::nullopt;
        parts.push_back(*n);
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

}  // namespace

bool isAllowedURL(const Transfer& transfer, const std::string& url, std::string* why)
{
    auto parts = transfer.parseURL(url, {});
    if (!parts) {
        *why = "not a URL";
        return false;
    }
    if (parts->scheme == "https") return true;
    if (parts->scheme == "http" && isLoopbackHost(parts->host)) return true;
    *why = parts->scheme == "http" ? "plain HTTP is allowed only to a loopback address" : "only HTTPS is allowed";
    return false;
}

std::optional<FeedItem> parseFeed(const std::string& text, const std::string& feedURL, const Transfer& transfer,
                                  std::string* error)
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

    // A missing build is fine, but one that is present and unusable refuses the feed. Both 12 and
    // "12" are taken; 12.5 is not.
    if (auto build = json.find("build"); build != json.end()) {
        if (build->is_number_integer()) item.build = build->get<int64_t>();
        else if (build->is_string()) item.build = parseInteger(build->get<std::string>());
        if (!item.build) {
            *error = "the feed's \"build\" is not an integer";
            return std::nullopt;
        }
    }

    // The updater caps the download by this number and compares the received bytes with it, so
    // zero and negative sizes are refused here.
    auto size = json.find("size");
    if (size == json.end() || !size->is_number_integer() || size->get<int64_t>() <= 0) {
        *error = "the feed has no usable \"size\"";
        return std::nullopt;
    }
    item.size = size->get<int64_t>();

    auto signature = json.find("signature");
    // Only presence is tested here; the signature can be verified once the archive's bytes have
    // arrived.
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
    auto resolved = transfer.parseURL(url->get<std::string>(), feedURL);
    if (!resolved) {
        *error = "the feed's \"url\" is not a URL";
        return std::nullopt;
    }
    item.url = resolved->url;
    return item;
}

bool isNewer(const FeedItem& item, const std::string& currentBuild, const std::string& currentVersion)
{
    // Two integer builds settle it alone: with build 12 on both sides the answer is no, even if
    // the versions differ.
    if (auto running = parseInteger(currentBuild); running && item.build) return *item.build > *running;
    auto offered = parseDotted(item.version);
    auto running = parseDotted(currentVersion);
    // A version that cannot be read counts as not newer. When one version begins with the other,
    // the longer one is greater, so 1.0.0 is newer than 1.0.
    if (!offered || !running) return false;
    return *offered > *running;  // lexicographic by component: 0.10 > 0.9
}

}  // namespace gd::updater
