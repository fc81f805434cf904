// Semantic versions (semver.org 2.0.0): parsing and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumtide::update {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
    // Build metadata is checked for form but kept out: it plays no part in precedence.
};

// Nothing unless the whole text is a valid semantic version (no leading "v", no leading zeros).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence order: numbers compared as numbers, a prerelease before its release, prerelease
// identifiers left to right (numeric below alphanumeric, then the longer list is greater).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace plumtide::update
