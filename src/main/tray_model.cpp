/*
 * Maps each link status to the tray's tooltip, status line, dot colour and disconnect visibility,
 * and builds the starting menu and the disconnect entry's insert-or-remove decision.
 */
#include "main/tray_model.hpp"

#include "config/app_identity.hpp"

namespace plumtide::shell {

Appearance appearance_of(LinkStatus status) {
    switch (status) {
        case LinkStatus::Unpaired:
            return {"Plumtide Link: não pareado", "● Não pareado", Dot::Yellow, false};
        case LinkStatus::NotStarted:
            return {"Plumtide Link: pareado, serviço não iniciado",
                    "● Pareado · serviço não iniciado", Dot::Yellow, true};
        case LinkStatus::Connected:
            return {"Plumtide Link: conectado", "● Conectado", Dot::Green, true};
    }
    // Reached only for a value outside the three cases; falls back to the waiting look.
    return waiting_appearance;
}

std::string version_text() {
    return "Versão " + std::string(app_version);
}

std::array<MenuEntry, 8> initial_menu(Updates updates) {
    // Under the package manager the check entry is disabled and the install entry shows the
    // package text.
    const bool by_link = updates == Updates::ByTheLink;
    return {{
        {id_connection_state, std::string(waiting_appearance.status_text), false},
        {id_version, version_text(), false},
        {{}, {}, false},
        {id_enter_code, "Inserir código de pareamento", true},
        {id_check_updates, "Verificar atualizações", by_link},
        {id_install_update, by_link ? "Atualizar" : std::string(package_updates_text), false},
        {{}, {}, false},
        {id_close, "Fechar", true},
    }};
}

MenuEntry disconnect_entry() {
    return {id_disconnect, "Desconectar", true};
}

DisconnectChange disconnect_change(bool shown_now, LinkStatus next) {
    // Shown for every status but Unpaired: not shown and next Connected gives Insert; already
    // shown gives None.
    const bool want = next != LinkStatus::Unpaired;
    if (want == shown_now) {
        return DisconnectChange::None;
    }
    return want ? DisconnectChange::Insert : DisconnectChange::Remove;
}

}  // namespace plumtide::shell
