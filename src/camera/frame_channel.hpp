// The per-cycle channel from a camera transport to the frame forwarder: one picture at most.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <memory>

#include "proto/proto.hpp"

namespace plumtide::camera {

inline constexpr std::size_t frame_channel_capacity = 1;

using FrameChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, proto::Bytes)>;

}  // namespace plumtide::camera
