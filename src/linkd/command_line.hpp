// The headless Link's command line: what to do, read once into a value.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace plumtide::linkd {

// Exit codes, in the style of system tools; a service manager restarts on 1, not on 3.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_not_paired = 3;

struct Help {};
struct Pair {
    std::string code;
    std::optional<std::string> server;  // none: the stored service address
};
struct Run {};
struct Status {};
struct Unpair {};
struct HostsSet {
    std::string serial;
    std::string address;
};
struct HostsRemove {
    std::string serial;
};

using Action = std::variant<Help, Pair, Run, Status, Unpair, HostsSet, HostsRemove>;

struct Command {
    Action action;
    std::optional<std::filesystem::path> settings_dir;  // none: the tray Link's folder
};

// The message for a command line that makes no sense; shown with the usage hint.
using UsageError = std::string;

std::expected<Command, UsageError> parse_command_line(std::span<const std::string> args);

extern const std::string_view usage_text;

}  // namespace plumtide::linkd
