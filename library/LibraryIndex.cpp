#include "library/LibraryInternal.h"

#include "platform/DurableFile.h"
#include "platform/Log.h"
#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace gd {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Whole doubles are written without a fraction, as other JSON writers of this index do and
// as people and scripts reading it expect: "createdAt": 1709644029000, not 1709644029000.0.
void writeWholeNumbersAsIntegers(json& value)
{
    if (value.is_object() || value.is_array()) {
        for (auto& child : value) writeWholeNumbersAsIntegers(child);
    } else if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) value = static_cast<int64_t>(d);
    }
}

Outcome setAsideDamagedIndex(const std::string& root)
{
    const std::string index = root + "/" + lib::kIndexName;
    if (!lib::occupied(index)) return {};  // gone since it was read: nothing to keep
    std::time_t now = std::time(nullptr);
    std::string name = lib::formatLocalTime(double(now), ".glimmerdock.damaged-%Y%m%d-%H%M%S.json");
    Result<std::string> kept = durable::setAside(index, name);
    if (!kept) return kept.status().prefixed("the damaged index could not be set aside: ");
    log("Glimmerdock: the library index was damaged and was set aside as " + *kept);
    return {};
}

// Whether the JSON text nests deeper than the read-only readers accept. Writing walks the
// items recursively, so an index nested a million levels deep would overflow the queue's
// stack; it is damaged for the writer as it already is for simdjson.
bool nestsTooDeep(const std::string& bytes)
{
    size_t depth = 0;
    bool inString = false, escaped = false;
    for (char c : bytes) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > simdjson::DEFAULT_MAX_DEPTH) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

namespace lib {

// ---- the index

Index readIndex(const std::string& root)
{
    Index index;
    // Not through a link out of the library, never a FIFO in the index's place, never a file
    // sized to exhaust memory: each reads as damaged, so the next write sets the file (or the
    // link, never what it points to) aside instead of replacing it or merging from it.
    int fd = openInside(root, kIndexName);
    if (fd < 0) {
        const int err = errno;
        if (err == EXDEV) log("Glimmerdock: the library index is a link to a file outside the library; it is not read");
        index.damaged = err != ENOENT && err != ENOTDIR;
        return index;
    }
    std::optional<std::string> read = files::readAll(fd, kMaxIndexBytes);
    close(fd);
    if (!read) {
        index.damaged = true;
        return index;
    }
    const std::string& bytes = *read;

    if (nestsTooDeep(bytes)) {
        index.damaged = true;
        return index;
    }
    json top = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (top.is_discarded() || !top.is_object()) {
        index.damaged = true;
        return index;
    }
    auto items = top.find("items");
    if (items == top.end()) return index;  // an object without items holds nothing to lose
    if (!items->is_object()) {
        index.damaged = true;
        return index;
    }
    index.items = std::move(*items);
    return index;
}

Outcome writeItems(const std::string& root, Index index)
{
    std::string bytes;
    try {
        json top = json::object();
        top["version"] = 1;
        top["items"] = std::move(index.items);
        writeWholeNumbersAsIntegers(top["items"]);
        // std::map keeps member names sorted at every level; dump never escapes "/".
        bytes = top.dump(2) + "\n";
    } catch (const json::exception& e) {
        return Outcome::failure(e.what());
    }

    if (Outcome made = createFolders(root); !made) return made;
    if (index.damaged) {
        if (Outcome setAside = setAsideDamagedIndex(root); !setAside) return setAside;
    }
    // A writer killed earlier left its temporary behind; this write makes it useless.
    durable::removeTemporaries(root, kIndexName);
    return durable::replaceFile(root + "/" + kIndexName, bytes, 0644);
}

Outcome updateItem(const std::string& root, const std::string& key, const std::function<void(json&)>& change)
{
    Index index = readIndex(root);
    json item = itemOf(index.items, key);
    change(item);
    index.items[key] = std::move(item);
    Outcome written = writeItems(root, std::move(index));
    if (!written) log("Glimmerdock: could not save the library index: " + written.error());
    return written;
}

json itemOf(const json& items, const std::string& key)
{
    auto it = items.find(key);
    if (it == items.end() || !it->is_object()) return json::object();
    return *it;
}

// ---- the read-only reader

namespace {

// The index file, mapped rather than copied: on a 24 MB index the copy alone is a quarter of
// a frame. simdjson reads up to SIMDJSON_PADDING bytes past the end, which the zero-filled
// rest of the last page provides unless the file ends too close to a page boundary; then it
// is read into a padded buffer instead.
class IndexBytes {
public:
    explicit IndexBytes(const std::string& root)
    {
        int fd = openInside(root, kIndexName);
        if (fd < 0) return;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxIndexBytes) {
            close(fd);
            return;
        }
        size_ = size_t(st.st_size);
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const size_t mapped = (size_ + page - 1) / page * page;
        if (size_ > 0 && mapped - size_ >= simdjson::SIMDJSON_PADDING) {
            void* p = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (p != MAP_FAILED) {
                map_ = p;
                mapped_ = mapped;
                view_ = simdjson::padded_string_view(static_cast<const char*>(p), size_, mapped);
                ok_ = true;
            }
        }
        if (!ok_) {
            // From the same descriptor: the name may point elsewhere by now.
            if (std::optional<std::string> bytes = files::readAll(fd, kMaxIndexBytes)) {
                copy_ = simdjson::padded_string(*bytes);
                view_ = simdjson::padded_string_view(copy_.data(), copy_.size(), copy_.size() + simdjson::SIMDJSON_PADDING);
                ok_ = true;
            }
        }
        close(fd);
    }
    ~IndexBytes()
    {
        if (map_) munmap(map_, mapped_);
    }
    IndexBytes(const IndexBytes&) = delete;
    IndexBytes& operator=(const IndexBytes&) = delete;

    bool ok() const { return ok_; }
    simdjson::padded_string_view view() const { return view_; }

private:
    bool ok_ = false;
    size_t size_ = 0, mapped_ = 0;
    void* map_ = nullptr;
    simdjson::padded_string copy_;
    simdjson::padded_string_view view_;
};

}  // namespace

bool forEachItem(const std::string& root, const ItemVisitor& visit)
{
    // A file replaced while it is mapped stays whole: the writer renames a new file over it,
    // and the mapping keeps the old one.
    IndexBytes bytes(root);
    if (!bytes.ok()) return false;
    // One parser per thread keeps its buffers between calls: a 24 MB index would otherwise
    // fault in fresh pages on every dialog.
    thread_local simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    if (parser.iterate(bytes.view()).get(doc)) return false;
    simdjson::ondemand::object top;
    if (doc.get_object().get(top)) return false;
    for (auto field : top) {
        std::string_view name;
        if (field.unescaped_key().get(name)) return false;
        simdjson::ondemand::value value;
        if (field.value().get(value)) return false;
        if (name != "items") continue;
        simdjson::ondemand::object items;
        if (value.get_object().get(items)) return false;
        for (auto member : items) {
            // Unescaped strings stay valid until the parser reads the next document.
            std::string_view key;
            if (member.unescaped_key().get(key)) return false;
            simdjson::ondemand::value itemValue;
            if (member.value().get(itemValue)) return false;
            simdjson::ondemand::json_type type;
            if (itemValue.type().get(type)) return false;
            if (type != simdjson::ondemand::json_type::object) continue;
            simdjson::ondemand::object item;
            if (itemValue.get_object().get(item)) return false;
            visit(key, item);
        }
    }
    return true;
}

std::optional<std::string_view> stringValue(simdjson::ondemand::value value)
{
    std::string_view s;
    if (value.get_string().get(s)) return std::nullopt;
    return s;
}

std::optional<std::vector<std::string>> stringArray(simdjson::ondemand::value value)
{
    simdjson::ondemand::array array;
    if (value.get_array().get(array)) return std::nullopt;
    std::vector<std::string> strings;
    bool allStrings = true;
    for (auto element : array) {
        std::string_view s;
        if (element.get_string().get(s)) {
            allStrings = false;  // keep walking so the reader stays in step
            continue;
        }
        strings.emplace_back(s);
    }
    if (!allStrings) return std::nullopt;
    return strings;
}

}  // namespace lib
}  // namespace gd
