// Camera transports: the reachability probe, the RTSPS stream read through FFmpeg and the
// printer's TLS picture stream. Each ends with the cycle's final state and releases what it
// opened (child process, connection) when it returns or is cancelled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera/frame_channel.hpp"
#include "proto/proto.hpp"
#include "runtime/timings.hpp"

namespace plumtide::camera {

// The sending end of a cycle's frame channel. Pictures are sent with an empty error code;
// a send fails once the channel is closed.
using FrameSender = std::shared_ptr<FrameChannel>;

inline constexpr std::size_t rtsps_read_size = 65'536;
inline constexpr std::size_t rtsps_pending_limit = 4'194'176;
inline constexpr std::string_view printer_server_name = "printer.local";

// TCP connect to address:port within the limit; the connection is closed again at once.
boost::asio::awaitable<bool> is_reachable(std::string address, std::uint16_t port, Duration limit);

// Picks the transport by model and probes, then runs it.
boost::asio::awaitable<proto::CameraState> stream_camera(std::string address,
                                                         std::string access_code,
                                                         std::optional<std::string> model,
                                                         FrameSender frames, Timings timings);

boost::asio::awaitable<proto::CameraState> stream_rtsps(std::string address,
                                                        std::string access_code, FrameSender frames,
                                                        Timings timings);

boost::asio::awaitable<proto::CameraState> stream_tls_jpeg(std::string address,
                                                           std::string access_code,
                                                           FrameSender frames, Timings timings);

// True for a DNS-style host name, an IPv4 address or an IPv6 address (no zone), nothing else:
// only these may be put into the address handed to FFmpeg.
bool is_plain_host(std::string_view address);

// rtsps://bblp:<code>@<host>:<port>/streaming/live/1 with the code percent-encoded and an IPv6
// address bracketed; nothing when the address is not a plain host.
std::optional<std::string> rtsps_url(std::string_view address, std::string_view access_code,
                                     std::uint16_t port);

// FFmpeg's arguments (without the program name), in order.
std::vector<std::string> ffmpeg_arguments(std::string url);

}  // namespace plumtide::camera
