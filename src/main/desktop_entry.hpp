// Registration with the desktop, freedesktop style: the `plumtide` URL handler entry, the
// default-handler choice in mimeapps.list, the start-at-log-on entry and the application icon in
// the user's icon theme. Checked at every start so they always name the executable that runs now;
// a file is replaced only when its content changes. (On Windows this is the per-user URL-protocol
// registry key and the Run key; not built here.)
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace plumtide::shell {

inline constexpr std::string_view desktop_file_name = "plumtide-link.desktop";
inline constexpr std::string_view scheme_mime_type = "x-scheme-handler/plumtide";
// The icon's name in the theme, as both entries' Icon= key gives it.
inline constexpr std::string_view icon_name = "plumtide-link";

// One argument of an Exec key: quoted when it holds a reserved character (with '"', '`', '$' and
// '\' escaped inside the quotes), then escaped again as a desktop-entry string value.
std::string quote_exec_argument(std::string_view argument);

// The URL handler's entry; the desktop appends the URL in place of %u.
std::string handler_entry_text(const std::filesystem::path& executable);
// The start-at-log-on entry: the executable with no arguments.
std::string autostart_entry_text(const std::filesystem::path& executable);

// mimeapps.list text with this program as the default handler of the scheme; every other line
// is kept as it was.
std::string with_default_handler(std::string_view mimeapps);

struct DesktopPlaces {
    std::filesystem::path applications;  // $XDG_DATA_HOME/applications
    std::filesystem::path icons;         // $XDG_DATA_HOME/icons
    std::filesystem::path config;        // $XDG_CONFIG_HOME (mimeapps.list, autostart/)
};

// From $XDG_DATA_HOME, $XDG_CONFIG_HOME and $HOME; nothing when no home is known.
std::optional<DesktopPlaces> desktop_places();

// One picture of the application icon: a PNG file of size × size pixels.
struct IconImage {
    int size;
    std::string_view png;
};

// The file of one icon size in the hicolor theme.
std::filesystem::path icon_file(const DesktopPlaces& places, int size);

// The application icon in the hicolor theme, one file per size.
std::error_code install_icon(const DesktopPlaces& places, std::span<const IconImage> images);

// The handler entry and the default-handler choice. mimeapps.list is the user's file: it is
// replaced (through a symbolic link, keeping the link) only when the choice changes it, and left
// alone when it cannot be read as a regular file.
std::error_code register_url_scheme(const DesktopPlaces& places,
                                    const std::filesystem::path& executable);
// The default-handler choice alone, naming an entry installed by someone else (a package).
std::error_code choose_default_handler(const DesktopPlaces& places);

// Whether `text` is a handler entry as this program writes it, for any executable.
bool is_own_handler_entry(std::string_view text);
// The handler entry an earlier run from a download wrote in the user's folder hides an installed
// one of the same name; it is removed. A file that is not exactly such an entry (edited, a
// link, a folder) stays.
std::error_code remove_own_handler_entry(const DesktopPlaces& places);
// The autostart entry.
std::error_code enable_autostart(const DesktopPlaces& places,
                                 const std::filesystem::path& executable);

}  // namespace plumtide::shell
