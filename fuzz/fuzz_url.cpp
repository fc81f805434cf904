// URLs and service addresses as a pairing URL or a hand-edited settings file may carry them.
#include <string>

#include "config/service_address.hpp"
#include "config/url.hpp"
#include "fuzz_check.hpp"
#include "proto/text.hpp"

namespace {

using namespace plumtide;

bool is_local(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Printable ASCII only: every other byte is percent-encoded or converted by IDNA, so an href
// can go into a header or a command line without smuggling a line break.
bool printable_ascii(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

void check_url(std::string_view input) {
    const auto url = config::parse_url(input);
    if (!url) {
        return;
    }
    const std::string href = url->href();
    fuzz::check(printable_ascii(href), "href holds a control or non-ASCII byte");
    // The URL Standard's idempotence: a serialised URL parses back to the same URL.
    const auto again = config::parse_url(href);
    fuzz::check(again.has_value(), "href does not parse");
    fuzz::check(*again == *url, "href parses to another URL");
    fuzz::check(again->href() == href, "href is not stable");
    if (url->is_special() && url->scheme != "file") {
        fuzz::check(url->host.has_value() && !url->host->empty(), "special URL without a host");
    }
    const std::string origin = url->origin();
    if (origin != "null") {
        const auto parsed = config::parse_url(origin);
        fuzz::check(parsed.has_value(), "origin does not parse");
        fuzz::check(parsed->origin() == origin, "origin is not its own origin");
    }
}

// What the connection is handed goes into a request line, a Host header and a name lookup.
void check_socket_address(const config::SocketAddress& socket) {
    fuzz::check(!socket.host.empty() && printable_ascii(socket.host), "socket host unusable");
    fuzz::check(printable_ascii(socket.host_header) &&
                    socket.host_header.find_first_of(" /?#@") == std::string::npos,
                "Host header holds more than a host and port");
    fuzz::check(!socket.port.empty() && socket.port.size() <= 5 &&
                    socket.port.find_first_not_of("0123456789") == std::string::npos &&
                    std::stoul(socket.port) <= 65535,
                "socket port is not a port");
    fuzz::check(printable_ascii(socket.target) && socket.target.starts_with('/') &&
                    socket.target.ends_with("/ws/link") &&
                    socket.target.find_first_of(" ?#") == std::string::npos,
                "socket target is not a path ending in /ws/link");
}

void check_service_address(std::string_view input) {
    const auto socket = config::socket_address(input);
    if (socket) {
        check_socket_address(*socket);
    }
    const auto address = config::pairing_address(input);
    const auto claim = config::claim_url(input);
    fuzz::check(address.has_value() == claim.has_value(), "claim address and pairing disagree");
    if (!claim) {
        const std::string& message = claim.error();
        fuzz::check(message == address.error(), "claim address and pairing refuse differently");
        fuzz::check(message == config::invalid_address_message ||
                        message == config::needs_https_message ||
                        message == config::not_plumtide_message,
                    "refusal with an unknown message");
        return;
    }
    // An accepted address leads only to a service host or this machine, by both addresses.
    const auto parsed = config::parse_url(*claim);
    fuzz::check(parsed.has_value() && parsed->host.has_value(), "claim address does not parse");
    fuzz::check(parsed->href() == *claim, "claim address is not in its serialised form");
    fuzz::check(parsed->path == "/links/claim" && !parsed->query && !parsed->fragment,
                "claim address has another path");
    fuzz::check(parsed->username.empty() && parsed->password.empty(),
                "claim address carries credentials");
    const bool local = is_local(*parsed->host);
    fuzz::check(local || config::is_service_host(*parsed->host), "claim goes to a foreign host");
    fuzz::check(parsed->scheme == "https" || (parsed->scheme == "http" && local),
                "claim without TLS to a remote host");
    // The connection reads the stored text as pairing did: same host, port and security.
    fuzz::check(socket.has_value() && *socket == address->socket,
                "the connection reads an accepted address differently");
    fuzz::check(address->claim_url == *claim, "two claim addresses for one address");
    std::string authority = *parsed->host;
    if (parsed->port) {
        authority += ":" + std::to_string(*parsed->port);
    }
    fuzz::check(socket->host_header == authority, "socket names another host than the claim");
    fuzz::check(socket->secure == (parsed->scheme == "https"),
                "socket changes the security of the claim address");
}

void check_form(std::string_view input) {
    for (const auto& [name, value] : config::parse_form_urlencoded(input)) {
        fuzz::check(text::is_valid_utf8(name) && text::is_valid_utf8(value),
                    "form pair is not valid UTF-8");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    check_url(input);
    check_service_address(input);
    check_form(input);
    return 0;
}
