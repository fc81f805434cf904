// The core operations the shell starts: the two ways of pairing, and the settings of the service
// connection and of self-update. Held as values so the shell's tests can stand in pairings they
// can watch and aim the rest at loopback peers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "agent/connection.hpp"
#include "main/update/updater.hpp"
#include "runtime/app.hpp"

namespace plumtide::shell {

// The link name, or the failure message for the page.
using PairOutcome = std::expected<std::string, std::string>;

struct CoreHooks {
    agent::ConnectionOptions connection;
    update::UpdateSettings update;
    Duration update_period = Timings{}.update_period;
    // The window helper: the program (this executable when empty) and how long it outlives the
    // window being put away.
    std::filesystem::path window_program;
    Duration window_linger = Timings{}.window_linger;
    // The window command: pairs with the stored service address.
    std::function<boost::asio::awaitable<PairOutcome>(App&, std::string code)> pair_stored;
    // A pairing URL: pairs with the address it carries.
    std::function<boost::asio::awaitable<PairOutcome>(App&, std::string server, std::string code)>
        pair_with_server;
};

// The real operations of the pairing and agent modules.
CoreHooks core_hooks();

}  // namespace plumtide::shell
