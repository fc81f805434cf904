// One camera relay: brings one printer's pictures and states to the service until aborted.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// One cycle of a relay: its final state. Throws only when aborted, or on a fault.
using RelayCycle = std::function<boost::asio::awaitable<proto::CameraState>(const RelayInputs&)>;

// The relay's loop around its cycles: each final state is reported, then the next cycle starts
// after relay_wait. A cycle that ends by an exception other than the abort is logged to
// standard error and counts as `error`.
boost::asio::awaitable<void> run_relay_cycles(RelayInputs inputs, RelayCycle cycle);

// The printer's address: the hosts copy first, then the discovery table; used unchanged.
std::optional<std::string> resolve_printer_address(const discovery::DiscoveryTable* discovery,
                                                   const HostsMap* hosts,
                                                   const std::string& serial);

// Which pictures go out: one per `gap` on average, never two closer than `gap - early`. A
// picture goes when it arrives at or after its turn; the next turn is a gap later, counted from
// the turn or from `early` before the arrival, whichever is later. A source that sends at the
// limit with some jitter, or two pictures in one read, keeps its rate: a picture a little early
// still counts, where "a gap since the last one" would drop it and wait almost two gaps.
class FramePacer {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    FramePacer(Duration gap, Duration early) : gap_(gap), early_(early) {}

    // True when the picture arriving now should go; the others are dropped, not delayed.
    bool admit(TimePoint arrival) {
        if (arrival < due_) {
            return false;
        }
        due_ = std::max(due_, arrival - early_) + gap_;
        return true;
    }

    // The earliest arrival that admit() would take.
    TimePoint next_turn() const { return due_; }

  private:
    Duration gap_;
    Duration early_;
    TimePoint due_ = TimePoint::min();  // the first picture always goes
};

// Passes one cycle's pictures on as frames: `live` before the first, then the pictures the
// pacer admits. Ends when the channel is closed or delivers an error code; the channel is
// closed whenever this ends, so the transport never waits on it for nobody.
boost::asio::awaitable<void> forward_frames(std::string printer_id,
                                            std::shared_ptr<camera::FrameChannel> frames,
                                            OutgoingSender outgoing, FramePacer pacer);

}  // namespace plumtide::agent
