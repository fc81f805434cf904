// Registration with the desktop, freedesktop style: the `plumtide` URL handler entry, the
// default-handler choice in mimeapps.list, and the start-at-log-on entry. Written at every start
// so they always name the executable that runs now. (On Windows this is the per-user URL-protocol
// registry key and the Run key; not built here.)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace plumtide::shell {

inline constexpr std::string_view desktop_file_name = "plumtide-link.desktop";
inline constexpr std::string_view scheme_mime_type = "x-scheme-handler/plumtide";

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
    std::filesystem::path config;        // $XDG_CONFIG_HOME (mimeapps.list, autostart/)
};

// From $XDG_DATA_HOME, $XDG_CONFIG_HOME and $HOME; nothing when no home is known.
std::optional<DesktopPlaces> desktop_places();

// The handler entry and the default-handler choice.
std::error_code register_url_scheme(const DesktopPlaces& places,
                                    const std::filesystem::path& executable);
// The autostart entry.
std::error_code enable_autostart(const DesktopPlaces& places,
                                 const std::filesystem::path& executable);

}  // namespace plumtide::shell
