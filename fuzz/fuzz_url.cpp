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

void check_service_address(std::string_view input) {
    const std::string socket = config::socket_url(input);
    fuzz::check(socket.ends_with("/ws/link"), "socket address without its path");
    const auto claim = config::claim_url(input);
    if (!claim) {
        const std::string& message = claim.error();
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
    const auto socket_parsed = config::parse_url(socket);
    fuzz::check(socket_parsed.has_value(), "socket address of an accepted address does not parse");
    fuzz::check(socket_parsed->host == parsed->host && socket_parsed->port == parsed->port,
                "socket address names another host than the claim address");
    fuzz::check(socket_parsed->scheme == (parsed->scheme == "https" ? "wss" : "ws"),
                "socket address changes the security of the claim address");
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
