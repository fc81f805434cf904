// The two stored files: settings.json (StoredSettings) and link-token.
// Nothing is cached: every call opens, reads or writes, and closes its file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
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
// The same, for a change about to be written back: a settings.json that exists but cannot be
// read or parsed is an error (bad_message when unparsable) rather than an empty record, so
// the change never replaces what it could not read.
std::expected<StoredSettings, std::error_code> load_settings_for_change(
    const std::filesystem::path& dir);
std::error_code save_settings(const std::filesystem::path& dir, const StoredSettings& settings);

// The token held by link-token's bytes: valid UTF-8, Unicode white space trimmed at both
// ends, not empty; nothing otherwise.
std::optional<std::string> parse_link_token(std::string_view bytes);
std::optional<std::string> read_link_token(const std::filesystem::path& dir);
std::error_code write_link_token(const std::filesystem::path& dir, std::string_view token);
void remove_link_token(const std::filesystem::path& dir);

bool is_paired(const std::filesystem::path& dir);

// Held by the Link (tray or headless) that serves a settings folder, for as long as it runs:
// an flock on the folder's lock file, let go when this is destroyed or the process ends.
class SettingsLock {
  public:
    explicit SettingsLock(int fd) : fd_(fd) {}
    SettingsLock(SettingsLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SettingsLock& operator=(SettingsLock&&) = delete;
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;
    ~SettingsLock();

  private:
    int fd_;
};

// Creates the folder when needed and takes its lock, trying again until `wait` has passed.
// Held by another process: resource_unavailable_try_again; anything else is the system's error.
std::expected<SettingsLock, std::error_code> lock_settings_folder(const std::filesystem::path& dir,
                                                                  std::chrono::milliseconds wait);

// True when a process holds the folder's lock now. Takes nothing that could stop a Link
// starting meanwhile for longer than a moment, and creates nothing.
bool settings_folder_in_use(const std::filesystem::path& dir);

}  // namespace plumtide::config
