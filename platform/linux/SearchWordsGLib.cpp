/*
 * Turns text into a list of folded search words. searchWords builds one folded copy of the whole
 * input, in which ASCII bytes are lower-cased on the spot and other runs pass through
 * appendFolded. It then splits that copy at white space and hands each piece to trimPunctuation.
 * Splitting after folding matters, because decomposition can itself produce a plain space, as it
 * does for U+00A0.
 */
#include "platform/UnicodeText.h"

#include <glib.h>

#include <memory>

namespace gd::text {

namespace {

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeDeleter>;

// Broader than isPunctuation: ASCII symbols such as '+' and '$', and control characters, are
// trimmed as well.
bool isAsciiWordEdgePunctuation(unsigned char c) { return c < 0x80 && !g_ascii_isalnum(char(c)); }

bool isPunctuation(gunichar c)
{
    switch (g_unichar_type(c)) {
    case G_UNICODE_CONNECT_PUNCTUATION:
    case G_UNICODE_DASH_PUNCTUATION:
    case G_UNICODE_CLOSE_PUNCTUATION:
    case G_UNICODE_FINAL_PUNCTUATION:
    case G_UNICODE_INITIAL_PUNCTUATION:
    case G_UNICODE_OTHER_PUNCTUATION:
    case G_UNICODE_OPEN_PUNCTUATION: return true;
    default: return false;
    }
}

bool isMark(gunichar c) { return g_unichar_ismark(c); }

// Case folding, then decomposition, then dropping marks: folding first lets "ẞ" become "ss"
// and decomposing afterwards catches the accents that folding produces.
void appendFolded(std::string_view run, std::string& out)
{
    // Broken bytes become U+FFFD first, since casefolding and normalising both need valid UTF-8.
    GChars valid(g_utf8_make_valid(run.data(), gssize(run.size())));
    GChars folded(g_utf8_casefold(valid.get(), -1));
    GChars decomposed(g_utf8_normalize(folded.get(), -1, G_NORMALIZE_NFKD));
    if (!decomposed) return;
    for (const char* p = decomposed.get(); *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (isMark(c)) continue;
        char buffer[6];
        out.append(buffer, size_t(g_unichar_to_utf8(c, buffer)));
    }
}

// `word` is folded; drop punctuation from both ends, whole code points at a time.
std::string_view trimPunctuation(std::string_view word)
{
    while (!word.empty()) {
        unsigned char c = word.front();
        if (c < 0x80) {
            if (!isAsciiWordEdgePunctuation(c)) break;
            word.remove_prefix(1);
            continue;
        }
        gunichar u = g_utf8_get_char(word.data());
        if (!isPunctuation(u)) break;
        word.remove_prefix(size_t(g_utf8_next_char(word.data()) - word.data()));
    }
    while (!word.empty()) {
        unsigned char c = word.back();
        if (c < 0x80) {
            if (!isAsciiWordEdgePunctuation(c)) break;
            word.remove_suffix(1);
            continue;
        }
        // Steps back to the lead byte of the last character, so that a multi-byte character is
        // removed whole.
        const char* start = g_utf8_find_prev_char(word.data(), word.data() + word.size());
        if (!start) break;
        if (!isPunctuation(g_utf8_get_char(start))) break;
        word.remove_suffix(size_t(word.data() + word.size() - start));
    }
    return word;
}

}  // namespace

std::vector<std::string> searchWords(std::string_view s)
{
    // Folded as a whole: most recognised text is ASCII, which is folded here byte by byte;
    // only runs holding other characters go through GLib.
    std::string folded;
    folded.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        if (c < 0x80) {
            folded.push_back(g_ascii_tolower(char(c)));
            ++i;
            continue;
        }
        // Takes the whole stretch of bytes from 0x80 up, so no character is split between two
        // calls. In "Café" the first three letters are folded as ASCII, and the "é" run becomes
        // "e" plus a mark, which is dropped: "cafe".
        size_t end = i;
        while (end < s.size() && (static_cast<unsigned char>(s[end]) >= 0x80)) ++end;
        appendFolded(s.substr(i, end - i), folded);
        i = end;
    }

    std::vector<std::string> words;
    std::string_view text(folded);
    size_t at = 0, wordStart = 0;
    bool inWord = false;
    // Punctuation inside a word stays: "(Don't)" arrives as "(don't)" and is stored as "don't". A
    // piece made of punctuation alone trims to nothing and adds no word.
    auto finish = [&](size_t end) {
        std::string_view word = trimPunctuation(text.substr(wordStart, end - wordStart));
        if (!word.empty()) words.emplace_back(word);
    };
    while (at < text.size()) {
        // Kept because nextCodePoint moves `at` past the character, while a word has to start or
        // end before it.
        size_t here = at;
        unsigned char byte = text[at];
        bool space;
        if (byte < 0x80) {
            space = byte == ' ' || (byte >= '\t' && byte <= '\r') || byte == 0 || (byte >= 0x1c && byte <= 0x1f);
            ++at;
        } else {
            space = isSpace(nextCodePoint(text, at));
        }
        if (space) {
            if (inWord) finish(here);
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            wordStart = here;
        }
    }
    // Text that does not end in a space still has its last word open here.
    if (inWord) finish(text.size());
    return words;
}

}  // namespace gd::text
