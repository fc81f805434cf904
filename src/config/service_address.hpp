// Which service addresses pairing accepts, and the two addresses derived from one.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace plumtide::config {

inline constexpr std::string_view invalid_address_message = "endereço inválido";
inline constexpr std::string_view needs_https_message = "o servidor precisa ser https";
inline constexpr std::string_view not_plumtide_message = "este endereço não é um servidor do Plumtide";

// The claim address of a service address, or the refusal message to show the user.
std::expected<std::string, std::string> claim_url(std::string_view server);

// A service domain or a sub-domain of one.
bool is_service_host(std::string_view host);

// The WebSocket address of a stored service address; never fails.
std::string socket_url(std::string_view server);

}  // namespace plumtide::config
