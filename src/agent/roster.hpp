// The printers this Link serves, per connection, shared by the connection and its relays.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "agent/async_mutex.hpp"
#include "proto/proto.hpp"

namespace plumtide::agent {

struct Roster {
    explicit Roster(boost::asio::any_io_executor executor) : mutex(std::move(executor)) {}

    // A copy of one printer, taken under the lock.
    boost::asio::awaitable<std::optional<proto::Printer>> find(std::string printer_id) {
        auto guard = co_await mutex.lock();
        const auto it = printers.find(printer_id);
        if (it == printers.end()) {
            co_return std::nullopt;
        }
        co_return it->second;
    }

    AsyncMutex mutex;
    std::map<std::string, proto::Printer> printers;  // printer id -> printer; under mutex
};

}  // namespace plumtide::agent
