/*
 * Tests the text helpers on small tables: UTF-8 validity, lossy decoding that replaces bad
 * sequences with U+FFFD, and trimming of Unicode white space at both ends.
 */
#include <gtest/gtest.h>

#include "proto/text.hpp"

namespace plumtide::text {
namespace {

// Views the string's characters as bytes without copying, for the span-taking utf8_lossy.
std::span<const std::uint8_t> raw(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Utf8, ValidityTable) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"ção 😀", true},
        {"\xC3", false},              // cut short
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xFF", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(std::string(text));
    }
}

// Each stray byte becomes the three bytes EF BF BD, while valid text passes through unchanged.
TEST(Utf8, LossyReplacesEachBadSequence) {
    EXPECT_EQ(utf8_lossy(raw("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy(raw("\xE2\x82")), "\xEF\xBF\xBD");  // one cut-short sequence, one U+FFFD
    EXPECT_EQ(utf8_lossy(raw("ção")), "ção");
}

// Trimming follows the Unicode White_Space set, multi-byte spaces included; inner spaces stay and
// all-space input becomes empty.
TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  token\r\n", "token"},
        {"\t\v\f x y \xC2\x85", "x y"},
        {"\xC2\xA0tok\xE3\x80\x80", "tok"},  // no-break space, ideographic space
        {"\xE2\x80\x8Btok", "\xE2\x80\x8Btok"},  // zero-width space is not White_Space
        {" \r\n \t", ""},
        {"", ""},
    };
    for (const auto& [input, trimmed] : cases) {
        EXPECT_EQ(trim_white_space(input), trimmed);
    }
}

}  // namespace
}  // namespace plumtide::text
