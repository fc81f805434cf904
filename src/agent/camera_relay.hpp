// One camera relay: brings one printer's pictures and states to the service until aborted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>

#include "agent/outgoing.hpp"
#include "agent/roster.hpp"
#include "camera/frame_channel.hpp"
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

// The printer's address: the hosts copy first, then the discovery table; used unchanged.
std::optional<std::string> resolve_printer_address(const discovery::DiscoveryTable* discovery,
                                                   const HostsMap* hosts,
                                                   const std::string& serial);

// Passes one cycle's pictures on as frames: `live` before the first, then at most one picture
// per gap (the others are dropped, not delayed). Ends when the channel is closed or delivers an
// error code.
boost::asio::awaitable<void> forward_frames(std::string printer_id,
                                            std::shared_ptr<camera::FrameChannel> frames,
                                            OutgoingSender outgoing, Duration gap);

}  // namespace plumtide::agent
