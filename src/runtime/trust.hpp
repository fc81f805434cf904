// A fixed file of TLS trust anchors: Debian's ca-certificates bundle, the Mozilla root set.
// Only the claim request still names it; the service connection trusts OpenSSL's default
// verification paths instead, which follow the system and honour SSL_CERT_FILE.
#pragma once

#include <string_view>

namespace plumtide {

inline constexpr std::string_view system_ca_file = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace plumtide
