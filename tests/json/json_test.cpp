/*
 * Checks the JSON parser's observable contract. Numbers parse as their own kind but convert to
 * uint64 only when asked, and only if the text is an exact non-negative integer in range. Objects
 * keep duplicate names in written order, with find returning the first. Long strings with escapes
 * are joined whole, and nesting deeper than 1024 is refused.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

namespace plumtide::json {
namespace {

TEST(JsonNumbers, ConvertedOnlyWhenReadAndOnlyWhenExact) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> expected;
    };
    // Every text parses; only the conversion differs. Values above UINT64_MAX, a minus sign even
    // on "-0", a fraction or an exponent all give nullopt, as do non-numbers.
    const Case cases[] = {
        {"0", 0},
        {"1717171717", 1717171717},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"100000000000000000000000000000000000000000", std::nullopt},
        {"-0", std::nullopt},
        {"-1", std::nullopt},
        {"-100000000000000000000", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"1E+3", std::nullopt},
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"1e-400", std::nullopt},
        {"\"1\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = parse(c.text);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->unsigned_integer(), c.expected);
    }
}

TEST(JsonObjects, KeepEveryMemberInWrittenOrder) {
    const auto value = parse(R"({"b":1,"a":{"x":[true,null,"s",1e400]},"b":"two","\u0062":false})");
    ASSERT_TRUE(value.has_value());
    const Value::Object* members = value->object();
    ASSERT_NE(members, nullptr);
    ASSERT_EQ(members->size(), 4u);
    EXPECT_EQ((*members)[0].name, "b");
    EXPECT_EQ((*members)[1].name, "a");
    EXPECT_EQ((*members)[2].name, "b");
    EXPECT_EQ((*members)[3].name, "b");
    EXPECT_EQ(*(*members)[2].value.string(), "two");
    EXPECT_EQ((*members)[3].value.boolean(), false);

    // With duplicate names, find returns the first match, here the value 1 and not "two".
    const Value* first_b = find(*members, "b");
    ASSERT_NE(first_b, nullptr);
    EXPECT_EQ(first_b->unsigned_integer(), 1u);
    EXPECT_EQ(find(*members, "c"), nullptr);

    const Value::Array* x = find(*find(*members, "a")->object(), "x")->array();
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->size(), 4u);
    EXPECT_EQ((*x)[0].boolean(), true);
    EXPECT_TRUE((*x)[1].is_null());
    EXPECT_EQ(*(*x)[2].string(), "s");
    // 1e400 is out of double range yet still parses as a number; only unsigned_integer refuses it.
    EXPECT_EQ((*x)[3].kind(), Value::Kind::number);
}

// The parser hands long strings and names over in pieces; they must arrive whole.
TEST(JsonStrings, LongTextsWithEscapesArriveWhole) {
    std::string written;
    std::string expected;
    // Each round writes 12 source characters that decode to 6 bytes, so the name and the value
    // each hold 60000 written characters.
    for (int i = 0; i < 5000; ++i) {
        written += "ab\\n\\u00e7\\\"";
        expected += "ab\n\xC3\xA7\"";
    }
    const auto value =
        parse("{\"" + written + "\":\"" + written + "\",\"n\":" + std::string(3000, '7') + "}");
    ASSERT_TRUE(value.has_value());
    const Value::Object* members = value->object();
    ASSERT_NE(members, nullptr);
    ASSERT_EQ(members->size(), 2u);
    EXPECT_EQ((*members)[0].name, expected);
    EXPECT_EQ(*(*members)[0].value.string(), expected);
    EXPECT_EQ((*members)[1].value.kind(), Value::Kind::number);
}

TEST(JsonDepth, NestingBeyond1024IsRefused) {
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    // 1024 levels parse and one more fails, which fixes the exact limit.
    EXPECT_TRUE(parse(nested(1024)).has_value());
    EXPECT_FALSE(parse(nested(1025)).has_value());
}

}  // namespace
}  // namespace plumtide::json
