// The RTSPS transport: FFmpeg turns the printer's video into JPEG pictures on a pipe.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/process/v2/environment.hpp>
#include <chrono>
#include <span>

#include "camera/camera.hpp"
#include "camera/child_process.hpp"
#include "camera/jpeg_splitter.hpp"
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

    // FFmpeg's output is read straight into the splitter, which hands pictures out in place.
    detail::JpegSplitter splitter(rtsps_pending_limit);
    bool picture_seen = false;
    asio::steady_timer timer(executor);
    for (;;) {
        timer.expires_after(timings.rtsps_read_limit);
        const auto room = splitter.space(rtsps_read_size);
        auto [order, read_ec, size, timer_ec] = co_await detail::race(
            timer, output.async_read_some(asio::buffer(room.data(), room.size()), asio::deferred));
        if (detail::timed_out(order)) {
            co_return CameraState::unreachable;
        }
        if (read_ec == asio::error::eof) {
            co_return picture_seen ? CameraState::error : CameraState::auth_failed;
        }
        if (read_ec) {
            co_return CameraState::error;
        }
        splitter.add(size);
        for (auto found = splitter.next(); !found.empty(); found = splitter.next()) {
            picture_seen = true;
            // One the forwarder would drop is neither copied nor handed over.
            if (!frames->is_wanted(std::chrono::steady_clock::now())) {
                continue;
            }
            proto::Bytes picture(found.begin(), found.end());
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
