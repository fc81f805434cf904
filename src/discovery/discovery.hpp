// Passive printer discovery: what printers announce on the local network.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plumtide::discovery {

// Printer serial -> address heard. The lock is held for one insertion or lookup only.
class DiscoveryTable {
  public:
    void insert(std::string serial, std::string address) {
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(std::move(serial), std::move(address));
    }

    std::optional<std::string> lookup(const std::string& serial) const {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(serial);
        if (it == entries_.end()) {
            return std::nullopt;
        }
        return it->second;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> entries_;
};

inline constexpr std::size_t announcement_buffer_size = 2048;

// A UDP socket bound to 0.0.0.0:port that shares the port with other such sockets, so a new
// connection's discovery can start while an old one is still winding down.
std::expected<boost::asio::ip::udp::socket, boost::system::error_code> open_discovery_socket(
    boost::asio::any_io_executor executor, std::uint16_t port);

// Fills the table from the announcements heard on the port. Ends silently when the socket
// cannot be opened, on a receive error, or when cancelled; entries already made stay.
boost::asio::awaitable<void> run_discovery(std::shared_ptr<DiscoveryTable> table,
                                           std::uint16_t port);

}  // namespace plumtide::discovery
