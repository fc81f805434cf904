// Passive printer discovery: what printers announce on the local network.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "proto/proto.hpp"

namespace plumtide::discovery {

// Anyone on the network can send announcements, so what one may add is bounded.
inline constexpr std::size_t max_serial_length = 64;
inline constexpr std::size_t discovery_table_capacity = 1024;

// Printer serial -> address heard, at most `capacity` printers: a new one pushes out the printer
// heard from longest ago. The lock is held for one insertion or lookup only.
class DiscoveryTable {
  public:
    explicit DiscoveryTable(std::size_t capacity = discovery_table_capacity)
        : capacity_(std::max<std::size_t>(capacity, 1)) {}

    void insert(std::string serial, std::string address) {
        std::lock_guard lock(mutex_);
        if (const auto it = index_.find(serial); it != index_.end()) {
            it->second->address = std::move(address);
            heard_.splice(heard_.begin(), heard_, it->second);
            return;
        }
        heard_.push_front(Entry{serial, std::move(address)});
        index_.emplace(std::move(serial), heard_.begin());
        if (heard_.size() > capacity_) {
            index_.erase(heard_.back().serial);
            heard_.pop_back();
        }
    }

    // Looking does not count as hearing: only announcements keep a printer in the table.
    std::optional<std::string> lookup(const std::string& serial) const {
        std::lock_guard lock(mutex_);
        const auto it = index_.find(serial);
        if (it == index_.end()) {
            return std::nullopt;
        }
        return it->second->address;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return heard_.size();
    }

  private:
    struct Entry {
        std::string serial;
        std::string address;
    };

    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::list<Entry> heard_;  // most recently heard first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

inline constexpr std::size_t announcement_buffer_size = 2048;

// A UDP socket bound to 0.0.0.0:port that shares the port with other such sockets, so a new
// connection's discovery can start while an old one is still winding down.
std::expected<boost::asio::ip::udp::socket, boost::system::error_code> open_discovery_socket(
    boost::asio::any_io_executor executor, std::uint16_t port);

// The address to record for an announcement that came from `sender`: only the sender's own
// address, so a datagram cannot point the Link (and the access code it sends) at another host.
// Nothing when the Location names anything else, or the serial is too long.
std::optional<std::string> announced_address(const proto::Announcement& announcement,
                                             const boost::asio::ip::address& sender);

// Fills the table from the announcements heard on the port. Ends silently when the socket
// cannot be opened, on a receive error, or when cancelled; entries already made stay.
boost::asio::awaitable<void> run_discovery(std::shared_ptr<DiscoveryTable> table,
                                           std::uint16_t port);

}  // namespace plumtide::discovery
