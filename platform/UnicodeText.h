#pragma once
// The Unicode rules that names typed by the user are compared and cut by. All functions take
// and answer UTF-8; text that is not valid UTF-8 is handled byte by byte and never crashes.

#include <string>
#include <string_view>
#include <vector>

namespace gd::text {

bool isValidUTF8(std::string_view s);

// Full Unicode lower case (not just ASCII).
std::string lowercased(std::string_view s);

// White space in the Unicode sense: spaces, tabs, line and paragraph breaks, U+0085.
bool isSpace(char32_t c);

// Without leading and trailing white space and line breaks.
std::string trimmed(std::string_view s);

// At most the first `count` user-perceived characters (grapheme clusters) and at most
// `maxBytes` bytes, so that a cut never separates a letter from its accent or splits an
// emoji sequence.
std::string prefixGraphemes(std::string_view s, size_t count, size_t maxBytes = std::string_view::npos);

// A key that orders like a case-insensitive comparison in the user's locale: compare two
// keys with `<` (byte order).
std::string caseInsensitiveSortKey(std::string_view s);

// Decodes one code point at `i` and moves `i` past it; invalid bytes answer U+FFFD.
char32_t nextCodePoint(std::string_view s, size_t& i);

// The words of a text as search compares them: split at white space, case folded, accents
// and other combining marks dropped (after compatibility decomposition, so "ﬁ" is "fi"),
// punctuation at either edge of a word dropped ("(receipt)," is "receipt"). The query and
// the searched text go through the same folding, so either side may carry accents.
std::vector<std::string> searchWords(std::string_view s);

}  // namespace gd::text
