/*
 * Builds the header value for the service handshake and sorts close codes into giving up or
 * retrying.
 */
#include "agent/connection_policy.hpp"

#include <algorithm>

namespace plumtide::agent {

std::optional<std::string> authorization_value(std::string_view token) {
    std::string value = "Bearer ";
    value += token;
    // A control byte other than tab, or 0x7F, rejects the value, so a token ending in CR LF
    // returns nothing; bytes of 0x80 and above pass.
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
    // An empty optional equals neither code, so a close without a code means Retry.
    if (code == close_unauthorized || code == close_link_gone) {
        return ConnectionEnd::Rejected;
    }
    return ConnectionEnd::Retry;
}

}  // namespace plumtide::agent
