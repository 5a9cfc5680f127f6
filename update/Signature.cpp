/*
 * Decodes a Base64 key and signature to their exact binary sizes and checks a detached Ed25519
 * signature over a span of bytes. Both public functions share one strict decoder, so a key that
 * passes the first check also decodes in the second. A failed verification writes its reason
 * through `error`, which must point to a string.
 */
#include "update/Signature.h"

#include <sodium.h>

#include <optional>
#include <vector>

namespace gd::updater {

namespace {

std::optional<std::vector<uint8_t>> fromBase64(const std::string& text, size_t expected)
{
    std::vector<uint8_t> bytes(expected + 1);
    size_t length = 0;
    const char* end = nullptr;
    // Because `end` is passed, libsodium reports where it stopped instead of failing on a stray
    // character; comparing it with the text's end rejects trailing junk.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), " \r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0
        || end != text.data() + text.size() || length != expected)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

}  // namespace

bool isPublicKey(const std::string& text) { return fromBase64(text, crypto_sign_PUBLICKEYBYTES).has_value(); }

bool verifySignature(std::span<const uint8_t> data, const std::string& signatureBase64,
                     const std::string& publicKeyBase64, std::string* error)
{
    // A repeated call returns 1, which also counts as success.
    if (sodium_init() < 0) {
        *error = "could not set up libsodium";
        return false;
    }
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

}  // namespace gd::updater
