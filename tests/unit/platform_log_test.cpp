// Log lines as plain text for a person: what outside text may carry into them is escaped,
// and long text is cut with a mark, at a character boundary.

#include "fakes/LogCapture.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <string>

namespace gd {
namespace {

TEST(LogEscaping, OnlyWhatCouldPassForSomethingElseIsEscaped)
{
    using namespace std::string_literals;
    struct Case {
        // std::string rather than a C string, so the row with a NUL in the middle keeps its full
        // length on both sides of the comparison.
        const char* what;
        std::string in, out;
    };
    // The NUL row needs the s suffix, or the text would end at "a". "\xff" "b" is split because a
    // hex escape would otherwise take the b as another digit. In the row cut short by ASCII, only
    // \xE2 is escaped and the "(" after it survives.
    const Case cases[] = {
        {"plain words", "Glimmerdock: saved Screenshot 1.png", "Glimmerdock: saved Screenshot 1.png"},
        {"other scripts and symbols", "ä 漢字 😀 ⌥⇧S – “x”", "ä 漢字 😀 ⌥⇧S – “x”"},
        {"a line break would start a forged line", "a\nGlimmerdock: hidden", "a\\x0AGlimmerdock: hidden"},
        {"carriage return, tab, escape", "a\rb\tc\x1b[31m", "a\\x0Db\\x09c\\x1B[31m"},
        {"a NUL", "a\0b"s, "a\\x00b"},
        {"DEL", "a\x7f", "a\\x7F"},
        {"C1 controls", "\xC2\x80\xC2\x85\xC2\x9F", "\\u{0080}\\u{0085}\\u{009F}"},
        {"the first character past C1", "\xC2\xA0", "\xC2\xA0"},
        {"embeddings and overrides", "\u202A\u202B\u202C\u202D\u202E", "\\u{202A}\\u{202B}\\u{202C}\\u{202D}\\u{202E}"},
        {"isolates", "\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"marks", "\u200E\u200F\u061C", "\\u{200E}\\u{200F}\\u{061C}"},
        {"line and paragraph separators", "a\u2028b\u2029", "a\\u{2028}b\\u{2029}"},
        {"neighbours of the ranges stay", "\u2029\u202F\u2065\u206A\u200D\u061B",
         "\\u{2029}\u202F\u2065\u206A\u200D\u061B"},
        {"a byte that starts nothing", "a\xff" "b", "a\\xFFb"},
        {"a lone continuation byte", "\x80z", "\\x80z"},
        {"a sequence cut short", "x\xE2\x80", "x\\xE2\\x80"},
        {"a sequence cut short by ASCII", "\xE2(z", "\\xE2(z"},
        {"an overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"an overlong three-byte NUL", "\xE0\x80\x80", "\\xE0\\x80\\x80"},
        {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"U+10FFFF itself", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) EXPECT_EQ(escapedForLog(c.in), c.out) << c.what;
}

TEST(LogCutting, LongTextIsCutAtACharacterWithItsLength)
{
    struct Case {
        const char* what;
        std::string in, out;
    };
    // The limit counts bytes of kept text, and the mark comes on top. With ten bytes, nine digits
    // plus the two-byte ä make 11, so the ä goes whole and nine bytes stay. The mark gives the
    // length before the cut.
    const Case cases[] = {
        {"short", "abc", "abc"},
        {"exactly the limit", "0123456789", "0123456789"},
        {"one byte over", "0123456789X", "0123456789…(cut, 11 bytes)"},
        {"a two-byte character across the limit", "012345678ä", "012345678…(cut, 11 bytes)"},
        {"a four-byte character across the limit", "01234567😀", "01234567…(cut, 12 bytes)"},
        {"a character that ends at the limit", "01234567äX", "01234567ä…(cut, 11 bytes)"},
        {"bytes of no character count one each", "012345678\xff\xff", "012345678\xff…(cut, 11 bytes)"},
    };
    for (const Case& c : cases) EXPECT_EQ(cutForLog(c.in, 10), c.out) << c.what;
    // One-byte letters put the cut exactly at kQuotedTextLimit, with no character to step back
    // over.
    EXPECT_EQ(quotedForLog(std::string(70000, 'u')), std::string(kQuotedTextLimit, 'u') + "…(cut, 70000 bytes)");
}

TEST(LogLines, EveryLineIsEscapedAndBounded)
{
    test::LogCapture logs;
    log("Glimmerdock: unknown URL x:\u202Egnp.exe\n");
    log("Glimmerdock: " + std::string(20000, 'p'));
    const auto lines = logs.lines();
    // Stops here on a wrong count, since both elements are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    // The trailing newline is escaped too, so one call stays one line.
    EXPECT_EQ(lines[0], "Glimmerdock: unknown URL x:\\u{202E}gnp.exe\\x0A");
    // The prefix is 13 bytes and counts towards kLineLimit, hence the subtraction and the total of
    // 20013.
    EXPECT_EQ(lines[1], "Glimmerdock: " + std::string(kLineLimit - 13, 'p') + "…(cut, 20013 bytes)");
}

}  // namespace
}  // namespace gd
