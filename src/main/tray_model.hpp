// What the tray shows and what its menu holds, free of any toolkit so it can be checked alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/app.hpp"

namespace plumtide::shell {

inline constexpr std::string_view tray_icon_id = "plumtide-link";

// Colour of the status dot on the shared tray picture.
enum class Dot { Yellow, Green, Red };

struct Appearance {
    std::string_view tooltip;
    std::string_view status_text;
    Dot dot;
    bool disconnect_shown;
};

// The appearance given at construction; no status change brings it back.
inline constexpr Appearance waiting_appearance{"Plumtide Link: aguardando conexão",
                                               "● Aguardando conexão", Dot::Yellow, false};
// Kept for a failed connection; no caller selects it today.
inline constexpr Appearance error_appearance{"Plumtide Link: erro de conexão", "● Erro de conexão",
                                             Dot::Red, true};

Appearance appearance_of(LinkStatus status);

// Menu entry ids.
inline constexpr std::string_view id_connection_state = "connection-state";
inline constexpr std::string_view id_version = "version";
inline constexpr std::string_view id_enter_code = "enter-code";
inline constexpr std::string_view id_check_updates = "check-updates";
inline constexpr std::string_view id_install_update = "install-update";
inline constexpr std::string_view id_disconnect = "disconnect";
inline constexpr std::string_view id_close = "close";

struct MenuEntry {
    std::string_view id;  // empty for a separator
    std::string text;
    bool enabled = false;
    bool separator() const { return id.empty(); }
};

// Who replaces the program with a newer version.
enum class Updates { ByTheLink, ByThePackageManager };
// The install-update entry of a Link installed by a package, shown disabled from the start.
inline constexpr std::string_view package_updates_text = "Atualizações pelo gerenciador de pacotes";

// The eight entries the menu starts with, in order (the disconnect entry is not among them). With
// the package manager in charge, neither update entry can be chosen.
std::array<MenuEntry, 8> initial_menu(Updates updates = Updates::ByTheLink);
// The disconnect entry, created with the others but put into the menu only while paired.
MenuEntry disconnect_entry();
// Where the disconnect entry goes: right after the second separator.
inline constexpr std::size_t disconnect_index = 7;

// "Versão " and the version fixed at build time.
std::string version_text();

// What a status change does to the disconnect entry, given whether it is shown now.
enum class DisconnectChange { None, Insert, Remove };
DisconnectChange disconnect_change(bool shown_now, LinkStatus next);

}  // namespace plumtide::shell
