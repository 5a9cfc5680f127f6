#include "library/Library.h"
#include "library/LibraryInternal.h"

#include "platform/DurableFile.h"
#include "platform/Log.h"
#include "platform/UnicodeText.h"

#include <chrono>
#include <map>
#include <set>

namespace gd {

using nlohmann::json;

namespace lib {

std::string comparisonForm(std::string_view name)
{
    std::string lower = text::lowercased(name);
    std::string form;
    form.reserve(lower.size());
    bool inRun = false;
    for (size_t i = 0; i < lower.size();) {
        size_t start = i;
        char32_t c = text::nextCodePoint(lower, i);
        if (c == U'_' || c == U'-' || text::isSpace(c)) {
            if (!inRun) form += '-';
            inRun = true;
            continue;
        }
        inRun = false;
        form.append(lower, start, i - start);
    }
    return form;
}

std::string lowerExtension(std::string_view name)
{
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext;
}

}  // namespace lib

void Library::save(Image image, const std::string& kind, const std::string& note, std::optional<std::string> folder,
                   std::vector<std::string> tags, std::function<void(const Saved&)> done,
                   std::shared_ptr<const PreparedPNG> prepared)
{
    // The name and "createdAt" tell when the user pressed save, not when the queue got to it.
    double date = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (prepared && !(prepared->image() == image)) prepared.reset();
    queue.async(pendingWrites, [this, image = std::move(image), prepared = std::move(prepared), kind, note,
                                folder = std::move(folder), tags = std::move(tags), date, done = std::move(done)] {
        Saved saved = saveJob(image, prepared.get(), kind, note, folder, tags, date);
        if (done) mainQueue().async([done, saved] { done(saved); });
    });
}

// Runs on the library queue.
Library::Saved Library::saveJob(const Image& image, const PreparedPNG* prepared, const std::string& kind,
                                const std::string& note,
                                const std::optional<std::string>& folderArg, const std::vector<std::string>& tagsArg,
                                double date)
{
    const std::optional<std::string> located = rootForWriting();
    if (!located) return Saved{{}, "the library folder cannot be found"};
    const std::string& libraryRoot = *located;
    std::optional<std::string> folder = resolveFolder(folderArg);
    std::vector<std::string> tags = resolveTags(tagsArg);
    const std::string dir = folder ? libraryRoot + "/" + *folder : libraryRoot;
    const std::string prefix = kind == "drawing" ? "Drawing" : "Screenshot";
    const std::string name = prefix + " " + lib::formatLocalTime(date, "%Y-%m-%d at %H.%M.%S") + ".png";
    const std::string path = lib::freeName(dir, name);

    if (Outcome made = lib::createFolders(dir); !made) {
        log("Glimmerdock: could not create " + dir + ": " + made.error());
        return Saved{{}, dir + ": " + made.error()};
    }
    std::optional<std::vector<uint8_t>> encodedHere;
    const std::optional<std::vector<uint8_t>>* png = &encodedHere;
    if (prepared)
        png = &prepared->bytes();
    else if (image)
        encodedHere = images::encodePNG(image);
    // A new name that nothing may take meanwhile: a kill leaves the whole PNG or none.
    Outcome written = *png ? durable::createFile(path, **png) : Outcome::failure("the image could not be encoded");
    if (!written) {
        log("Glimmerdock: could not save the screenshot");
        return Saved{{}, written.error()};
    }

    const std::string fileName = path.substr(dir.size() + 1);
    const std::string key = folder ? *folder + "/" + fileName : fileName;
    Outcome indexed = lib::updateItem(libraryRoot, key, [&](json& item) {
        item["kind"] = kind;
        item["note"] = note;
        item["tags"] = tags;
        item["createdAt"] = lib::millisecondsSince1970(date);
        item["width"] = image.width();
        item["height"] = image.height();
    });
    // Without its item the note and tags are lost, so the save did not succeed; updateItem
    // has said why. The PNG stays: the user took it, and the scan reads its text.
    if (indexed) log("Glimmerdock: saved " + key);

    // Read back from the file when its turn comes rather than held decoded until then; a file
    // gone or replaced by then is read as it is, or left to the next scan.
    recognitionQueue.async(recognizing_, [this, key] {
        if (Image written = this->image(key)) storeText(recognizeText(written), key);
    });
    if (!indexed)
        return Saved{{}, "the image is in " + dir + ", but its note and tags could not be written: " + indexed.error()};
    return Saved{path, {}};
}

std::optional<std::string> Library::resolveFolder(const std::optional<std::string>& typed) const
{
    if (!typed) return std::nullopt;
    std::string t = text::trimmed(*typed);
    if (t.empty()) return std::nullopt;

    const std::string form = lib::comparisonForm(t);
    for (const auto& existing : folderNames())
        if (lib::comparisonForm(existing) == form) return existing;

    // A new folder: one level below the root, never hidden, whatever was typed. A NUL would
    // cut the path short in every system call, so it goes the way of "/".
    std::string name;
    name.reserve(t.size());
    for (char c : t) name += (c == '/' || c == ':' || c == '\0') ? '-' : c;
    size_t firstVisible = name.find_first_not_of('.');
    name.erase(0, firstVisible == std::string::npos ? name.size() : firstVisible);
    // Linux file systems take at most 255 bytes in a name: 64 emoji would not fit, and a
    // folder that cannot be made would lose the screenshot.
    name = text::prefixGraphemes(name, 64, 255);
    if (name.empty()) return std::nullopt;
    return name;
}

std::vector<std::string> Library::resolveTags(const std::vector<std::string>& typed) const
{
    std::map<std::string, std::string> known;  // comparison form → best-ranked spelling
    const std::vector<std::string> ranked = suggestions()["tags"];
    for (const auto& tag : ranked) known.try_emplace(lib::comparisonForm(tag), tag);

    std::set<std::string> seen;
    std::vector<std::string> result;
    for (const auto& tag : typed) {
        std::string t = text::trimmed(tag);
        if (t.empty()) continue;
        std::string form = lib::comparisonForm(t);
        if (!seen.insert(form).second) continue;
        auto it = known.find(form);
        result.push_back(it == known.end() ? t : it->second);
    }
    return result;
}

}  // namespace gd
