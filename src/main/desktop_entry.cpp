#include "main/desktop_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <sstream>

namespace plumtide::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view default_group = "[Default Applications]";

// Escapes of a desktop-entry string value.
std::string escape_string_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string entry_text(const fs::path& executable, bool url_handler) {
    std::string exec = quote_exec_argument(executable.string());
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Plumtide Link\n"
        "Comment=Liga as câmeras das impressoras ao Plumtide\n"
        "Terminal=false\n"
        "Categories=Network;Utility;\n";
    text += "Icon=" + std::string(icon_name) + "\n";
    if (url_handler) {
        text += "Exec=" + exec + " %u\n";
        text += "MimeType=" + std::string(scheme_mime_type) + ";\n";
    } else {
        text += "Exec=" + exec + "\n";
        text += "X-GNOME-Autostart-enabled=true\n";
    }
    return text;
}

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    fs::path path(value);
    // Relative values are invalid for these variables and are ignored.
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// The file a write to `path` lands in: the last target of a chain of symbolic links, so that
// replacing it keeps the links. A name that does not exist yet is its own target.
std::expected<fs::path, std::error_code> link_target(const fs::path& path) {
    constexpr int max_links = 40;  // as the kernel's own limit
    fs::path current = path;
    for (int hop = 0; hop < max_links; ++hop) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT) {
                return current;
            }
            return std::unexpected(last_error());
        }
        if (!S_ISLNK(info.st_mode)) {
            return current;
        }
        std::error_code ec;
        fs::path next = fs::read_symlink(current, ec);
        if (ec) {
            return std::unexpected(ec);
        }
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

struct Existing {
    bool present = false;
    std::string content;
    mode_t mode = 0;
};

// What the file holds now. Missing is empty; anything that exists but is not a regular file we
// can read whole (a folder, a FIFO, a device, a read error) is an error, so it is never replaced
// on the strength of a read that saw nothing.
std::expected<Existing, std::error_code> read_existing(const fs::path& path) {
    // Non-blocking, so that a FIFO in the file's place does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            return Existing{};
        }
        return std::unexpected(last_error());
    }
    Existing existing;
    existing.present = true;
    std::error_code error;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = last_error();
    } else if (!S_ISREG(info.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
    } else {
        existing.mode = info.st_mode & 07777;
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                error = last_error();
                break;
            }
            if (got == 0) {
                break;
            }
            existing.content.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    if (error) {
        return std::unexpected(error);
    }
    return existing;
}

std::error_code write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            return last_error();
        }
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

// Written whole to a new file beside the target, flushed to disk, then renamed over it, so the
// target holds the old content or the new one, never a part. An existing file keeps its mode.
std::error_code replace_file(const fs::path& target, std::string_view text,
                             std::optional<mode_t> mode) {
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = target;
        temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        // A name left behind by a crashed run with the same process id is skipped.
        if (fd < 0 && (errno != EEXIST || attempt >= 16)) {
            return last_error();
        }
    }
    std::error_code ec;
    if (mode && ::fchmod(fd, *mode) != 0) {
        ec = last_error();
    }
    if (!ec) {
        ec = write_all(fd, text);
    }
    if (!ec && ::fsync(fd) != 0) {
        ec = last_error();
    }
    if (::close(fd) != 0 && !ec) {
        ec = last_error();
    }
    if (!ec && ::rename(temporary.c_str(), target.c_str()) != 0) {
        ec = last_error();
    }
    if (ec) {
        ::unlink(temporary.c_str());
        return ec;
    }
    // The rename itself reaches the disk with the folder; some file systems cannot sync a
    // folder, and the file is in place all the same.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Brings the file at `path` to the content `change` makes of its current content; writes
// nothing when that is what it holds already, or when the current content cannot be read.
template <typename Change>
std::error_code update_file(const fs::path& path, Change change) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        return ec;
    }
    const auto target = link_target(path);
    if (!target) {
        return target.error();
    }
    const auto existing = read_existing(*target);
    if (!existing) {
        return existing.error();
    }
    const std::string wanted = change(std::string_view(existing->content));
    if (existing->present && existing->content == wanted) {
        return {};
    }
    return replace_file(*target, wanted,
                        existing->present ? std::optional<mode_t>(existing->mode) : std::nullopt);
}

std::error_code write_file(const fs::path& path, std::string_view text) {
    return update_file(path, [text](std::string_view) { return std::string(text); });
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
    // Quoted only when it must be: launchers that do not unquote (xdg-open's generic one) then
    // still run an ordinary path.
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    if (argument.find_first_of(reserved) == std::string_view::npos) {
        quoted = argument;
    } else {
        quoted = "\"";
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                quoted.push_back('\\');
            }
            quoted.push_back(c);
        }
        quoted.push_back('"');
    }
    // A literal percent sign would be read as a field code.
    std::string out;
    for (char c : escape_string_value(quoted)) {
        if (c == '%') {
            out += "%%";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string handler_entry_text(const fs::path& executable) {
    return entry_text(executable, true);
}

std::string autostart_entry_text(const fs::path& executable) {
    return entry_text(executable, false);
}

std::string with_default_handler(std::string_view mimeapps) {
    const std::string key = std::string(scheme_mime_type) + "=";
    const std::string line = key + std::string(desktop_file_name);
    std::istringstream in{std::string(mimeapps)};
    std::string out;
    std::string current;
    bool in_group = false;
    bool seen_group = false;
    bool written = false;
    while (std::getline(in, current)) {
        std::string_view trimmed = current;
        while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\r')) {
            trimmed.remove_suffix(1);
        }
        if (trimmed.starts_with('[')) {
            if (in_group && !written) {
                out += line + "\n";
                written = true;
            }
            in_group = trimmed == default_group;
            seen_group = seen_group || in_group;
        } else if (in_group && current.starts_with(key)) {
            if (!written) {
                out += line + "\n";
                written = true;
            }
            continue;
        }
        out += current + "\n";
    }
    if (!written) {
        if (!seen_group) {
            if (!out.empty() && !out.ends_with("\n\n")) {
                out += "\n";
            }
            out += std::string(default_group) + "\n";
        }
        out += line + "\n";
    }
    return out;
}

std::optional<DesktopPlaces> desktop_places() {
    auto home = absolute_env("HOME");
    auto data = absolute_env("XDG_DATA_HOME");
    auto config = absolute_env("XDG_CONFIG_HOME");
    if (!home && (!data || !config)) {
        return std::nullopt;
    }
    DesktopPlaces places;
    const fs::path data_home = data ? *data : *home / ".local" / "share";
    places.applications = data_home / "applications";
    places.icons = data_home / "icons";
    places.config = config ? *config : *home / ".config";
    return places;
}

std::error_code register_url_scheme(const DesktopPlaces& places, const fs::path& executable) {
    if (auto ec =
            write_file(places.applications / desktop_file_name, handler_entry_text(executable))) {
        return ec;
    }
    return choose_default_handler(places);
}

std::error_code choose_default_handler(const DesktopPlaces& places) {
    return update_file(places.config / "mimeapps.list", with_default_handler);
}

bool is_own_handler_entry(std::string_view text) {
    // Everything but the Exec line, which names whichever executable wrote it.
    const auto without_exec = [](std::string_view entry) -> std::optional<std::string> {
        std::string rest;
        int exec_lines = 0;
        while (!entry.empty()) {
            const auto end = entry.find('\n');
            const std::string_view line = entry.substr(0, end);
            entry.remove_prefix(end == std::string_view::npos ? entry.size() : end + 1);
            if (line.starts_with("Exec=")) {
                ++exec_lines;
            } else {
                rest.append(line).push_back('\n');
            }
        }
        if (exec_lines != 1) {
            return std::nullopt;
        }
        return rest;
    };
    const auto ours = without_exec(handler_entry_text("plumtide-link"));
    const auto theirs = without_exec(text);
    return text.ends_with('\n') && theirs && theirs == ours;
}

std::error_code remove_own_handler_entry(const DesktopPlaces& places) {
    const fs::path entry = places.applications / desktop_file_name;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) {
        return errno == ENOENT ? std::error_code{} : last_error();
    }
    if (!S_ISREG(info.st_mode)) {
        return {};
    }
    const auto existing = read_existing(entry);
    if (!existing) {
        return existing.error();
    }
    if (!existing->present || !is_own_handler_entry(existing->content)) {
        return {};
    }
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
        return last_error();
    }
    return {};
}

fs::path icon_file(const DesktopPlaces& places, int size) {
    const std::string dimensions = std::to_string(size) + "x" + std::to_string(size);
    fs::path file = places.icons / "hicolor" / dimensions / "apps" / icon_name;
    file += ".png";
    return file;
}

std::error_code install_icon(const DesktopPlaces& places, std::span<const IconImage> images) {
    std::error_code first_error;
    for (const IconImage& image : images) {
        if (auto ec = write_file(icon_file(places, image.size), image.png); ec && !first_error) {
            first_error = ec;
        }
    }
    return first_error;
}

std::error_code enable_autostart(const DesktopPlaces& places, const fs::path& executable) {
    return write_file(places.config / "autostart" / desktop_file_name,
                      autostart_entry_text(executable));
}

}  // namespace plumtide::shell
