// The printer's TLS picture stream on its camera port: login, then length-prefixed JPEGs.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <span>

#include "camera/camera.hpp"
#include "camera/timed.hpp"

namespace plumtide::camera {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using proto::CameraState;

namespace {

// Printers present certificates from their maker's own authority, often self-signed or with
// another name, so none is checked. Made once, on first use, then only read.
ssl::context& printer_tls_context() {
    static ssl::context context = [] {
        ssl::context made(ssl::context::tls_client);
        made.set_verify_mode(ssl::verify_none);
        ::SSL_CTX_set_min_proto_version(made.native_handle(), TLS1_2_VERSION);
        ::SSL_CTX_set_max_proto_version(made.native_handle(), TLS1_3_VERSION);
        return made;
    }();
    return context;
}

bool is_end_of_stream(const boost::system::error_code& ec) {
    // A printer that drops TCP without a TLS close_notify is "truncated"; both mean the end.
    return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

}  // namespace

asio::awaitable<CameraState> stream_tls_jpeg(std::string address, std::string access_code,
                                             FrameSender frames, Timings timings) {
    const auto executor = co_await asio::this_coro::executor;
    // Dropped without a closing exchange whenever this returns or is cancelled.
    ssl::stream<tcp::socket> stream(executor, printer_tls_context());
    const auto connect_ec =
        co_await detail::connect_tcp(stream.next_layer(), std::move(address),
                                     timings.tls_camera_port, timings.tls_connect_limit);
    if (connect_ec) {
        co_return CameraState::unreachable;
    }

    if (::SSL_set_tlsext_host_name(stream.native_handle(), printer_server_name.data()) != 1) {
        co_return CameraState::error;
    }
    // A printer that accepts TCP and then stays silent must not hold the relay for ever.
    asio::steady_timer timer(executor);
    timer.expires_after(timings.tls_login_limit);
    auto [handshake_order, handshake_ec, handshake_timer_ec] = co_await detail::race(
        timer, stream.async_handshake(ssl::stream_base::client, asio::deferred));
    if (detail::timed_out(handshake_order)) {
        co_return CameraState::unreachable;
    }
    if (handshake_ec) {
        co_return CameraState::error;
    }
    const auto login = proto::make_login_packet(access_code);
    auto [login_order, login_ec, login_size, login_timer_ec] = co_await detail::race(
        timer, asio::async_write(stream, asio::buffer(login), asio::deferred));
    if (detail::timed_out(login_order)) {
        co_return CameraState::unreachable;
    }
    if (login_ec) {
        co_return CameraState::error;
    }

    bool picture_seen = false;
    std::array<std::uint8_t, proto::picture_header_size> header{};
    for (;;) {
        timer.expires_after(timings.tls_read_limit);
        auto [header_order, header_ec, header_size, header_timer_ec] = co_await detail::race(
            timer, asio::async_read(stream, asio::buffer(header), asio::deferred));
        if (detail::timed_out(header_order)) {
            co_return CameraState::unreachable;
        }
        if (is_end_of_stream(header_ec)) {
            // A wrong access code shows as the printer hanging up before the first picture.
            co_return picture_seen ? CameraState::error : CameraState::auth_failed;
        }
        if (header_ec) {
            co_return CameraState::unreachable;
        }
        const std::uint32_t length = proto::picture_payload_length(header);
        if (length == 0 || length > proto::max_picture_payload) {
            co_return CameraState::error;
        }
        // Exactly the announced size, which the bound above keeps small.
        proto::Bytes payload(length);
        timer.expires_after(timings.tls_read_limit);
        auto [payload_order, payload_ec, payload_size, payload_timer_ec] = co_await detail::race(
            timer, asio::async_read(stream, asio::buffer(payload), asio::deferred));
        if (detail::timed_out(payload_order)) {
            co_return CameraState::unreachable;
        }
        if (payload_ec) {
            co_return CameraState::error;
        }
        if (!proto::is_complete_jpeg(payload)) {
            continue;
        }
        picture_seen = true;
        auto [send_ec] = co_await frames->async_send(
            boost::system::error_code{}, std::move(payload), asio::as_tuple(asio::use_awaitable));
        if (send_ec) {
            co_return CameraState::error;
        }
    }
}

}  // namespace plumtide::camera
