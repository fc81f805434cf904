// Host parsing for the URL parser: domains (with IDNA), IPv4, IPv6 and opaque hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plumtide::config::url_detail {

// Bytes of %XX sequences decoded; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view input);

// The serialised host of a URL's host text, or nullopt where it is not a valid host.
// opaque: the URL's scheme is not special, so a domain is kept as written (percent-encoded).
std::optional<std::string> parse_host(std::string_view input, bool opaque);

// Appends "%XX" (upper-case hex) for one byte.
void append_percent_encoded(std::string& out, std::uint8_t byte);

// UTS 46 ToASCII as the URL Standard asks for it (non-transitional, no hyphen, STD3 or DNS
// length rules); nullopt on failure or an empty result.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace plumtide::config::url_detail
