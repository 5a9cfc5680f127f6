#pragma once
// What a release carries, for the updater's tests: a signing key pair (as the release tool
// makes one), and a bundle folder of a given build.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace gd::test {

struct KeyPair {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    KeyPair()
    {
        if (sodium_init() < 0) ADD_FAILURE() << "could not set up libsodium";
        crypto_sign_keypair(pk, sk);
    }
    std::string publicBase64() const { return base64(pk, sizeof pk); }
    std::string sign(const std::string& data) const
    {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        return base64(sig, sizeof sig);
    }
    static std::string base64(const unsigned char* bytes, size_t n)
    {
        std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
        out.pop_back();  // the terminating NUL
        return out;
    }
};

inline std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A bundle folder holding `build`: Info.json and an executable.
inline void makeBundle(const std::string& path, const std::string& build)
{
    namespace fs = std::filesystem;
    writeAll(path + "/Info.json",
             nlohmann::json{{"CFBundleIdentifier", "org.glimmerdock.Glimmerdock"}, {"CFBundleVersion", build}}.dump());
    writeAll(path + "/bin/glimmerdock", "#!/bin/sh\necho build " + build + "\n");
    fs::permissions(path + "/bin/glimmerdock", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    writeAll(path + "/Resources/overlay.html", "<!doctype html>");
}

}  // namespace gd::test
