// Whether this Link was installed by a system package. Such a Link leaves its own updates and
// its desktop entry to the package manager; it still makes itself the `plumtide` URL handler and
// starts at log-on.
#pragma once

#include <filesystem>
#include <string_view>

namespace plumtide::shell {

// Installed with the program's data, under <prefix>/share; the program lives in <prefix>/bin.
// Found from the executable's own folder, so an unpacked package root behaves as an installed one.
inline constexpr std::string_view package_marker = "share/plumtide-link/packaged";

// The marker that goes with the executable at `executable`.
std::filesystem::path package_marker_file(const std::filesystem::path& executable);

// True when that marker is a regular file (a link to one counts).
bool installed_from_package(const std::filesystem::path& executable);

}  // namespace plumtide::shell
