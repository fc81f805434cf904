// The decisions of the service connection, kept apart from its sockets: where to connect,
// which header to send, what a close means, and how long to wait before the next attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/service_address.hpp"
#include "runtime/timings.hpp"

namespace plumtide::agent {

// How one connection ended.
enum class ConnectionEnd {
    Retry,     // not opened, or ended: wait and connect again
    Rejected,  // the service refuses the token, or no attempt is possible: forget the pairing
};

// The close codes with which the service says it no longer accepts this Link.
inline constexpr std::uint16_t close_unauthorized = 4401;
inline constexpr std::uint16_t close_link_gone = 4410;

// Where the connection goes: read from the stored service address exactly as pairing read it.
using SocketAddress = config::SocketAddress;

// "Bearer <token>", or nothing when the token would make an invalid header value.
std::optional<std::string> authorization_value(std::string_view token);

// The end a close frame means; no code at all is a plain close.
ConnectionEnd end_for_close(std::optional<std::uint16_t> code);

// The wait before each reconnection: first, then doubled up to the ceiling, never reset.
class Backoff {
  public:
    explicit Backoff(const Timings& timings)
        : next_(timings.backoff_first), ceiling_(timings.backoff_ceiling) {}

    // The wait to do now; the following one is twice as long, at most the ceiling.
    Duration next_wait() {
        const Duration wait = next_;
        next_ = next_ * 2 > ceiling_ ? ceiling_ : next_ * 2;
        return wait;
    }

  private:
    Duration next_;
    Duration ceiling_;
};

}  // namespace plumtide::agent
