#pragma once
// ATTENTION: nothing goes over a network. Each URL answers what the test set for it, whole
// and at once; an unknown URL is a failure. parseURL knows only "scheme://host/path" URLs and
// references that begin with "/", never normalises and never sees IPv6 addresses or ports.
// `afterTransfer` runs on the updater's thread just after each transfer (for a download, once
// the body has been written), so a test can change files behind the updater's back.

#include "platform/Transfer.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>

namespace gd::test {

class FakeTransfer final : public Transfer {
public:
    struct Response {
        std::string body;
        std::string error;  // non-empty: the transfer fails with it
    };

    void set(const std::string& url, Response r)
    {
        std::lock_guard lock(mutex_);
        responses_[url] = std::move(r);
    }
    int requests(const std::string& url) const
    {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(url);
        return it == counts_.end() ? 0 : it->second;
    }
    std::function<void(const std::string& url)> afterTransfer;  // set before the updater starts

    std::optional<URLParts> parseURL(const std::string& reference, const std::string& base) const override
    {
        std::string url = reference;
        if (reference.starts_with("/") && !base.empty()) {
            auto scheme = base.find("://");
            if (scheme == std::string::npos) return std::nullopt;
            url = base.substr(0, base.find('/', scheme + 3)) + reference;
        }
        auto scheme = url.find("://");
        if (scheme == std::string::npos || scheme == 0) return std::nullopt;
        std::string host = url.substr(scheme + 3, url.find('/', scheme + 3) - scheme - 3);
        if (host.empty()) return std::nullopt;
        std::string lower = url.substr(0, scheme);
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        return URLParts{url, lower, host};
    }

    TransferResult get(const std::string& url, const TransferLimits& limits, std::string& body) override
    {
        TransferResult r = answer(url, limits);
        if (r.ok) body = body_(url);
        if (afterTransfer) afterTransfer(url);
        return r;
    }

    TransferResult download(const std::string& url, const TransferLimits& limits, int fd) override
    {
        TransferResult r = answer(url, limits);
        if (r.ok) {
            std::string body = body_(url);
            if (write(fd, body.data(), body.size()) != ssize_t(body.size())) {
                r.ok = false;
                r.error = "could not write";
            }
        }
        if (afterTransfer) afterTransfer(url);
        return r;
    }

private:
    TransferResult answer(const std::string& url, const TransferLimits& limits)
    {
        std::lock_guard lock(mutex_);
        ++counts_[url];
        TransferResult r;
        auto it = responses_.find(url);
        if (it == responses_.end()) r.error = "The requested URL returned error: 404";
        else if (!it->second.error.empty()) r.error = it->second.error;
        else if (int64_t(it->second.body.size()) > limits.maxBytes) {
            r.tooLarge = true;
            r.error = "more than " + std::to_string(limits.maxBytes) + " bytes";
        } else {
            r.ok = true;
            r.bytes = int64_t(it->second.body.size());
        }
        return r;
    }
    std::string body_(const std::string& url) const
    {
        std::lock_guard lock(mutex_);
        return responses_.at(url).body;
    }

    mutable std::mutex mutex_;
    std::map<std::string, Response> responses_;
    std::map<std::string, int> counts_;
};

}  // namespace gd::test
