// The strict decoder used for the page's drawing export.

#include "capture/StrictBase64.h"

#include <gtest/gtest.h>

#include <string>

namespace gd {
namespace {

TEST(StrictBase64, Decode_AcceptsPaddedStandardText)
{
    struct Case {
        const char* text;
        std::string bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"TQ==", "M"},
        {"TWE=", "Ma"},
        {"TWFu", "Man"},
        {"+/8=", "\xfb\xff"},
        {"AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
    };
    for (const Case& c : cases) {
        auto out = strictBase64Decode(c.text);
        ASSERT_TRUE(out) << c.text;
        EXPECT_EQ(std::string(out->begin(), out->end()), c.bytes) << c.text;
    }
}

TEST(StrictBase64, Decode_RefusesAnythingElse)
{
    const char* cases[] = {
        "TQ",            // padding left off
        "TWE",           // padding left off
        "TW\nFu",        // a line break
        "TWFu\n",        // a trailing line break
        " TWFu",         // a space
        "TW-u",          // the URL-safe alphabet
        "TW_u",
        "T===",          // three padding characters
        "====",
        "TQ=a",          // padding inside
        "TQ==TWFu",      // padding before the end
        "data:image/png;base64,TWFu",
        "TWFu====",
    };
    for (const char* text : cases) EXPECT_FALSE(strictBase64Decode(text)) << text;
}

}  // namespace
}  // namespace gd
