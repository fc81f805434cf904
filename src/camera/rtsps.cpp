// The RTSPS transport: FFmpeg turns the printer's video into JPEG pictures on a pipe.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/process/v2/environment.hpp>
#include <span>

#include "camera/camera.hpp"
#include "camera/child_process.hpp"
#include "camera/timed.hpp"

namespace plumtide::camera {

namespace asio = boost::asio;
namespace process = boost::process::v2;
using proto::CameraState;

asio::awaitable<CameraState> stream_rtsps(std::string address, std::string access_code,
                                          FrameSender frames, Timings timings) {
    auto url = rtsps_url(address, access_code, timings.rtsps_port);
    if (!url) {
        co_return CameraState::not_found;
    }
    const auto executor = co_await asio::this_coro::executor;
    const auto program = process::environment::find_executable("ffmpeg");
    if (program.empty()) {
        co_return CameraState::unsupported;
    }
    auto spawned =
        detail::spawn_with_output_pipe(program.string(), ffmpeg_arguments(std::move(*url)));
    if (!spawned) {
        co_return CameraState::unsupported;
    }
    // Declared before the process so that the process (killed and reaped by its destructor)
    // goes first whenever this returns or is cancelled.
    asio::readable_pipe output(executor);
    boost::system::error_code ec;
    output.assign(spawned->output, ec);
    if (ec) {
        ::close(spawned->output);
        co_return CameraState::error;
    }
    const detail::ChildProcess ffmpeg = std::move(spawned->process);

    std::vector<std::uint8_t> buffer(rtsps_read_size);
    proto::Bytes pending;
    bool picture_seen = false;
    asio::steady_timer timer(executor);
    for (;;) {
        timer.expires_after(timings.rtsps_read_limit);
        auto [order, read_ec, size, timer_ec] = co_await detail::race(
            timer, output.async_read_some(asio::buffer(buffer), asio::deferred));
        if (detail::timed_out(order)) {
            co_return CameraState::unreachable;
        }
        if (read_ec == asio::error::eof) {
            co_return picture_seen ? CameraState::error : CameraState::auth_failed;
        }
        if (read_ec) {
            co_return CameraState::error;
        }
        pending.insert(pending.end(), buffer.begin(),
                       buffer.begin() + static_cast<std::ptrdiff_t>(size));
        if (pending.size() > rtsps_pending_limit) {
            // A stream without picture markers must not grow without bound.
            pending.clear();
            continue;
        }
        auto split = proto::split_jpeg_frames(pending);
        pending.erase(pending.begin(),
                      pending.begin() + static_cast<std::ptrdiff_t>(split.consumed));
        for (auto& picture : split.pictures) {
            picture_seen = true;
            auto [send_ec] =
                co_await frames->async_send(boost::system::error_code{}, std::move(picture),
                                            asio::as_tuple(asio::use_awaitable));
            if (send_ec) {
                co_return CameraState::error;
            }
        }
    }
}

}  // namespace plumtide::camera
