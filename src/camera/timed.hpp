// Time limits for camera I/O: an operation raced against a timer. Internal to the camera module.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <string>

#include "runtime/timings.hpp"

namespace plumtide::camera::detail {

// Waits for a deferred operation or the timer's expiry, whichever comes first, and cancels the
// other. Yields {order, operation results..., timer error}; order[0] == 1 means the time ran out.
// The timer's expiry is set by the caller, so one limit can span several operations.
template <typename Operation>
auto race(boost::asio::steady_timer& timer, Operation&& operation) {
    namespace asio = boost::asio;
    return asio::experimental::make_parallel_group(std::forward<Operation>(operation),
                                                   timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

inline bool timed_out(const auto& order) {
    return order[0] == 1;
}

// Looks the address up (at once for an IP literal, else on a thread of its own) and connects to
// its endpoints in turn, all within the limit.
// Time up gives boost::asio::error::timed_out.
boost::asio::awaitable<boost::system::error_code> connect_tcp(boost::asio::ip::tcp::socket& socket,
                                                              std::string address,
                                                              std::uint16_t port, Duration limit);

}  // namespace plumtide::camera::detail
