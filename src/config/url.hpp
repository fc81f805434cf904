// WHATWG URL parsing of absolute URLs (no base URL), as browsers and Node's URL do it.
// Addresses handed over by the service's page are judged by the same rules as the page saw them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plumtide::config {

struct Url {
    std::string scheme;  // lower case, without the ':'
    std::string username;
    std::string password;
    std::optional<std::string> host;    // serialised (IPv6 in brackets); absent for "mailto:x"
    std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
    std::string path;                   // serialised: "/a/b", or the opaque path of "mailto:x"
    bool opaque_path = false;
    std::optional<std::string> query;     // without the '?'; empty differs from absent
    std::optional<std::string> fragment;  // without the '#'

    bool is_special() const;
    std::string href() const;
    // "scheme://host[:port]" for http, https, ws, wss and ftp (and blob: of those); else "null".
    std::string origin() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// Parses input as an absolute URL; nullopt where the URL Standard's parser returns failure.
// Invalid UTF-8 in input is read as U+FFFD, as a browser decoding the same bytes would.
std::optional<Url> parse_url(std::string_view input);

// application/x-www-form-urlencoded pairs in order: '+' is a space, %XX decoded, invalid UTF-8
// replaced by U+FFFD, empty sequences between '&' skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

}  // namespace plumtide::config
