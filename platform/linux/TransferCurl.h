#pragma once
// The transfer on libcurl: HTTPS and HTTP only, redirects to HTTPS only, plain HTTP never
// through a proxy. Construct it once, on the main thread, before any transfer starts.

#include "platform/Transfer.h"

namespace gd {

class TransferCurl final : public Transfer {
public:
    TransferCurl();
    std::optional<URLParts> parseURL(const std::string& reference, const std::string& base) const override;
    TransferResult get(const std::string& url, const TransferLimits& limits, std::string& body) override;
    TransferResult download(const std::string& url, const TransferLimits& limits, int fd) override;
};

}  // namespace gd
