// The pure parts of pairing: code normalisation, link name, request body, answer decoding.
#include "pairing/pairing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace plumtide::pairing {
namespace {

// One normalisation example: the raw code as typed and the exact string normalize_code must return
// for it.
struct CodeCase {
    std::string input;
    std::string expected;
};

// The cases expect every byte that is not an ASCII letter or digit to be dropped, including each
// byte of a multi-byte UTF-8 character, the rest upper-cased, and the length left as it is; empty
// or separator-only input gives an empty string.
TEST(NormalizeCode, KeepsAsciiLettersAndDigitsUpperCased) {
    const std::vector<CodeCase> cases = {
        {"abcd-efgh", "ABCDEFGH"},
        {"aBcD eFgH", "ABCDEFGH"},
        {"  12ab-34CD\t", "12AB34CD"},
        {"\xC3\x81"
         "abcdefgh",
         "ABCDEFGH"},  // an accented capital A is dropped
        {"ab\xD0\x96"
         "cd-ef_gh!",
         "ABCDEFGH"},
        {"abcde-fghi", "ABCDEFGHI"},  // not shortened
        {"", ""},
        {"----", ""},
    };
    for (const auto& c : cases) {
        // Streaming the input after the check makes a failing case name itself in the output.
        EXPECT_EQ(normalize_code(c.input), c.expected) << c.input;
    }
}

// Values for the COMPUTERNAME and HOSTNAME variables, where nullopt means unset, and the link name
// expected from them.
struct NameCase {
    std::optional<std::string> computername;
    std::optional<std::string> hostname;
    std::string expected;
};

TEST(LinkName, TakesTrimsAndCutsTheComputerName) {
    // 70 ASCII bytes show the cut to 60 characters.
    const std::string seventy(70, 'x');
    // 61 two-byte characters: the cut counts characters, not bytes.
    std::string accented;
    for (int i = 0; i < 61; ++i) {
        accented += "\xC3\xA9";
    }
    // Turns the owned strings in the table into the optional views make_link_name takes; the views
    // point into cases, which outlives every call.
    const auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    // The cases expect a valid, non-blank COMPUTERNAME to win, invalid UTF-8 to fall back to
    // HOSTNAME, neither to give the fixed default, and Unicode white space to be trimmed at both
    // ends before the cut.
    const std::vector<NameCase> cases = {
        {"OFFICE-PC", "host", "OFFICE-PC"},
        {std::nullopt, "workstation", "workstation"},
        {"\xFF\xFE", "workstation", "workstation"},  // not valid Unicode counts as unset
        {std::nullopt, std::nullopt, "Plumtide Link"},
        {"   ", "host", "Plumtide Link"},  // set but blank: no fallback to HOSTNAME
        {"\t  sala \xE3\x80\x80\n", std::nullopt, "sala"},
        {seventy, std::nullopt, std::string(60, 'x')},
        {accented, std::nullopt, accented.substr(0, 120)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_link_name(view(c.computername), view(c.hostname)), c.expected);
    }
}

// Runs read_link_name against the real process environment: with both variables unset it must fall
// back to the system host name, and a HOSTNAME set afterwards then takes over.
TEST(LinkName, WithNeitherVariableTheSystemHostNameIsUsed) {
    // Captures a variable's current value so the test can put it back afterwards.
    const auto saved = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto computername = saved("COMPUTERNAME");
    const auto hostname = saved("HOSTNAME");
    ::unsetenv("COMPUTERNAME");
    ::unsetenv("HOSTNAME");
    std::array<char, 256> system_name{};
    // The array starts zeroed and gethostname gets one byte less than its size, so the last byte
    // stays NUL and the buffer is a terminated string even if the name is truncated.
    ASSERT_EQ(::gethostname(system_name.data(), system_name.size() - 1), 0);
    const std::string name = read_link_name();
    ::setenv("HOSTNAME", "from-the-shell", 1);
    const std::string exported = read_link_name();
    // Restores both variables before the expectations, so later tests in the same process see the
    // environment they started with.
    for (const auto& [key, value] :
         {std::pair{"COMPUTERNAME", computername}, std::pair{"HOSTNAME", hostname}}) {
        if (value) {
            ::setenv(key, value->c_str(), 1);
        } else {
            ::unsetenv(key);
        }
    }
    // The expected value passes the system name through make_link_name, so the same trimming and
    // 60-character cut apply to it.
    EXPECT_EQ(name, make_link_name(std::nullopt, std::string_view(system_name.data())));
    EXPECT_EQ(exported, "from-the-shell");
}

// Code comes before name with no spaces; the quote and backslash in the name are escaped, while
// non-ASCII UTF-8 bytes pass through unescaped.
TEST(ClaimBody, IsCompactWithCodeThenName) {
    EXPECT_EQ(claim_body("ABCDEFGH", "Sala \"2\"\\ção"),
              R"({"code":"ABCDEFGH","name":"Sala \"2\"\\ção"})");
}

// A raw server answer and the token decode_claimed should yield from it.
struct AnswerCase {
    std::string body;
    std::optional<std::string> token;  // nothing: unusable
};

// Only one top-level object with exactly one string linkId and one string token is accepted; other
// members are ignored even when repeated or holding out-of-range numbers, but malformed JSON
// anywhere, trailing content or invalid UTF-8 makes the answer unusable.
TEST(DecodeClaimed, AcceptsOnlyAUsableAnswer) {
    const std::vector<AnswerCase> cases = {
        {R"({"linkId":"L1","token":"t0k"})", "t0k"},
        {R"( {"extra":[1,{"a":null}],"token":"a\u00e9\n","linkId":"L","more":true} )",
         "a\xC3\xA9\n"},
        {R"({"linkId":"L","token":"t","extra":1,"extra":2})", "t"},  // other duplicates are fine
        // numbers nobody reads, however large, are ignored; read members must still be strings
        {R"({"linkId":"L","token":"t","issued":100000000000000000000})", "t"},
        {R"({"n":-100000000000000000000,"linkId":"L","token":"t","x":{"e":1e400,"e":-1e400}})",
         "t"},
        {R"({"linkId":100000000000000000000,"token":"t"})", std::nullopt},
        {R"({"linkId":"L","token":1e400})", std::nullopt},
        {R"({"linkId":"L","token":"t","token":"t","n":1e400})", std::nullopt},
        {R"({"linkId":"L","token":"t","n":01})", std::nullopt},
        {R"({"linkId":"L","token":"t","n":[1e400,]})", std::nullopt},
        {R"({"token":"t"})", std::nullopt},
        {R"({"linkId":"L"})", std::nullopt},
        {R"({"linkId":7,"token":"t"})", std::nullopt},
        {R"({"linkId":"L","token":null})", std::nullopt},
        {R"({"linkId":"L","token":"t","token":"u"})", std::nullopt},
        {R"({"linkId":"L","linkId":"M","token":"t"})", std::nullopt},
        {R"({"linkId":"L","token":"t"} x)", std::nullopt},
        {R"({"linkId":"L","token":"t"}{})", std::nullopt},
        {R"(["linkId","token"])", std::nullopt},
        {"", std::nullopt},
        {"{\"linkId\":\"L\",\"token\":\"\xFF\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto claimed = decode_claimed(c.body);
        if (c.token) {
            // ASSERT rather than EXPECT, so a missing result stops the test before claimed is
            // dereferenced.
            ASSERT_TRUE(claimed.has_value()) << c.body;
            EXPECT_EQ(claimed->token, *c.token) << c.body;
        } else {
            EXPECT_FALSE(claimed.has_value()) << c.body;
        }
    }
}

// Status 400 maps to the invalid-code message and 429 to too-many-attempts; every other listed
// status, whether redirect, auth, not-found or server error, shares the generic refusal.
TEST(RefusalMessage, ByStatus) {
    EXPECT_EQ(refusal_message(400), invalid_code_message);
    EXPECT_EQ(refusal_message(429), too_many_attempts_message);
    for (const long status : {301L, 401L, 403L, 404L, 500L, 503L}) {
        EXPECT_EQ(refusal_message(status), refused_message) << status;
    }
}

}  // namespace
}  // namespace plumtide::pairing
