// Host name lookups that never wait behind one another and can be abandoned at once.
// Asio's resolver runs every lookup of a context on one private thread and ignores
// cancellation, so one slow name would hold up every other connection and outlive its time
// limit. Here an IP literal is taken as it is, and a name is looked up on a thread of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <expected>
#include <string>
#include <vector>

namespace plumtide {

// The endpoints of host:port (a port number). Cancelling the wait returns at once with
// operation_aborted; the lookup thread then finishes alone and its answer is dropped.
boost::asio::awaitable<
    std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>>
look_up(std::string host, std::string port);

}  // namespace plumtide
