// The connection's decisions without sockets: header, close codes, back-off.
#include "agent/connection_policy.hpp"

#include <gtest/gtest.h>

namespace plumtide::agent {
namespace {

using namespace std::chrono_literals;

// A tab inside the token reaches the header unchanged, and bytes at or above 0x80 are not checked.
// Line feed, carriage return, 0x01, 0x1f, 0x7f and an embedded NUL each give an empty result.
TEST(AuthorizationValue, RefusesControlCharactersButTab) {
    EXPECT_EQ(authorization_value("abc.DEF-123"), "Bearer abc.DEF-123");
    EXPECT_EQ(authorization_value("a\tb"), "Bearer a\tb");
    EXPECT_EQ(authorization_value("t\xC3\xA9"),
              "Bearer t\xC3\xA9");  // other bytes pass as they are
    // The NUL case is built with an explicit length of 3, so the string holds the byte instead of
    // ending at it.
    for (const std::string& token :
         {std::string("a\nb"), std::string("a\rb"), std::string("a\x01"), std::string("\x1f"),
          std::string("a\x7f"), std::string("a\0b", 3)}) {
        EXPECT_EQ(authorization_value(token), std::nullopt);
    }
}

// Only 4401 and 4410 give Rejected. Their neighbours 4400 and 4411, 4403, 1000, 1001 and a close
// with no code at all give Retry.
TEST(EndForClose, OnlyTheTwoRejectionCodesForgetThePairing) {
    EXPECT_EQ(end_for_close(4401), ConnectionEnd::Rejected);
    EXPECT_EQ(end_for_close(4410), ConnectionEnd::Rejected);
    for (const std::optional<std::uint16_t> code :
         {std::optional<std::uint16_t>(1000), std::optional<std::uint16_t>(1001),
          std::optional<std::uint16_t>(4400), std::optional<std::uint16_t>(4403),
          std::optional<std::uint16_t>(4411), std::optional<std::uint16_t>()}) {
        EXPECT_EQ(end_for_close(code), ConnectionEnd::Retry);
    }
}

// Default timings start at 2s and each call doubles the last wait: 32s doubled is 64s, cut to the
// 60s ceiling, where it stays.
TEST(Backoff, DoublesFromTwoSecondsToASixtySecondCeilingAndStaysThere) {
    Backoff backoff{Timings{}};
    std::vector<Duration> waits;
    for (int i = 0; i < 9; ++i) {
        waits.push_back(backoff.next_wait());
    }
    EXPECT_EQ(waits, (std::vector<Duration>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s}));
}

// The same rule with scaled timings: 160ms doubled is 320ms, cut to 300ms.
TEST(Backoff, FollowsScaledTimings) {
    Timings timings;
    timings.backoff_first = 20ms;
    timings.backoff_ceiling = 300ms;
    Backoff backoff{timings};
    std::vector<Duration> waits;
    for (int i = 0; i < 7; ++i) {
        waits.push_back(backoff.next_wait());
    }
    EXPECT_EQ(waits, (std::vector<Duration>{20ms, 40ms, 80ms, 160ms, 300ms, 300ms, 300ms}));
}

}  // namespace
}  // namespace plumtide::agent
