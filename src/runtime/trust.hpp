// Where the service's TLS trust anchors come from: Debian's ca-certificates bundle, the
// Mozilla root set. Pairing and the service connection both verify against it unless a
// caller names another file (tests trust their own authority that way).
#pragma once

#include <string_view>

namespace plumtide {

inline constexpr std::string_view system_ca_file = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace plumtide
