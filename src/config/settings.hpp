// The two stored files: settings.json (StoredSettings) and link-token.
// Nothing is cached: every call opens, reads or writes, and closes its file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace plumtide::config {

struct TermsState {
    std::optional<std::string> accepted_version;
    std::optional<std::uint64_t> accepted_at_unix;
    friend bool operator==(const TermsState&, const TermsState&) = default;
};

struct StoredSettings {
    std::optional<std::string> server;
    TermsState terms;
    std::map<std::string, std::string> hosts;  // printer serial -> address, entered by hand
    friend bool operator==(const StoredSettings&, const StoredSettings&) = default;
};

// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config, joined with the application
// identifier; nothing when neither is usable.
std::optional<std::filesystem::path> settings_directory();

// Parses settings.json text; nothing when the text is unusable.
std::optional<StoredSettings> parse_settings(std::string_view text);
// The exact settings.json text for a record.
std::string render_settings(const StoredSettings& settings);

StoredSettings load_settings(const std::filesystem::path& dir);
std::error_code save_settings(const std::filesystem::path& dir, const StoredSettings& settings);

// The token held by link-token's bytes: valid UTF-8, Unicode white space trimmed at both
// ends, not empty; nothing otherwise.
std::optional<std::string> parse_link_token(std::string_view bytes);
std::optional<std::string> read_link_token(const std::filesystem::path& dir);
std::error_code write_link_token(const std::filesystem::path& dir, std::string_view token);
void remove_link_token(const std::filesystem::path& dir);

bool is_paired(const std::filesystem::path& dir);

}  // namespace plumtide::config
