// What the updater shows, through the shell: the tray's install-update entry, the window's
// update screen, the page's update events and the restart. The shell implements it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/app.hpp"

namespace plumtide::update {

inline constexpr std::string_view event_update_started = "update-started";    // text: version
inline constexpr std::string_view event_update_progress = "update-progress";  // number: percent
inline constexpr std::string_view event_update_ready = "update-ready";        // text: version
inline constexpr std::string_view event_update_failed = "update-failed";      // text: version

// Progress payload when the server gave no total.
inline constexpr double progress_unknown = -1.0;

// Texts of the install-update entry. It starts as entry_initial, disabled.
inline constexpr std::string_view entry_initial = "Atualizar";
inline constexpr std::string_view entry_up_to_date = "Você já está atualizado";
inline constexpr std::string_view entry_check_failed = "Falha ao verificar atualizações";
inline std::string entry_update_found(std::string_view version) {
    return std::string(entry_initial) + " (" + std::string(version) + ")";
}
// An update this user cannot install over the program (a system-wide or read-only install).
inline std::string entry_cannot_install(std::string_view version) {
    return "Versão " + std::string(version) + " disponível: sem permissão para instalar";
}

// Every call may come from any runtime thread or from a transfer's thread; the shell applies
// them on its event-loop thread in the order they were made, and ignores its own failures.
class UpdateSink {
  public:
    virtual ~UpdateSink() = default;

    // Sets the entry's text, then its enabled state when one is given.
    virtual void set_install_entry(std::string_view text, std::optional<bool> enabled) = 0;
    // Emits `view` with the name, then shows and focuses the window.
    virtual void show_view(std::string_view view) = 0;
    virtual void emit(std::string_view event, EventPayload payload) = 0;
    // Starts `program` anew and ends this process. The new process must not find this one's
    // single-instance channel still open, or it would hand over to us and exit. When it cannot
    // be started, this process keeps running and calls `failed`.
    virtual void restart(const std::filesystem::path& program, std::function<void()> failed) = 0;
};

}  // namespace plumtide::update
