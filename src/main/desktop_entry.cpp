#include "main/desktop_entry.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// Written whole to a neighbour, then renamed over the old file.
std::error_code write_file(const fs::path& path, std::string_view text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        return ec;
    }
    fs::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) {
            fs::remove(temporary, ec);
            return std::make_error_code(std::errc::io_error);
        }
    }
    fs::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    }
    return ec;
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
    places.applications = (data ? *data : *home / ".local" / "share") / "applications";
    places.config = config ? *config : *home / ".config";
    return places;
}

std::error_code register_url_scheme(const DesktopPlaces& places, const fs::path& executable) {
    if (auto ec =
            write_file(places.applications / desktop_file_name, handler_entry_text(executable))) {
        return ec;
    }
    const fs::path list = places.config / "mimeapps.list";
    std::string existing;
    {
        std::ifstream in(list, std::ios::binary);
        existing.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return write_file(list, with_default_handler(existing));
}

std::error_code enable_autostart(const DesktopPlaces& places, const fs::path& executable) {
    return write_file(places.config / "autostart" / desktop_file_name,
                      autostart_entry_text(executable));
}

}  // namespace plumtide::shell
