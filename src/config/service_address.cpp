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

std::string_view without_trailing(std::string_view text, char c) {
    while (text.ends_with(c)) {
        text.remove_suffix(1);
    }
    return text;
}

// The socket address is derived from the address text, not from the parsed URL. Make sure it
// names the very host, port and security that were checked: otherwise "HTTPS://plumtide.app"
// or "https:/plumtide.app" would pass here and the link token later go to the host "https".
// A backslash in the authority is refused as well: the URL Standard reads it as the start of
// the path, an RFC 3986 reader as part of the authority, so "https://plumtide.app\@evil.example"
// names plumtide.app to one and evil.example to the other.
bool socket_url_matches(std::string_view server, const Url& checked) {
    const std::string socket_text = socket_url(server);
    const auto socket = parse_url(socket_text);
    if (!socket) {
        return false;
    }
    const std::string_view expected_scheme = checked.scheme == "https" ? "wss" : "ws";
    const std::size_t authority_start = socket_text.find("://");
    const std::string_view rest =
        std::string_view(socket_text)
            .substr(authority_start == std::string::npos ? 0 : authority_start + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return socket->scheme == expected_scheme && socket->host == checked.host &&
           socket->port == checked.port && socket->username.empty() && socket->password.empty() &&
           authority.find('\\') == std::string_view::npos;
}

}  // namespace

std::expected<std::string, std::string> claim_url(std::string_view server) {
    const auto url = parse_url(without_trailing(server, '/'));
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
    if (!socket_url_matches(server, *url)) {
        return std::unexpected(std::string(invalid_address_message));
    }
    return url->origin() + std::string(claim_path);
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

std::string socket_url(std::string_view server) {
    const std::string_view address = without_trailing(text::trim_white_space(server), '/');
    std::string out;
    if (address.starts_with("https://")) {
        out = "wss://";
        out += address.substr(std::string_view("https://").size());
    } else if (address.starts_with("http://")) {
        out = "ws://";
        out += address.substr(std::string_view("http://").size());
    } else if (address.starts_with("ws://") || address.starts_with("wss://")) {
        out = address;
    } else {
        out = "wss://";
        out += address;
    }
    out += socket_path;
    return out;
}

}  // namespace plumtide::config
