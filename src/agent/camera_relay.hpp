// One camera relay: brings one printer's pictures and states to the service until aborted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>

#include "agent/outgoing.hpp"
#include "agent/roster.hpp"
#include "discovery/discovery.hpp"
#include "runtime/timings.hpp"

namespace plumtide::agent {

using HostsMap = std::map<std::string, std::string>;  // printer serial -> address, from settings

struct RelayInputs {
    std::string printer_id;
    std::shared_ptr<Roster> roster;
    OutgoingSender outgoing;
    std::shared_ptr<discovery::DiscoveryTable> discovery;
    std::shared_ptr<const HostsMap> hosts;
    Timings timings;
};

// Runs for ever; abort it by cancelling the task. No final state is sent when aborted.
boost::asio::awaitable<void> run_camera_relay(RelayInputs inputs);

}  // namespace plumtide::agent
