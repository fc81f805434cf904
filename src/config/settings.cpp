// settings.json and link-token: reading, rendering and crash-safe writing.
#include "config/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <thread>
#include <utility>

#include "config/app_identity.hpp"
#include "json/json.hpp"
#include "proto/text.hpp"

namespace plumtide::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view server_member = "server";
constexpr std::string_view terms_member = "terms";
constexpr std::string_view hosts_member = "hosts";
constexpr std::string_view accepted_version_member = "accepted_version";
constexpr std::string_view accepted_at_unix_member = "accepted_at_unix";

constexpr char xdg_config_home_variable[] = "XDG_CONFIG_HOME";
constexpr char home_variable[] = "HOME";
constexpr std::string_view default_config_folder = ".config";

constexpr mode_t directory_mode = 0700;
constexpr mode_t settings_file_mode = 0666;  // narrowed by the umask, as for any new file
constexpr mode_t token_file_mode = 0600;     // a credential: owner only

// How many temporary names to try before giving up (a name is only taken after a crash).
constexpr int temporary_name_attempts = 64;

using json::Value;

std::error_code last_os_error() {
    return {errno, std::generic_category()};
}

// --- reading settings.json ---

// Counts each named member of an object; false when one of them occurs twice.
template <std::size_t N>
bool named_members_unique(const Value::Object& object,
                          const std::array<std::string_view, N>& names) {
    std::array<int, N> seen{};
    for (const auto& field : object) {
        const auto it = std::ranges::find(names, field.name);
        if (it != names.end() && ++seen[static_cast<std::size_t>(it - names.begin())] > 1) {
            return false;
        }
    }
    return true;
}

// A string or null; false for any other JSON type.
bool read_optional_string(const Value& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    const std::string* text = value.string();
    if (text == nullptr) {
        return false;
    }
    out.emplace(*text);
    return true;
}

// Null, or a whole number of seconds written without sign, fraction or exponent and not above
// 2^64 - 1. "-0" is refused too: a minus sign makes it a negative number.
bool read_unix_time(const Value& value, std::optional<std::uint64_t>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    out = value.unsigned_integer();
    return out.has_value();
}

}  // namespace

std::optional<StoredSettings> parse_settings(std::string_view text) {
    // The whole text must be JSON (UTF-8, nothing after the object but white space); every
    // member is kept as written so that duplicates can be refused, and numbers are converted
    // only where read.
    const auto document = json::parse(text);
    const Value::Object* root = document ? document->object() : nullptr;
    if (root == nullptr) {
        return std::nullopt;
    }
    constexpr std::array top_names{server_member, terms_member, hosts_member};
    if (!named_members_unique(*root, top_names)) {
        return std::nullopt;
    }

    StoredSettings settings;
    bool has_terms = false;
    for (const auto& field : *root) {
        if (field.name == server_member) {
            if (!read_optional_string(field.value, settings.server)) {
                return std::nullopt;
            }
        } else if (field.name == terms_member) {
            const Value::Object* terms = field.value.object();
            if (terms == nullptr) {
                return std::nullopt;
            }
            constexpr std::array terms_names{accepted_version_member, accepted_at_unix_member};
            if (!named_members_unique(*terms, terms_names)) {
                return std::nullopt;
            }
            for (const auto& inner : *terms) {
                if (inner.name == accepted_version_member) {
                    if (!read_optional_string(inner.value, settings.terms.accepted_version)) {
                        return std::nullopt;
                    }
                } else if (inner.name == accepted_at_unix_member) {
                    if (!read_unix_time(inner.value, settings.terms.accepted_at_unix)) {
                        return std::nullopt;
                    }
                }
            }
            has_terms = true;
        } else if (field.name == hosts_member) {
            const Value::Object* hosts = field.value.object();
            if (hosts == nullptr) {
                return std::nullopt;
            }
            // Serials are keys of a map; a serial written twice keeps its last address.
            for (const auto& host : *hosts) {
                const std::string* address = host.value.string();
                if (address == nullptr) {
                    return std::nullopt;
                }
                settings.hosts.insert_or_assign(host.name, *address);
            }
        }
    }
    if (!has_terms) {
        return std::nullopt;
    }
    return settings;
}

namespace {

void append_optional_string(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        text::append_json_string(out, *value);
    } else {
        out += "null";
    }
}

void append_member_name(std::string& out, std::string_view indent, std::string_view name) {
    out += indent;
    text::append_json_string(out, name);
    out += ": ";
}

}  // namespace

std::string render_settings(const StoredSettings& settings) {
    std::string out = "{\n";
    append_member_name(out, "  ", server_member);
    append_optional_string(out, settings.server);
    out += ",\n";

    append_member_name(out, "  ", terms_member);
    out += "{\n";
    append_member_name(out, "    ", accepted_version_member);
    append_optional_string(out, settings.terms.accepted_version);
    out += ",\n";
    append_member_name(out, "    ", accepted_at_unix_member);
    out += settings.terms.accepted_at_unix ? std::to_string(*settings.terms.accepted_at_unix)
                                           : std::string("null");
    out += "\n  },\n";

    append_member_name(out, "  ", hosts_member);
    if (settings.hosts.empty()) {
        out += "{}\n";
    } else {
        out += "{\n";
        bool first = true;
        for (const auto& [serial, address] : settings.hosts) {
            if (!first) {
                out += ",\n";
            }
            first = false;
            append_member_name(out, "    ", serial);
            text::append_json_string(out, address);
        }
        out += "\n  }\n";
    }
    out += "}";
    return out;
}

std::optional<std::string> parse_link_token(std::string_view bytes) {
    if (!text::is_valid_utf8(bytes)) {
        return std::nullopt;
    }
    const std::string_view token = text::trim_white_space(bytes);
    if (token.empty()) {
        return std::nullopt;
    }
    return std::string(token);
}

// --- files ---
// POSIX here. On Windows the directory is the RoamingAppData known folder
// (SHGetKnownFolderPath(FOLDERID_RoamingAppData)) and the replacing rename is
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).

namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Hands the descriptor over; nothing is closed here any more.
    int release() { return std::exchange(fd_, -1); }
    // Closes now, so that a failing close is seen by the caller.
    std::error_code close() {
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0 ? std::error_code{} : last_os_error();
    }

  private:
    int fd_;
};

std::optional<std::string> read_whole_file(const fs::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return std::nullopt;
    }
    std::string content;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

bool names_directory(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates dir and its missing parents, each owner-only. Existing directories keep their mode.
std::error_code make_directories(const fs::path& dir) {
    if (::mkdir(dir.c_str(), directory_mode) == 0) {
        return {};
    }
    if (errno == EEXIST) {
        return names_directory(dir) ? std::error_code{}
                                    : std::make_error_code(std::errc::not_a_directory);
    }
    if (errno != ENOENT) {
        return last_os_error();
    }
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) {
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (const auto error = make_directories(parent)) {
        return error;
    }
    if (::mkdir(dir.c_str(), directory_mode) == 0 || (errno == EEXIST && names_directory(dir))) {
        return {};
    }
    return last_os_error();
}

std::error_code write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_os_error();
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

struct Temporary {
    FileDescriptor file;
    fs::path path;
};

// Opens a new temporary file beside the target; its name is unique to this process and call.
std::expected<Temporary, std::error_code> open_temporary(const fs::path& dir, std::string_view name,
                                                         mode_t mode) {
    static std::atomic<std::uint64_t> counter{0};
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        fs::path path = dir / ("." + std::string(name) + "." + std::to_string(::getpid()) + "." +
                               std::to_string(counter.fetch_add(1)) + ".tmp");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            return Temporary{FileDescriptor(fd), std::move(path)};
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return std::unexpected(last_os_error());
}

// The file is replaced whole or not at all: a failed write leaves the previous content and
// removes its temporary; two writers at once each rename a complete file of their own.
std::error_code replace_file(const fs::path& dir, std::string_view name, std::string_view content,
                             mode_t mode) {
    if (const auto error = make_directories(dir)) {
        return error;
    }
    auto opened = open_temporary(dir, name, mode);
    if (!opened) {
        return opened.error();
    }
    auto& [file, temporary] = *opened;
    std::error_code error = write_all(file.get(), content);
    if (!error && ::fsync(file.get()) != 0) {
        error = last_os_error();
    }
    if (const auto close_error = file.close(); !error) {
        error = close_error;
    }
    if (!error && ::rename(temporary.c_str(), (dir / name).c_str()) != 0) {
        error = last_os_error();
    }
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    // Make the rename itself durable. The new file is already in place, so a failure here
    // does not undo the write and is not reported.
    FileDescriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) {
        ::fsync(directory.get());
    }
    return {};
}

}  // namespace

std::optional<fs::path> settings_directory() {
    const char* xdg = std::getenv(xdg_config_home_variable);
    if (xdg != nullptr && fs::path(xdg).is_absolute()) {
        return fs::path(xdg) / app_identifier;
    }
    const char* home = std::getenv(home_variable);
    if (home == nullptr || *home == '\0') {
        return std::nullopt;
    }
    return fs::path(home) / default_config_folder / app_identifier;
}

StoredSettings load_settings(const fs::path& dir) {
    const auto text = read_whole_file(dir / settings_file_name);
    if (!text) {
        return {};
    }
    return parse_settings(*text).value_or(StoredSettings{});
}

std::expected<StoredSettings, std::error_code> load_settings_for_change(const fs::path& dir) {
    const fs::path path = dir / settings_file_name;
    const auto text = read_whole_file(path);
    if (!text) {
        if (errno == ENOENT) {
            return StoredSettings{};
        }
        return std::unexpected(last_os_error());
    }
    auto settings = parse_settings(*text);
    if (!settings) {
        return std::unexpected(std::make_error_code(std::errc::bad_message));
    }
    return std::move(*settings);
}

std::error_code save_settings(const fs::path& dir, const StoredSettings& settings) {
    return replace_file(dir, settings_file_name, render_settings(settings), settings_file_mode);
}

std::optional<std::string> read_link_token(const fs::path& dir) {
    const auto bytes = read_whole_file(dir / token_file_name);
    if (!bytes) {
        return std::nullopt;
    }
    return parse_link_token(*bytes);
}

std::error_code write_link_token(const fs::path& dir, std::string_view token) {
    return replace_file(dir, token_file_name, token, token_file_mode);
}

void remove_link_token(const fs::path& dir) {
    ::unlink((dir / token_file_name).c_str());
}

bool is_paired(const fs::path& dir) {
    // The token first: without one, settings.json is not read at all.
    if (!read_link_token(dir)) {
        return false;
    }
    return load_settings(dir).server.has_value();
}

SettingsLock::~SettingsLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::expected<SettingsLock, std::error_code> lock_settings_folder(const fs::path& dir,
                                                                  std::chrono::milliseconds wait) {
    constexpr auto retry_every = std::chrono::milliseconds(50);
    if (const auto error = make_directories(dir)) {
        return std::unexpected(error);
    }
    // Never removed: removing a lock file lets two processes hold locks on two different files.
    FileDescriptor file(
        ::open((dir / lock_file_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0) {
        return std::unexpected(last_os_error());
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
            return SettingsLock(file.release());
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return std::unexpected(last_os_error());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        std::this_thread::sleep_for(retry_every);
    }
}

bool settings_folder_in_use(const fs::path& dir) {
    FileDescriptor file(::open((dir / lock_file_name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) {
        return false;
    }
    // A shared lock, dropped at once: it only fails while someone holds the exclusive one.
    if (::flock(file.get(), LOCK_SH | LOCK_NB) == 0) {
        return false;
    }
    return errno == EWOULDBLOCK;
}

}  // namespace plumtide::config
