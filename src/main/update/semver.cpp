/*
 * Parses semantic version strings into SemVer and orders them by precedence. parse_semver first
 * cuts off build metadata at the first '+', then the prerelease at the first '-' of what remains,
 * and requires exactly three dot-separated numbers in the core. Shared helpers check digits,
 * identifier characters and leading zeros for both parts. compare_semver compares the numbers,
 * then the prerelease lists identifier by identifier through compare_identifier.
 */
#include "main/update/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace plumtide::update {
namespace {

bool is_digits(std::string_view s) {
    // Empty text is not digits, so an empty part such as the middle one of "1..2" is rejected.
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// "0" or digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    // "0" passes and "01" fails. from_chars reports an overflow as an error, so
    // "18446744073709551616", one past the 64-bit maximum, gives nothing.
    if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

// Keeps empty parts: "1..2" gives "1", "", "2", and "" gives a single empty part, which the
// callers' checks then reject.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) {
            return parts;
        }
        s.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_numeric = is_digits(a);
    const bool b_numeric = is_digits(b);
    // This length rule only holds because parsing rejects leading zeros: "9" is below "10" because
    // it is shorter, and two equal lengths compare digit by digit.
    if (a_numeric && b_numeric) {
        // Without leading zeros, a longer number is a larger one.
        if (a.size() != b.size()) {
            return a.size() <=> b.size();
        }
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric) {
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Two alphanumeric identifiers compare byte by byte, so uppercase sorts before lowercase:
    // "Beta" is below "alpha".
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    std::string_view core = text;
    std::optional<std::string_view> pre;
    std::optional<std::string_view> build;
    // The '+' is found first, so a '-' inside build metadata, as in "1.0.0+build-5", stays in the
    // metadata.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
    }
    // Only the first '-' splits, so "1.0.0-rc-1" has the single prerelease identifier "rc-1".
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
    }

    const auto numbers = split_dots(core);
    if (numbers.size() != 3) {
        return std::nullopt;
    }
    SemVer version;
    const auto major = parse_number(numbers[0]);
    const auto minor = parse_number(numbers[1]);
    const auto patch = parse_number(numbers[2]);
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;

    if (pre) {
        for (const auto part : split_dots(*pre)) {
            // A numeric identifier must not have a leading zero ("01" fails), while "0a" is
            // alphanumeric and passes.
            if (!is_identifier(part) || (is_digits(part) && !parse_number(part))) {
                return std::nullopt;
            }
            version.prerelease.emplace_back(part);
        }
    }
    // Build metadata is only checked for form and then dropped.
    if (build) {
        for (const auto part : split_dots(*build)) {
            if (!is_identifier(part)) {
                return std::nullopt;
            }
        }
    }
    return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (const auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        c != 0) {
        return c;
    }
    // When either list is empty, the empty one is greater: for 1.0.0 against 1.0.0-rc, true <=>
    // false gives greater. Two empty lists compare equal.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        // A release ranks above any of its prereleases.
        return a.prerelease.empty() <=> b.prerelease.empty();
    }
    const auto n = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (const auto c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) {
            return c;
        }
    }
    // With all shared identifiers equal, the longer list wins: "alpha" is below "alpha.1".
    return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace plumtide::update
