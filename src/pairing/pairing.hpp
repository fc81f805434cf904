// Pairing: the code the service shows, the name this computer goes by, and the claim
// exchange that turns the code into a stored link token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/app.hpp"
#include "runtime/timings.hpp"

namespace plumtide::pairing {

// Every sentence pairing can end with; the window shows them unchanged.
inline constexpr std::string_view no_server_message =
    "Este Link ainda não sabe com qual Plumtide falar. Use o botão do navegador.";
inline constexpr std::string_view code_length_message = "O código tem oito caracteres.";
inline constexpr std::string_view unreachable_message =
    "Não foi possível falar com o Plumtide. Confira a internet.";
inline constexpr std::string_view invalid_code_message =
    "Código inválido ou expirado. Gere outro no Plumtide.";
inline constexpr std::string_view too_many_attempts_message =
    "Tentativas demais. Espere um minuto e tente de novo.";
inline constexpr std::string_view refused_message =
    "O Plumtide recusou o pareamento. Tente de novo.";
inline constexpr std::string_view unexpected_answer_message = "Resposta inesperada do Plumtide.";
inline constexpr std::string_view save_failed_message = "Não foi possível salvar o pareamento.";

inline constexpr std::size_t code_length = 8;
inline constexpr std::size_t link_name_max_chars = 60;
inline constexpr std::string_view fallback_link_name = "Plumtide Link";

// Only the ASCII letters and digits of the input, in order, letters upper-cased.
std::string normalize_code(std::string_view code);

// The name the service lists this computer under, from the two environment values
// (nothing when a variable is unset).
std::string make_link_name(std::optional<std::string_view> computername,
                           std::optional<std::string_view> hostname);
// The same, read from COMPUTERNAME and HOSTNAME now; with neither set, the system's host name
// stands in for HOSTNAME.
std::string read_link_name();

// The claim request body: {"code":…,"name":…}, compact.
std::string claim_body(std::string_view code, std::string_view name);

struct Claimed {
    std::string link_id;
    std::string token;
};

// A successful answer's body; nothing when it is not a usable answer.
std::optional<Claimed> decode_claimed(std::string_view body);

// The sentence for an answer status outside 200-299.
std::string_view refusal_message(long status);

struct PairingOptions {
    Timings timings{};
};

// Success: the link name; failure: one of the sentences above (or an address refusal).
using PairingResult = std::expected<std::string, std::string>;

// Exchanges a code at the service and, on success, stores the address and token and restarts
// the service connection with them (which shows NotStarted), all under the App's pairing_mutex.
boost::asio::awaitable<PairingResult> run_pairing(App& app, std::string server, std::string code,
                                                  PairingOptions options = {});

// The window's `pair` command: pairing with the stored service address.
boost::asio::awaitable<PairingResult> pair(App& app, std::string code, PairingOptions options = {});

}  // namespace plumtide::pairing
