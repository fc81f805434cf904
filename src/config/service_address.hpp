// Which service addresses pairing accepts, and the two places one address leads to: the claim
// endpoint and the WebSocket endpoint. Both come from one reading of the address by the URL
// parser, so pairing and the connection can never take the same text for different hosts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace plumtide::config {

inline constexpr std::string_view invalid_address_message = "endereço inválido";
inline constexpr std::string_view needs_https_message = "o servidor precisa ser https";
inline constexpr std::string_view not_plumtide_message =
    "este endereço não é um servidor do Plumtide";

// Where the service connection goes.
struct SocketAddress {
    bool secure = false;      // wss
    std::string host;         // ASCII; for resolving, the server name and the certificate check:
                              // no IPv6 brackets, no trailing "."
    std::string port;         // explicit, or the scheme's default
    std::string host_header;  // the serialised host and ":port" when not the default
    std::string target;       // the address's path without its trailing "/", then "/ws/link"
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// A service address accepted for pairing, with both of its endpoints.
struct ServiceAddress {
    std::string claim_url;  // the address's origin followed by "/links/claim"
    SocketAddress socket;
    friend bool operator==(const ServiceAddress&, const ServiceAddress&) = default;
};

// Pairing's judgement of an address, or the refusal message to show the user.
std::expected<ServiceAddress, std::string> pairing_address(std::string_view server);

// The claim address of a service address, or the refusal message to show the user.
std::expected<std::string, std::string> claim_url(std::string_view server);

// A service domain or a sub-domain of one.
bool is_service_host(std::string_view host);

// The connection's reading of a stored address: the same reading as pairing's, not judged again
// (a hand-edited address is used as it stands). Nothing when the text is not an http, https, ws
// or wss URL with a host.
std::optional<SocketAddress> socket_address(std::string_view server);

}  // namespace plumtide::config
