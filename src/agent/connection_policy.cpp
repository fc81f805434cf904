#include "agent/connection_policy.hpp"

#include <algorithm>

namespace plumtide::agent {
namespace {

constexpr std::string_view default_wss_port = "443";
constexpr std::string_view default_ws_port = "80";

// Printable ASCII only: anything else cannot stand in a URI as written.
bool is_uri_text(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7F; });
}

bool is_port(std::string_view port) {
    if (port.size() > 5 ||
        !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    return port.empty() || std::stoul(std::string(port)) <= 65535;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view url) {
    if (!is_uri_text(url)) {
        return std::nullopt;
    }
    SocketAddress address;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        address.secure = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return std::nullopt;
    }
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    const auto authority_end = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path_query = rest.substr(authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }

    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) {
                return std::nullopt;
            }
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
        }
    }
    if (host.empty() || host.find_first_of("[]@") != std::string_view::npos || !is_port(port)) {
        return std::nullopt;
    }
    address.host = std::string(host);
    address.port = port.empty() ? std::string(address.secure ? default_wss_port : default_ws_port)
                                : std::string(port);
    address.host_header = std::string(authority);
    address.target =
        path_query.starts_with('/') ? std::string(path_query) : "/" + std::string(path_query);
    return address;
}

std::optional<std::string> authorization_value(std::string_view token) {
    std::string value = "Bearer ";
    value += token;
    const bool valid = std::ranges::none_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
    if (!valid) {
        return std::nullopt;
    }
    return value;
}

ConnectionEnd end_for_close(std::optional<std::uint16_t> code) {
    if (code == close_unauthorized || code == close_link_gone) {
        return ConnectionEnd::Rejected;
    }
    return ConnectionEnd::Retry;
}

}  // namespace plumtide::agent
