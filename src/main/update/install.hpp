// Putting a verified download in place of the running program. One implementation per OS.
#pragma once

#include <sys/types.h>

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

// The file `target` resolves to when install_package could replace it: a regular file this user
// may write, in a folder where they may create and rename files. Asked before any download, so
// a program they cannot change (a system package's, a read-only mount) is never fetched.
std::expected<std::filesystem::path, std::error_code> replaceable_target(
    const std::filesystem::path& target);

// Which file a path names now; a replaced file is another one even at the same path.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Whether the file at `path` holds exactly `bytes`.
bool has_content(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Installs `package` over `target` and gives the program to start for the restart.
// Linux: the bytes are written beside the target, made executable and renamed over it, so the
// target is either the old or the new program, never a torn one; a target that cannot be
// written fails and stays as it was.
// Windows (not built yet): the package is the NSIS installer; it is written to a temporary file
// and run in passive mode (a progress bar, no questions), and it ends this process itself.
std::expected<std::filesystem::path, std::error_code> install_package(
    std::span<const std::uint8_t> package, const std::filesystem::path& target);

// Starts `program` without arguments as a process of its own that keeps none of this process's
// descriptors beyond standard input, output and error, so the sockets of the program it
// replaces do not live on in it. Fails when it could not be started; nothing is left behind then.
std::expected<void, std::error_code> start_program(const std::filesystem::path& program);

}  // namespace plumtide::update
