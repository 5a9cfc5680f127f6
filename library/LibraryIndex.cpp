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

static FileStamp stampFrom(const struct stat& st)
{
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::optional<FileStamp> stampOf(const std::string& indexPath)
{
    struct stat st {};
    if (lstat(indexPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stampFrom(st);
}

timespec coarseNow()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool isSettled(const FileStamp& stamp, const timespec& takenAt)
{
    const timespec& c = stamp.changed;
    if (c.tv_nsec == 0 && stamp.modified.tv_nsec == 0) return c.tv_sec + 2 <= takenAt.tv_sec;  // whole seconds
    return c.tv_sec < takenAt.tv_sec || (c.tv_sec == takenAt.tv_sec && c.tv_nsec < takenAt.tv_nsec);
}

namespace {

// The queue's copy of the index and the file it stands for. Touched only on the library queue.
struct KeptIndex {
    Index index;
    Provenance from;
    std::shared_ptr<const ReadView> view;  // of `index` as it was last read or written
};
KeptIndex& kept()
{
    static KeptIndex* k = new KeptIndex();  // never destroyed: jobs may run while the process exits
    return *k;
}

json fromElement(simdjson::dom::element e)
{
    switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: {
        json object = json::object();
        // A repeated name keeps its last value, as nlohmann's parser keeps it.
        for (auto [key, value] : simdjson::dom::object(e)) object[std::string(key)] = fromElement(value);
        return object;
    }
    case simdjson::dom::element_type::ARRAY: {
        json array = json::array();
        for (simdjson::dom::element value : simdjson::dom::array(e)) array.push_back(fromElement(value));
        return array;
    }
    case simdjson::dom::element_type::STRING: return std::string(std::string_view(e));
    case simdjson::dom::element_type::INT64: return int64_t(e);
    case simdjson::dom::element_type::UINT64: return uint64_t(e);
    case simdjson::dom::element_type::DOUBLE: return double(e);
    case simdjson::dom::element_type::BOOL: return bool(e);
    case simdjson::dom::element_type::NULL_VALUE: return nullptr;
    }
    return nullptr;
}

// The items the writer changes, as nlohmann keeps them. simdjson checks and parses a large
// index several times faster than nlohmann's parser; what it refuses (an integer beyond 64
// bits, which nlohmann reads as a double) goes to nlohmann for the verdict.
json parsed(const std::string& bytes)
{
    simdjson::dom::parser parser;
    simdjson::dom::element top;
    if (parser.parse(bytes).get(top) == simdjson::SUCCESS) return fromElement(top);
    return json::parse(bytes, nullptr, /*allow_exceptions=*/false);
}

Index readIndexFile(const std::string& root, std::optional<FileStamp>& stamp)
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
    struct stat st {};
    const bool statted = fstat(fd, &st) == 0;
    std::optional<std::string> read = files::readAll(fd, kMaxIndexBytes);
    close(fd);
    if (statted) stamp = stampFrom(st);
    if (!read) {
        index.damaged = true;
        return index;
    }
    const std::string& bytes = *read;

    if (nestsTooDeep(bytes)) {
        index.damaged = true;
        return index;
    }
    json top = parsed(bytes);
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
    index.replaceAll(std::move(*items));
    return index;
}

}  // namespace

// ---- the index

Index& readIndex(const std::string& root)
{
    KeptIndex& k = kept();
    const std::string indexPath = root + "/" + kIndexName;
    const std::optional<FileStamp> now = stampOf(indexPath);
    if (now && k.from.stamp && k.from.indexPath == indexPath && *k.from.stamp == *now) return k.index;

    const timespec takenAt = coarseNow();
    std::optional<FileStamp> stamp;
    k.index = readIndexFile(root, stamp);
    // Only a regular file under the name can be checked by its stamp later; a link is read
    // afresh by every job.
    const bool checkable = stamp && now && stamp->device == now->device && stamp->inode == now->inode;
    k.from = Provenance{indexPath, checkable && isSettled(*stamp, takenAt) ? stamp : std::nullopt};
    // The scan soon after launch reads the index first: the note dialog then finds its view
    // ready instead of parsing the file on the main thread.
    k.view = k.from.stamp ? publishView(k.index.items(), k.from) : nullptr;
    return k.index;
}

Outcome writeItems(const std::string& root, Index& index)
{
    KeptIndex& k = kept();
    const std::string indexPath = root + "/" + kIndexName;
    // What the changes were made to, when they were made to the queue's copy of a sound file.
    const std::optional<FileStamp> changedFrom =
        &index == &k.index && !index.damaged && k.from.indexPath == indexPath ? k.from.stamp : std::nullopt;
    // Whatever happens below, the copies may no longer be what the file holds.
    k.from = Provenance{};
    std::shared_ptr<const ReadView> before = std::move(k.view);
    dropView();

    Result<std::vector<std::string_view>> pieces = index.pieces();
    if (!pieces) return pieces.status();
    size_t size = 0;
    for (std::string_view piece : *pieces) size += piece.size();

    if (Outcome made = createFolders(root); !made) return made;
    if (index.damaged) {
        if (Outcome setAside = setAsideDamagedIndex(root); !setAside) return setAside;
    }
    // A writer killed earlier left its temporary behind; this write makes it useless.
    durable::removeTemporaries(root, kIndexName);
    if (Outcome written = durable::replaceFile(indexPath, *pieces, 0644); !written) return written;
    index.damaged = false;

    // The stamp of the file just renamed into place. Another program that replaced it in the
    // microseconds since would have to give it the same size too to be taken for ours.
    std::optional<FileStamp> stamp = stampOf(indexPath);
    if (stamp && size_t(stamp->size) != size) stamp.reset();
    if (&index != &k.index) {
        k.index = index;
        before.reset();
    }
    k.from = Provenance{indexPath, stamp};
    k.view = publishView(k.index.items(), k.from, before, k.index.changes());
    indexWritten(indexPath, changedFrom, stamp, k.index.items(), k.index.changes());
    k.index.forgetChanges();
    return {};
}

Outcome updateItem(const std::string& root, const std::string& key, const std::function<void(json&)>& change)
{
    Index& index = readIndex(root);
    change(index.item(key));
    Outcome written = writeItems(root, index);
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
    IndexBytes(const std::string& root, std::optional<FileStamp>* stamp)
    {
        int fd = openInside(root, kIndexName);
        if (fd < 0) return;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxIndexBytes) {
            close(fd);
            return;
        }
        if (stamp) *stamp = stampFrom(st);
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

bool forEachItem(const std::string& root, const ItemVisitor& visit, std::optional<FileStamp>* stamp)
{
    // A file replaced while it is mapped stays whole: the writer renames a new file over it,
    // and the mapping keeps the old one.
    if (stamp) stamp->reset();
    IndexBytes bytes(root, stamp);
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
