#include "library/Library.h"
#include "library/LibraryInternal.h"

#include "platform/Log.h"
#include "platform/TextRecognizer.h"
#include "platform/UnicodeText.h"

#include <unistd.h>

#include <filesystem>

namespace gd {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool isImageName(const std::string& name)
{
    return !name.empty() && name[0] != '.' && Library::imageExtensions().count(lib::lowerExtension(name)) > 0;
}

}  // namespace

std::vector<std::string> Library::imagePaths() const
{
    // A symbolic link never counts under its own name. A file counts under the path it
    // resolves to inside the root, as for edit: a link to a library file gives its target's
    // path, and the target is listed in its own place; a link out of the library (to a file
    // or a folder) gives none, and its target is never read into the index.
    std::vector<std::string> found;
    const std::string libraryRoot = root();
    std::error_code ec;
    fs::directory_iterator it(libraryRoot, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        // Index keys are JSON strings: a name that is not UTF-8 could never have its text stored.
        if (!text::isValidUTF8(name)) continue;
        std::error_code kindError;
        if (it->is_symlink(kindError) || kindError) continue;
        if (it->is_directory(kindError)) {
            std::error_code inner;
            fs::directory_iterator sub(it->path(), inner);
            for (; !inner && sub != end; sub.increment(inner)) {
                std::string child = sub->path().filename().string();
                std::error_code childError;
                if (sub->is_symlink(childError) || childError) continue;
                if (isImageName(child) && text::isValidUTF8(child)) found.push_back(name + "/" + child);
            }
        } else if (isImageName(name)) {
            found.push_back(name);
        }
    }
    return found;
}

Image Library::image(const std::string& path) const
{
    int fd = lib::openInside(root(), path);
    if (fd < 0) return {};
    Image decoded;
    try {
        decoded = images::decodeOpenFile(fd);
    } catch (const std::exception&) {
        // bad_alloc on a file the caps let through: no picture, as for any undecodable file.
    }
    close(fd);
    return decoded;
}

void Library::readMissingText()
{
    queue.async(pendingWrites, [this] { scanJob(); });
}

// Runs on the library queue.
void Library::scanJob()
{
    // The first scan comes soon after launch: what a kill left mid-write goes then.
    if (Result<std::string> located = locateRoot()) lib::removeLeftovers(*located);
    if (readingText) return;
    lib::Index index = lib::readIndex(root());
    std::vector<std::string> missing;
    for (auto& path : imagePaths()) {
        auto it = index.items.find(path);
        if (it == index.items.end() || !it->is_object() || !it->contains("text")) missing.push_back(std::move(path));
    }
    if (missing.empty()) return;
    readingText = true;
    log("Glimmerdock: reading text in " + std::to_string(missing.size()) + " images");
    globalQueue(QoS::Utility, recognizing_, [this, missing = std::move(missing)]() mutable {
        recognitionJob(std::move(missing));
    });
}

// Runs on a utility background queue, one image after another.
void Library::recognitionJob(std::vector<std::string> missing)
{
    for (const auto& path : missing) {
        // Only regular files inside the library: a FIFO named like an image would block the
        // reader for good, a link swapped in since the scan could lead out.
        Image image = this->image(path);
        if (!image) continue;  // still missing, so the next scan tries it again
        std::string text = recognizeText(image);
        queue.async(pendingWrites, [this, text = std::move(text), path] { storeJob(text, path); });
    }
    queue.async(pendingWrites, [this] { readingText = false; });
}

void Library::storeText(std::string text, std::string key)
{
    queue.async(pendingWrites, [this, text = std::move(text), key = std::move(key)] { storeJob(text, key); });
}

// Runs on the library queue.
void Library::storeJob(const std::string& text, const std::string& key)
{
    Result<std::string> located = locateRoot();
    if (!located) return;  // the save that started this said why
    const std::string& libraryRoot = *located;
    if (!lib::exists(libraryRoot + "/" + key)) return;  // deleted or moved since it was read
    // A failure is logged by updateItem; the next scan tries again.
    (void)lib::updateItem(libraryRoot, key, [&](json& item) { item["text"] = text; });
}

std::string Library::recognizeText(const Image& image) const
{
    std::function<std::string(const Image&)> recognizer;
    {
        std::lock_guard lock(recognizerMutex_);
        recognizer = recognizerForTesting_;
    }
    if (recognizer) return recognizer(image);
    std::vector<std::string> lines;
    std::string error;
    if (!recognizeTextLines(image, lines, &error)) {
        log("Glimmerdock: could not read text from the screenshot: " + error);
        return {};
    }
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace gd
