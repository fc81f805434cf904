/*
 * Tests for semantic-version parsing and precedence. parse_semver splits a text into major, minor
 * and patch numbers plus dot-separated prerelease identifiers, drops build metadata, and refuses
 * anything off the grammar. compare_semver orders two parsed versions as a std::strong_ordering,
 * and build metadata plays no part in it.
 */
#include "main/update/semver.hpp"

#include <gtest/gtest.h>

namespace plumtide::update {
namespace {

TEST(ParseSemver, ReadsNumbersPrereleaseAndIgnoresBuild) {
    const auto v = parse_semver("1.22.333-rc.1+build.7");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 22u);
    EXPECT_EQ(v->patch, 333u);
    EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1"}));

    // The largest 64-bit unsigned value is accepted. The next value up appears in the refusal
    // list, so parsing must fail there rather than wrap to zero.
    const auto big = parse_semver("18446744073709551615.0.0");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->major, 18446744073709551615u);
}

TEST(ParseSemver, RefusesWhatIsNotASemanticVersion) {
    // Each of these is refused. The causes are: fewer or more than three numbers, a prefix or a
    // surrounding space, leading zeros in numeric parts, empty identifiers or an empty part after
    // '-' or '+', and characters outside ASCII letters, digits and hyphens.
    for (const char* text : {"",           "1",           "1.2",
                             "1.2.3.4",    "v1.2.3",      " 1.2.3",
                             "1.2.3 ",     "01.2.3",      "1.02.3",
                             "1.2.03",     "1.2.3-",      "1.2.3-rc..1",
                             "1.2.3-01",   "1.2.3-rc.01", "1.2.3+",
                             "1.2.3+a..b", "1.2.3-a_b",   "1.2.x",
                             "-1.2.3",     "1.2.3-é",     "18446744073709551616.0.0",
                             "1..3"}) {
        EXPECT_FALSE(parse_semver(text)) << text;
    }
    // Leading zeros are allowed in build metadata and in alphanumeric identifiers.
    EXPECT_TRUE(parse_semver("1.2.3-0a.0+007"));
}

TEST(CompareSemver, PrecedenceInAscendingOrder) {
    // semver.org's example chain, plus numeric comparison of every part.
    const char* ordered[] = {
        "0.2.0",      "0.2.1-rc.1",   "0.2.1",         "0.9.0",
        "0.10.0",     "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
        "1.0.0",      "1.0.9",        "1.0.10",        "2.0.0",
        "10.0.0",
    };
    // Every ordered pair is compared, so the expected result is just the comparison of the two
    // positions. For example, i=5 against j=4 pits 1.0.0-alpha against 0.10.0 and must give
    // greater.
    for (std::size_t i = 0; i < std::size(ordered); ++i) {
        for (std::size_t j = 0; j < std::size(ordered); ++j) {
            const auto a = parse_semver(ordered[i]);
            const auto b = parse_semver(ordered[j]);
            ASSERT_TRUE(a && b);
            EXPECT_EQ(compare_semver(*a, *b), i <=> j) << ordered[i] << " vs " << ordered[j];
        }
    }
}

TEST(CompareSemver, BuildMetadataDoesNotCount) {
    EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")),
              std::strong_ordering::equal);
    EXPECT_EQ(compare_semver(*parse_semver("1.0.0-rc.1+x"), *parse_semver("1.0.0-rc.1")),
              std::strong_ordering::equal);
}

}  // namespace
}  // namespace plumtide::update
