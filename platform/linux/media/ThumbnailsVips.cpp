#include "platform/Thumbnails.h"

#include "platform/DurableFile.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"
#include "platform/linux/media/ImageVips.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <vips/vips.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace gd::thumbnails {

namespace {

// Screenshots can be large, but a file bigger than this is not one worth decoding to shrink.
constexpr size_t kMaxSourceBytes = size_t(512) << 20;

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeDeleter>;
struct VipsDeleter {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsRef = std::unique_ptr<VipsImage, VipsDeleter>;

std::string cacheHome()
{
    const char* env = std::getenv("XDG_CACHE_HOME");
    if (env && env[0] == '/') return env;
    return paths::home() + "/.cache";
}

std::string fileURI(const std::string& path)
{
    GChars uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? uri.get() : "";
}

const char* folderName(Size size) { return size == Size::Large ? "large" : "normal"; }

std::string takeVipsError()
{
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.empty() ? "could not make the thumbnail" : text;
}

// The text chunk `key` of the PNG at `path`, or empty.
std::string pngText(const std::string& path, const char* key)
{
    vipsimage::ensureStarted();
    VipsRef image(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!image) {
        vips_error_clear();
        return "";
    }
    // The PNG loader names each text chunk "png-comment-<n>-<key>".
    std::string found;
    char** fields = vips_image_get_fields(image.get());
    for (char** f = fields; f && *f; ++f) {
        std::string name = *f;
        if (name.rfind("png-comment-", 0) != 0) continue;
        size_t dash = name.find('-', 12);
        if (dash == std::string::npos || name.substr(dash + 1) != key) continue;
        const char* value = nullptr;
        if (vips_image_get_string(image.get(), *f, &value) == 0 && value) found = value;
    }
    g_strfreev(fields);
    return found;
}

}  // namespace

std::string cachePath(const std::string& filePath, Size size)
{
    GChars md5(g_compute_checksum_for_string(G_CHECKSUM_MD5, fileURI(filePath).c_str(), -1));
    return cacheHome() + "/thumbnails/" + folderName(size) + "/" + md5.get() + ".png";
}

bool isFresh(const std::string& filePath, Size size)
{
    struct stat info {};
    if (stat(filePath.c_str(), &info) != 0) return false;
    const std::string thumb = cachePath(filePath, size);
    if (access(thumb.c_str(), R_OK) != 0) return false;
    return pngText(thumb, "Thumb::MTime") == std::to_string(int64_t(info.st_mtim.tv_sec)) &&
           pngText(thumb, "Thumb::URI") == fileURI(filePath);
}

Result<std::string> make(const std::string& filePath, Size size)
{
    // Before the first vips call on this thread: starting vips from two threads at once
    // corrupts its class table.
    vipsimage::ensureStarted();
    const std::string thumb = cachePath(filePath, size);
    if (isFresh(filePath, size)) return thumb;

    int fd = files::openRegular(filePath);
    if (fd < 0) return Outcome::failure(filePath + ": " + g_strerror(errno));
    struct stat info {};
    fstat(fd, &info);
    std::optional<std::string> bytes = files::readAll(fd, kMaxSourceBytes);
    close(fd);
    if (!bytes) return Outcome::failure(filePath + ": unreadable or too large");

    const int edge = int(size);
    VipsImage* made = nullptr;
    // Never enlarged: a small image is its own thumbnail's size, as the standard asks.
    if (vips_thumbnail_buffer(bytes->data(), bytes->size(), &made, edge, "height", edge, "size", VIPS_SIZE_DOWN,
                              nullptr) != 0)
        return Outcome::failure(filePath + ": " + takeVipsError());
    VipsRef image(made);
    // The tags go in as text chunks; set on a copy, since the thumbnail may share its
    // metadata with a cached decode.
    VipsImage* copied = nullptr;
    if (vips_copy(image.get(), &copied, nullptr) != 0) return Outcome::failure(takeVipsError());
    VipsRef tagged(copied);
    vips_image_set_string(tagged.get(), "png-comment-0-Thumb::URI", fileURI(filePath).c_str());
    vips_image_set_string(tagged.get(), "png-comment-1-Thumb::MTime",
                          std::to_string(int64_t(info.st_mtim.tv_sec)).c_str());
    vips_image_set_string(tagged.get(), "png-comment-2-Software", "Glimmerdock");
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_pngsave_buffer(tagged.get(), &buffer, &length, "strip", FALSE, nullptr) != 0)
        return Outcome::failure(takeVipsError());
    std::string png(static_cast<char*>(buffer), length);
    g_free(buffer);

    // The standard asks for a private cache: the folders 0700, the files 0600.
    const std::string folder = cacheHome() + "/thumbnails/" + folderName(size);
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
        return Outcome::failure(folder + ": " + g_strerror(errno));
    Outcome written = durable::replaceFile(thumb, png, 0600);
    if (!written) return written.prefixed(thumb + ": ");
    return thumb;
}

}  // namespace gd::thumbnails
