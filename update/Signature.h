#pragma once
// Ed25519 signatures of update archives, as scripts/make-release writes them.

#include <cstdint>
#include <span>
#include <string>

namespace gd::updater {

// Whether `text` is a Base64 Ed25519 public key.
bool isPublicKey(const std::string& text);

// Ed25519 (detached) over `data`; both key and signature in Base64.
bool verifySignature(std::span<const uint8_t> data, const std::string& signatureBase64,
                     const std::string& publicKeyBase64, std::string* error);

}  // namespace gd::updater
