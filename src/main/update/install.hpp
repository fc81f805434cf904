// Putting a verified download in place of the running program. One implementation per OS.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

namespace plumtide::update {

// The file an update replaces: the AppImage named by $APPIMAGE when running as one, the
// running executable otherwise. Nothing when neither can be told.
std::optional<std::filesystem::path> running_program();

// Installs `package` over `target` and gives the program to start for the restart.
// Linux: the bytes are written beside the target, made executable and renamed over it, so the
// target is either the old or the new program, never a torn one; a target that cannot be
// written fails and stays as it was.
// Windows (not built yet): the package is the NSIS installer; it is written to a temporary file
// and run in passive mode (a progress bar, no questions), and it ends this process itself.
std::expected<std::filesystem::path, std::error_code> install_package(
    std::span<const std::uint8_t> package, const std::filesystem::path& target);

}  // namespace plumtide::update
