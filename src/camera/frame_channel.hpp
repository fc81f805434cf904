// The per-cycle channel from a camera transport to the frame forwarder: one picture at most.
#pragma once

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "proto/proto.hpp"

namespace plumtide::camera {

inline constexpr std::size_t frame_channel_capacity = 1;

using FrameChannelBase =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, proto::Bytes)>;

// The channel also carries the forwarder's next turn, so that a transport skips a picture the
// forwarder would drop before allocating it or handing it over. The forwarder still decides;
// this only spares the work for pictures that come before the turn.
class FrameChannel : public FrameChannelBase {
  public:
    using Clock = std::chrono::steady_clock;
    using FrameChannelBase::FrameChannelBase;

    // Set by the forwarder after each picture it sent.
    void skip_until(Clock::time_point turn) {
        next_turn_.store(turn.time_since_epoch().count(), std::memory_order_relaxed);
    }

    // False for a picture arriving now that the forwarder would drop.
    bool is_wanted(Clock::time_point arrival) const {
        return arrival.time_since_epoch().count() >= next_turn_.load(std::memory_order_relaxed);
    }

  private:
    std::atomic<Clock::rep> next_turn_{Clock::time_point::min().time_since_epoch().count()};
};

}  // namespace plumtide::camera
