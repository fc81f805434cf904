/*
 * Unit tests for the updater's standalone helpers, each checked against a table of inputs and
 * expected results. These cover the download percentage, the install menu texts, the request
 * User-Agent and strict Base64 decoding.
 */
#include <gtest/gtest.h>

#include <limits>

#include "config/app_identity.hpp"
#include "main/update/minisign.hpp"
#include "main/update/updater.hpp"

namespace plumtide::update {
namespace {

TEST(ProgressPercent, ShareOfTotalCappedAtHundred) {
    // The maximum 64-bit values check that the share never exceeds 100 even when the counts are at
    // the edge of the type. For example, max received of a total of 1 must still read exactly 100.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::uint64_t received, total;
        double percent;
    } cases[] = {
        {0, 1000, 0.0},    {300, 1000, 30.0},   {600, 1000, 60.0}, {1000, 1000, 100.0},
        {1, 3, 100.0 / 3}, {1500, 1000, 100.0}, {max, 1, 100.0},   {max, max, 100.0},
        {0, 0, -1.0},      {500, 0, -1.0},
    };
    // A zero total gives -1 whatever was received. Received beyond the total caps at 100, as 1500
    // of 1000 shows. One third is compared as 100.0 / 3 through EXPECT_DOUBLE_EQ, so the result
    // only has to match within a few ulps.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(progress_percent(c.received, c.total), c.percent)
            << c.received << "/" << c.total;
    }
}

TEST(InstallEntryTexts, AsTheMenuShowsThem) {
    EXPECT_EQ(entry_update_found("0.3.0"), "Atualizar (0.3.0)");
    EXPECT_EQ(entry_initial, "Atualizar");
}

TEST(UpdateUserAgent, NamesComponentAndVersion) {
    EXPECT_EQ(update_user_agent(), "plumtide-link-updater/" + std::string(app_version));
}

TEST(DecodeBase64, StrictStandardAlphabetWithPadding) {
    const struct {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AAAA", std::string(3, '\0')},
        {"Zg=", std::nullopt},
        {"Zg", std::nullopt},
        {"Z===", std::nullopt},
        {"Zg=a", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {"Zm 9", std::nullopt},
        {"-_-_", std::nullopt},
        {"====", std::nullopt},
    };
    // Only the standard alphabet with exact '=' padding decodes. A missing or misplaced '=',
    // whitespace, a newline, the '-' and '_' alphabet, or padding with no data all give nullopt
    // rather than a partial result.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
    }
}

}  // namespace
}  // namespace plumtide::update
