#include "config/service_address.hpp"

#include <algorithm>
#include <array>

#include "config/build_config.hpp"
#include "config/url.hpp"
#include "proto/text.hpp"

namespace plumtide::config {
namespace {

// Hosts that may use "http" and skip the domain check, compared with the serialised host.
constexpr std::array<std::string_view, 3> local_hosts = {"localhost", "127.0.0.1", "[::1]"};

constexpr std::string_view claim_path = "/links/claim";
constexpr std::string_view socket_path = "/ws/link";
constexpr std::string_view default_wss_port = "443";
constexpr std::string_view default_ws_port = "80";

std::string_view without_trailing(std::string_view text, char c) {
    while (text.ends_with(c)) {
        text.remove_suffix(1);
    }
    return text;
}

// The one reading of a service address that pairing and the connection share.
std::optional<Url> read_address(std::string_view server) {
    return parse_url(without_trailing(server, '/'));
}

std::optional<SocketAddress> socket_address_of(const Url& url) {
    SocketAddress address;
    if (url.scheme == "https" || url.scheme == "wss") {
        address.secure = true;
    } else if (url.scheme != "http" && url.scheme != "ws") {
        return std::nullopt;
    }
    if (!url.host) {
        return std::nullopt;
    }
    // A trailing "." names the same host. Server names and certificate names never carry it, so
    // it is left out of the name connected to, as the claim request (libcurl) does; the Host
    // header keeps it, as the claim request's does.
    std::string_view bare = without_trailing(*url.host, '.');
    if (bare.starts_with('[') && bare.ends_with(']')) {
        bare = bare.substr(1, bare.size() - 2);
    }
    if (bare.empty()) {
        return std::nullopt;
    }
    address.host = std::string(bare);
    address.host_header = *url.host;
    if (url.port) {
        address.port = std::to_string(*url.port);
        address.host_header += ':' + address.port;
    } else {
        address.port = address.secure ? default_wss_port : default_ws_port;
    }
    // Query and fragment play no part, as for the claim address.
    address.target = std::string(without_trailing(url.path, '/'));
    address.target += socket_path;
    return address;
}

}  // namespace

std::expected<ServiceAddress, std::string> pairing_address(std::string_view server) {
    const auto url = read_address(server);
    if (!url || !url->host) {
        return std::unexpected(std::string(invalid_address_message));
    }
    const std::string& host = *url->host;
    const bool local = std::find(local_hosts.begin(), local_hosts.end(), host) != local_hosts.end();
    if (!(url->scheme == "https" || (url->scheme == "http" && local))) {
        return std::unexpected(std::string(needs_https_message));
    }
    if (!url->username.empty() || !url->password.empty()) {
        return std::unexpected(std::string(invalid_address_message));
    }
    if (!local && !is_service_host(host)) {
        return std::unexpected(std::string(not_plumtide_message));
    }
    auto socket = socket_address_of(*url);
    if (!socket) {
        return std::unexpected(std::string(invalid_address_message));
    }
    return ServiceAddress{url->origin() + std::string(claim_path), std::move(*socket)};
}

std::expected<std::string, std::string> claim_url(std::string_view server) {
    auto address = pairing_address(server);
    if (!address) {
        return std::unexpected(std::move(address.error()));
    }
    return std::move(address->claim_url);
}

bool is_service_host(std::string_view host) {
    const std::string name = text::ascii_lower(without_trailing(host, '.'));
    for (const std::string_view domain : build::service_domains) {
        if (name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                               name[name.size() - domain.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

std::optional<SocketAddress> socket_address(std::string_view server) {
    const auto url = read_address(server);
    if (!url) {
        return std::nullopt;
    }
    return socket_address_of(*url);
}

}  // namespace plumtide::config
