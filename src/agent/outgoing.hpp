// Items on their way to the service socket, and the bounded queue that carries them.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "proto/proto.hpp"

namespace plumtide::agent {

struct Outgoing {
    struct Camera {
        std::string printer_id;
        proto::CameraState state;
    };
    struct Frame {
        proto::Bytes bytes;  // made by proto::encode_frame
    };
    std::variant<Camera, Frame> item;
};

inline constexpr std::size_t outgoing_queue_capacity = 32;

// Many producers (relays, forwarders), one consumer (the connection); senders wait when full.
using OutgoingQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outgoing)>;
using OutgoingSender = std::shared_ptr<OutgoingQueue>;

}  // namespace plumtide::agent
