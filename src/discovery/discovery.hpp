// Passive printer discovery: what printers announce on the local network.
#pragma once

#include <map>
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

}  // namespace plumtide::discovery
