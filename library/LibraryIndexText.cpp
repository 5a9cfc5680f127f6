#include "library/LibraryInternal.h"

#include <charconv>
#include <cstring>
#include <cmath>
#include <stdexcept>

namespace gd::lib {

using nlohmann::json;

namespace {

// The index's written form, built into one buffer in one pass. nlohmann's dump produces the
// same bytes but takes seconds on a large index; this keeps up with the disk. The form is
// dump(2)'s: two spaces a level, ": " after a name, one member or element per line, "{}" and
// "[]" when empty, names in std::map order, "/" and everything at or above 0x7f unescaped.
class IndexWriter {
public:
    explicit IndexWriter(std::string& out) : out_(out) {}

    void value(const json& v, size_t depth)
    {
        switch (v.type()) {
        case json::value_t::object: object(v, depth); break;
        case json::value_t::array: array(v, depth); break;
        case json::value_t::string: string(v.get_ref<const std::string&>()); break;
        case json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
        case json::value_t::number_integer: integer(v.get<int64_t>()); break;
        case json::value_t::number_unsigned: integer(v.get<uint64_t>()); break;
        case json::value_t::number_float: number(v.get<double>()); break;
        case json::value_t::null: out_ += "null"; break;
        default: out_ += v.dump(); break;  // binary and discarded never come from a parse
        }
    }

    // One member of an object at `depth`: its indentation, name and value, no separator.
    void member(const std::string& name, const json& v, size_t depth)
    {
        indent(depth + 1);
        string(name);
        out_ += ": ";
        value(v, depth + 1);
    }

private:
    void indent(size_t depth) { out_.append(depth * 2, ' '); }

    void object(const json& v, size_t depth)
    {
        if (v.empty()) {
            out_ += "{}";
            return;
        }
        out_ += "{\n";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out_ += ",\n";
            first = false;
            member(it.key(), *it, depth);
        }
        out_ += '\n';
        indent(depth);
        out_ += '}';
    }

    void array(const json& v, size_t depth)
    {
        if (v.empty()) {
            out_ += "[]";
            return;
        }
        out_ += "[\n";
        bool first = true;
        for (const auto& element : v) {
            if (!first) out_ += ",\n";
            first = false;
            indent(depth + 1);
            value(element, depth + 1);
        }
        out_ += '\n';
        indent(depth);
        out_ += ']';
    }

    template <class Int>
    void integer(Int n)
    {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
        out_.append(digits, end);
    }

    void number(double d)
    {
        // Whole numbers as integers ("createdAt": 1709644029000), as people and scripts
        // reading the index expect; every other double in nlohmann's shortest form.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) integer(static_cast<int64_t>(d));
        else out_ += json(d).dump();
    }

    // Whether any of the eight bytes in `w` must be escaped: below 0x20, '"' or '\\'.
    static bool needsEscape(uint64_t w)
    {
        constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        const uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
        const uint64_t below = (w - ones * 0x20) & ~w;
        return ((below | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs) != 0;
    }

    void string(const std::string& s)
    {
        // nlohmann refuses to write such a string too: the index must stay readable as JSON.
        if (!simdjson::validate_utf8(s.data(), s.size()))
            throw std::runtime_error("a string of the index is not valid UTF-8");
        out_ += '"';
        const char* data = s.data();
        const size_t size = s.size();
        size_t plain = 0;  // start of the run copied as it is
        size_t i = 0;
        while (i < size) {
            // Recognised text is long and seldom needs escaping: skip it eight bytes at a time.
            if (i + 8 <= size) {
                uint64_t w;
                std::memcpy(&w, data + i, 8);
                if (!needsEscape(w)) {
                    i += 8;
                    continue;
                }
            }
            const unsigned char c = static_cast<unsigned char>(data[i]);
            if (c >= 0x20 && c != '"' && c != '\\') {
                ++i;
                continue;
            }
            out_.append(data + plain, i - plain);
            plain = ++i;
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default: {
                static const char hex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out_.append(escaped, sizeof escaped);
            }
            }
        }
        out_.append(data + plain, size - plain);
        out_ += '"';
    }

    std::string& out_;
};

}  // namespace

json& Index::item(const std::string& key)
{
    written_.erase(key);
    changed_.push_back(key);
    json& value = items_[key];
    if (!value.is_object()) value = json::object();
    return value;
}

void Index::put(const std::string& key, json value)
{
    written_.erase(key);
    changed_.push_back(key);
    items_[key] = std::move(value);
}

bool Index::erase(const std::string& key)
{
    written_.erase(key);
    changed_.push_back(key);
    return items_.erase(key) > 0;
}

void Index::replaceAll(json items)
{
    written_.clear();
    changed_.clear();
    items_ = std::move(items);
}

Result<std::vector<std::string_view>> Index::pieces()
{
    static constexpr std::string_view head = "{\n  \"items\": ", open = "{\n", separator = ",\n",
                                      close = "\n  }", tail = ",\n  \"version\": 1\n}\n", empty = "{}";
    std::vector<std::string_view> out;
    out.reserve(items_.size() * 2 + 8);
    out.push_back(head);
    if (items_.empty()) {
        out.push_back(empty);
    } else {
        out.push_back(open);
        std::string member;  // formatted here and copied, so that each kept text is no larger than it
        bool first = true;
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (!first) out.push_back(separator);
            first = false;
            // An item unchanged since the last write keeps its text from then; only the changed
            // ones are formatted, so a save on a large library formats one item. The texts
            // live in `written_`, whose nodes stay put while others are added.
            auto [w, added] = written_.try_emplace(it.key());
            if (added) {
                try {
                    member.clear();
                    IndexWriter(member).member(it.key(), *it, 1);
                    w->second = member;
                } catch (const std::exception& e) {
                    written_.erase(w);
                    return Outcome::failure(e.what());
                }
            }
            out.push_back(w->second);
        }
        out.push_back(close);
    }
    out.push_back(tail);
    return out;
}

Result<std::string> Index::text()
{
    Result<std::vector<std::string_view>> parts = pieces();
    if (!parts) return parts.status();
    size_t size = 0;
    for (std::string_view p : *parts) size += p.size();
    std::string out;
    out.reserve(size);
    for (std::string_view p : *parts) out += p;
    return out;
}

Result<std::string> indexText(const json& items)
{
    Index index;
    index.replaceAll(items);
    return index.text();
}

}  // namespace gd::lib
