/*
 * Provides the Unicode text helpers on GLib, with Pango finding grapheme boundaries. Functions
 * that need valid UTF-8 test it first and fall back to plain byte handling, so broken input still
 * gives a result. trimmed instead walks the text with nextCodePoint, which copes with broken bytes
 * itself.
 */
#include "platform/UnicodeText.h"

#include <glib.h>
#include <pango/pango.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace gd::text {

namespace {
struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;
}  // namespace

// A NUL byte inside the view makes it invalid too, as GLib rejects one when a length is given.
bool isValidUTF8(std::string_view s) { return s.empty() || g_utf8_validate(s.data(), gssize(s.size()), nullptr); }

std::string lowercased(std::string_view s)
{
    if (!isValidUTF8(s)) {
        std::string out(s);
        for (char& c : out) c = g_ascii_tolower(c);
        return out;
    }
    GString_ down(g_utf8_strdown(s.data(), gssize(s.size())));
    return down ? std::string(down.get()) : std::string(s);
}

bool isSpace(char32_t c) { return c == 0x85 || g_unichar_isspace(gunichar(c)); }

// `i` must be below s.size(). A broken or cut-off sequence moves it by one byte and yields U+FFFD,
// so a loop over any text makes progress.
char32_t nextCodePoint(std::string_view s, size_t& i)
{
    gunichar c = g_utf8_get_char_validated(s.data() + i, gssize(s.size() - i));
    if (c == gunichar(-1) || c == gunichar(-2)) {
        ++i;
        return 0xFFFD;
    }
    i = size_t(g_utf8_next_char(s.data() + i) - s.data());
    return c;
}

std::string trimmed(std::string_view s)
{
    size_t begin = 0, i = 0;
    size_t end = 0;
    bool seenText = false;
    while (i < s.size()) {
        size_t at = i;
        char32_t c = nextCodePoint(s, i);
        if (isSpace(c)) continue;
        if (!seenText) begin = at, seenText = true;
        // Moves only on visible characters, so trailing space is left out: "  a b " gives begin 2
        // and end 5.
        end = i;
    }
    return seenText ? std::string(s.substr(begin, end - begin)) : std::string();
}

std::string prefixGraphemes(std::string_view s, size_t count, size_t maxBytes)
{
    if (!isValidUTF8(s)) return std::string(s.substr(0, std::min(s.size(), std::min(count, maxBytes))));
    glong chars = g_utf8_strlen(s.data(), gssize(s.size()));
    if (size_t(chars) <= count && s.size() <= maxBytes) return std::string(s);
    // Pango describes the positions between characters, which are one more than the characters.
    std::vector<PangoLogAttr> attrs(size_t(chars) + 1);
    pango_get_log_attrs(s.data(), int(s.size()), -1, pango_language_get_default(), attrs.data(), int(attrs.size()));
    size_t clusters = 0, cut = 0;
    for (glong c = 1; c <= chars; ++c) {
        if (!attrs[size_t(c)].is_cursor_position) continue;
        size_t end = size_t(g_utf8_offset_to_pointer(s.data(), c) - s.data());
        // A cluster is kept whole or not at all: "e" with a combining accent takes 3 bytes, so a
        // limit of 2 yields an empty string.
        if (end > maxBytes) break;
        cut = end;
        if (++clusters == count) break;
    }
    return std::string(s.substr(0, cut));
}

std::string caseInsensitiveSortKey(std::string_view s)
{
    if (!isValidUTF8(s)) return lowercased(s);
    GString_ folded(g_utf8_casefold(s.data(), gssize(s.size())));
    // The key is meant for byte-wise comparison with other keys and follows the process's
    // collation locale.
    GString_ key(g_utf8_collate_key(folded.get(), -1));
    return key ? std::string(key.get()) : std::string();
}

}  // namespace gd::text
