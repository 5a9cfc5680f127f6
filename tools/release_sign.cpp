// Signs Glimmerdock releases with an Ed25519 key (libsodium), for scripts/make-release.
//
//   release_sign keygen KEYFILE                 writes a new secret key (mode 0600), prints the public key
//   release_sign public KEYFILE                 prints the public key (Base64), for Info.json "UpdatePublicKey"
//   release_sign stamp INFO.json FEEDURL KEYFILE  sets "UpdateFeedURL" and "UpdatePublicKey" in a bundle's Info.json
//   release_sign feed KEYFILE ARCHIVE INFO.json URL   prints the feed JSON of a signed archive
//
// The secret key file holds the Base64 of the 64-byte libsodium secret key (or of a 32-byte
// seed). It is read, never printed.

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

int fail(const std::string& message)
{
    std::cerr << "release_sign: " << message << "\n";
    return 1;
}

// The archive's signature and size are taken over exactly these bytes, hence binary mode. An empty
// file gives an empty string, one that cannot be opened gives no value.
std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string toBase64(const unsigned char* bytes, size_t n)
{
    // The encoded length counts the closing NUL, which pop_back takes off again: a 32-byte public
    // key needs 45 bytes here and leaves 44 characters.
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

struct SecretKey {
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    ~SecretKey() { sodium_memzero(sk, sizeof sk); }
};

// The decoded length tells the two accepted forms apart: 32 bytes are a seed from which the pair
// is derived, 64 bytes a full secret key. On false, error is set and key must not be used.
bool loadKey(const std::string& path, SecretKey& key, std::string* error)
{
    auto text = readFile(path);
    if (!text) {
        *error = "cannot read the key file " + path;
        return false;
    }
    unsigned char raw[crypto_sign_SECRETKEYBYTES];
    size_t length = 0;
    // Blanks and line ends are skipped, so the newline that keygen writes does no harm. With no
    // end pointer passed, other trailing text makes decoding fail, as does a key longer than raw.
    bool ok = sodium_base642bin(raw, sizeof raw, text->data(), text->size(), " \r\n", &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL) == 0;
    sodium_memzero(text->data(), text->size());
    if (ok && length == crypto_sign_SEEDBYTES) {
        crypto_sign_seed_keypair(key.pk, key.sk, raw);
    } else if (ok && length == crypto_sign_SECRETKEYBYTES) {
        std::memcpy(key.sk, raw, sizeof raw);
        // A 64-byte libsodium key carries the public key in its second half, and this copies it
        // from there.
        crypto_sign_ed25519_sk_to_pk(key.pk, key.sk);
    } else {
        ok = false;
    }
    sodium_memzero(raw, sizeof raw);
    if (!ok) *error = "the key file " + path + " does not hold a Base64 Ed25519 secret key";
    return ok;
}

int keygen(const std::string& path)
{
    SecretKey key;
    crypto_sign_keypair(key.pk, key.sk);
    // O_EXCL makes this fail when the path exists, and the mode is set at creation, so there is no
    // moment when others could read the key.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return fail("cannot create " + path + ": " + std::strerror(errno) + " (an existing key is never replaced)");
    std::string text = toBase64(key.sk, sizeof key.sk) + "\n";
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    sodium_memzero(text.data(), text.size());
    if (close(fd) != 0 || !ok) return fail("cannot write " + path);
    std::cout << toBase64(key.pk, sizeof key.pk) << "\n";
    return 0;
}

int printPublic(const std::string& keyPath)
{
    SecretKey key;
    std::string error;
    if (!loadKey(keyPath, key, &error)) return fail(error);
    std::cout << toBase64(key.pk, sizeof key.pk) << "\n";
    return 0;
}

std::optional<nlohmann::json> readInfo(const std::string& path, std::string* error)
{
    auto text = readFile(path);
    // A parse error gives a discarded value instead of an exception, a missing file a null one.
    // Neither is an object, so one test covers both.
    auto info = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (!text || !info.is_object()) {
        *error = path + " is not a JSON object";
        return std::nullopt;
    }
    return info;
}

// The key and Info.json are read before anything is written, so a bad key or broken JSON leaves
// the bundle's file as it was. Other entries are kept, but nlohmann's default object sorts its
// keys, so their order may change.
int stamp(const std::string& infoPath, const std::string& feedURL, const std::string& keyPath)
{
    SecretKey key;
    std::string error;
    if (!loadKey(keyPath, key, &error)) return fail(error);
    auto info = readInfo(infoPath, &error);
    if (!info) return fail(error);
    (*info)["UpdateFeedURL"] = feedURL;
    (*info)["UpdatePublicKey"] = toBase64(key.pk, sizeof key.pk);
    // The text goes to a neighbouring file first, so that rename can put it in place in one step
    // within the same folder.
    const std::string temp = infoPath + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << info->dump(2) << "\n";
        if (!out) return fail("cannot write " + temp);
    }
    if (std::rename(temp.c_str(), infoPath.c_str()) != 0) return fail("cannot replace " + infoPath);
    return 0;
}

int feed(const std::string& keyPath, const std::string& archivePath, const std::string& infoPath,
         const std::string& url)
{
    SecretKey key;
    std::string error;
    if (!loadKey(keyPath, key, &error)) return fail(error);
    auto archive = readFile(archivePath);
    if (!archive || archive->empty()) return fail("cannot read " + archivePath);
    auto info = readInfo(infoPath, &error);
    if (!info) return fail(error);

    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(archive->data()), archive->size(),
                         key.sk);
    // A 64-byte key whose two halves do not belong together still produces a signature; checking
    // it against the public half catches that before a feed is printed.
    if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(archive->data()),
                                    archive->size(), key.pk) != 0)
        return fail("the signature does not verify");

    nlohmann::json out;
    // A value that is not a string is turned into its JSON text, so a build of 12 and one of "12"
    // read the same. A missing entry gives an empty string.
    auto text = [&](const char* k) {
        auto it = info->find(k);
        if (it == info->end()) return std::string();
        return it->is_string() ? it->get<std::string>() : it->dump();
    };
    out["version"] = text("CFBundleShortVersionString");
    const std::string build = text("CFBundleVersion");
    // A build made up of digits becomes a JSON number, other text stays a string. An empty one is
    // left out, and isNewer then goes by the dotted version.
    if (!build.empty() && build.find_first_not_of("0123456789") == std::string::npos)
        out["build"] = std::stoll(build);
    else if (!build.empty())
        out["build"] = build;
    out["url"] = url;
    out["size"] = archive->size();
    out["signature"] = toBase64(signature, sizeof signature);
    std::cout << out.dump(2) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (sodium_init() < 0) return fail("cannot set up libsodium");
    std::vector<std::string> a(argv + 1, argv + argc);
    // The counts include the command word; a wrong number of arguments falls through to the usage
    // text and exit status 2.
    if (a.size() == 2 && a[0] == "keygen") return keygen(a[1]);
    if (a.size() == 2 && a[0] == "public") return printPublic(a[1]);
    if (a.size() == 4 && a[0] == "stamp") return stamp(a[1], a[2], a[3]);
    if (a.size() == 5 && a[0] == "feed") return feed(a[1], a[2], a[3], a[4]);
    std::cerr << "usage: release_sign keygen KEYFILE\n"
                 "       release_sign public KEYFILE\n"
                 "       release_sign stamp INFO.json FEEDURL KEYFILE\n"
                 "       release_sign feed KEYFILE ARCHIVE INFO.json URL\n";
    return 2;
}
