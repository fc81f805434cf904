// The discovery socket and task.
#include "discovery/discovery.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>

#include "proto/proto.hpp"

namespace plumtide::discovery {

namespace asio = boost::asio;
using asio::ip::udp;

// Each step stops at its first error and returns it. The reuse options must be set before bind,
// because bind is the step that would refuse a port already held by another discovery socket.
std::expected<udp::socket, boost::system::error_code> open_discovery_socket(
    asio::any_io_executor executor, std::uint16_t port) {
    udp::socket socket(std::move(executor));
    boost::system::error_code ec;
    // On failure the socket is closed by its destructor.
    if (socket.open(udp::v4(), ec); ec) {
        return std::unexpected(ec);
    }
    if (socket.set_option(udp::socket::reuse_address(true), ec); ec) {
        return std::unexpected(ec);
    }
#ifdef SO_REUSEPORT
    // Linux lets two sockets bind one port only when both ask for it with this option.
    using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    if (socket.set_option(reuse_port(true), ec); ec) {
        return std::unexpected(ec);
    }
#endif
    if (socket.non_blocking(true, ec); ec) {
        return std::unexpected(ec);
    }
    if (socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec); ec) {
        return std::unexpected(ec);
    }
    return socket;
}

std::optional<std::string> announced_address(const proto::Announcement& announcement,
                                             const asio::ip::address& sender) {
    if (announcement.serial.size() > max_serial_length) {
        return std::nullopt;
    }
    // Host names are refused too: a name can lead anywhere.
    boost::system::error_code ec;
    const auto named = asio::ip::make_address(announcement.address, ec);
    if (ec || named != sender) {
        return std::nullopt;
    }
    // The sender's own text form is stored, so an entry for one address is always spelled the same
    // way, whatever the announcement wrote.
    return sender.to_string();
}

asio::awaitable<void> run_discovery(std::shared_ptr<DiscoveryTable> table, std::uint16_t port) {
    auto socket = open_discovery_socket(co_await asio::this_coro::executor, port);
    if (!socket) {
        co_return;
    }
    std::array<std::uint8_t, announcement_buffer_size> buffer{};
    udp::endpoint sender;
    for (;;) {
        // The buffer and `sender` are reused for every datagram. Any receive error ends the task,
        // including the one that cancellation brings.
        const auto [ec, size] = co_await socket->async_receive_from(
            asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        auto announcement =
            proto::parse_announcement(std::span(buffer.data(), size), sender.address().to_string());
        // A datagram that does not parse is dropped, and the loop keeps listening.
        if (!announcement) {
            continue;
        }
        // The table is changed only when the address checks pass. A serial heard again moves to
        // the front with its new address.
        if (auto address = announced_address(*announcement, sender.address())) {
            table->insert(std::move(announcement->serial), std::move(*address));
        }
    }
}

}  // namespace plumtide::discovery
