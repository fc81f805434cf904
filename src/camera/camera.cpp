// The reachability probe, the transport choice and the address rules for FFmpeg.
#include "camera/camera.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "camera/timed.hpp"
#include "runtime/lookup.hpp"

namespace plumtide::camera {

namespace asio = boost::asio;
using asio::ip::tcp;
using proto::CameraState;

namespace detail {

// One timer covers the lookup and the connect together, so limit bounds their total; failures come
// back as error codes, never as exceptions.
asio::awaitable<boost::system::error_code> connect_tcp(tcp::socket& socket, std::string address,
                                                       std::uint16_t port, Duration limit) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    timer.expires_after(limit);
    // The lookup is abandoned when the time runs out; other lookups never wait behind it.
    auto [order, lookup_exception, endpoints, lookup_timer_ec] = co_await race(
        timer, asio::co_spawn(executor, look_up(std::move(address), std::to_string(port)),
                              asio::deferred));
    if (timed_out(order)) {
        co_return asio::error::timed_out;
    }
    if (lookup_exception) {
        // An exception thrown by the lookup is reported as no_memory, so callers only ever inspect
        // an error code.
        co_return asio::error::no_memory;
    }
    if (!endpoints) {
        co_return endpoints.error();
    }
    auto [connect_order, connect_ec, endpoint, connect_timer_ec] =
        co_await race(timer, asio::async_connect(socket, *endpoints, asio::deferred));
    if (timed_out(connect_order)) {
        co_return asio::error::timed_out;
    }
    co_return connect_ec;
}

}  // namespace detail

// True only when a TCP connection opened within limit; a refusal, a lookup failure or a timeout
// all give false.
asio::awaitable<bool> is_reachable(std::string address, std::uint16_t port, Duration limit) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const auto ec = co_await detail::connect_tcp(socket, std::move(address), port, limit);
    // The socket closes when it goes out of scope; nothing is sent.
    co_return !ec;
}

asio::awaitable<CameraState> stream_camera(std::string address, std::string access_code,
                                           std::optional<std::string> model, FrameSender frames,
                                           Timings timings) {
    // Refused before any traffic: such an address could change what FFmpeg opens.
    if (!is_plain_host(address)) {
        co_return CameraState::not_found;
    }
    // Each co_await stands alone: g++ 12 mis-compiled this function when co_await sat inside a
    // `&&` condition and in `co_return co_await`.
    enum class Transport { none, rtsps, tls };
    Transport transport = Transport::none;
    // TLS camera models go straight to the TLS transport without any probe.
    if (proto::is_tls_camera_model(model)) {
        transport = Transport::tls;
    } else {
        // A known, non-TLS model most likely speaks RTSPS, so that port is tried first.
        bool reachable = false;
        // With a model, the RTSPS port is probed first; after that fails, and always when there is
        // no model, the TLS camera port and then the RTSPS port are probed, and the first one that
        // answers chooses the transport.
        if (model) {
            reachable = co_await is_reachable(address, timings.rtsps_port, timings.probe_limit);
            transport = reachable ? Transport::rtsps : Transport::none;
        }
        if (transport == Transport::none) {
            reachable =
                co_await is_reachable(address, timings.tls_camera_port, timings.probe_limit);
            transport = reachable ? Transport::tls : Transport::none;
        }
        if (transport == Transport::none) {
            reachable = co_await is_reachable(address, timings.rtsps_port, timings.probe_limit);
            transport = reachable ? Transport::rtsps : Transport::none;
        }
    }
    // When no probe answered, unreachable is returned without streaming.
    CameraState state = CameraState::unreachable;
    switch (transport) {
        case Transport::tls:
            state = co_await stream_tls_jpeg(std::move(address), std::move(access_code),
                                             std::move(frames), timings);
            break;
        case Transport::rtsps:
            state = co_await stream_rtsps(std::move(address), std::move(access_code),
                                          std::move(frames), timings);
            break;
        case Transport::none:
            break;
    }
    co_return state;
}

namespace {

constexpr std::size_t max_host_name_length = 253;
constexpr std::size_t max_label_length = 63;

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and inner hyphens in dot-separated labels; one trailing dot allowed.
bool is_host_name(std::string_view name) {
    // One trailing dot is dropped before the length check, so "printer.local." is measured as
    // "printer.local".
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > max_host_name_length) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        // Walks the labels between dots: "a..b" fails on its empty label, "-a.b" on the leading
        // hyphen, and "a_b" on the underscore.
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > max_label_length || label.front() == '-' ||
            label.back() == '-' ||
            !std::ranges::all_of(label, [](char c) { return is_ascii_alnum(c) || c == '-'; })) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

bool is_ipv6(std::string_view address) {
    // Any address with a zone id such as "%eth0" is refused even though make_address_v6 could
    // parse it.
    if (address.find('%') != std::string_view::npos) {
        return false;  // zone ids would need their own escaping
    }
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(address), ec);
    return !ec;
}

bool is_ipv4(std::string_view address) {
    boost::system::error_code ec;
    asio::ip::make_address_v4(std::string(address), ec);
    return !ec;
}

// Everything but the unreserved characters is escaped, so the code stays inside the userinfo.
std::string percent_encode(std::string_view text) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        // Only unreserved characters pass through: "ab c/1" becomes "ab%20c%2F1".
        if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            // The unsigned cast makes a byte such as 0xE9 index the table as 14 and 9, giving
            // "%E9".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace

bool is_plain_host(std::string_view address) {
    return is_ipv4(address) || is_ipv6(address) || is_host_name(address);
}

std::optional<std::string> rtsps_url(std::string_view address, std::string_view access_code,
                                     std::uint16_t port) {
    std::string host;
    // IPv6 literals are bracketed so their colons do not clash with the port separator: "::1"
    // becomes "[::1]:" followed by the port.
    if (is_ipv6(address)) {
        host = "[" + std::string(address) + "]";
    } else if (is_ipv4(address) || is_host_name(address)) {
        host = address;
    } else {
        return std::nullopt;
    }
    // The user name is fixed, and only the access code is encoded, so it cannot end the userinfo
    // early.
    return "rtsps://bblp:" + percent_encode(access_code) + "@" + host + ":" + std::to_string(port) +
           "/streaming/live/1";
}

// FFmpeg reads the RTSP stream over TCP, drops audio, and caps output at 5 frames per second and
// 1280 pixels wide, with an even height that keeps the aspect ratio; it writes MJPEG images at
// quality 6 to standard output.
std::vector<std::string> ffmpeg_arguments(std::string url) {
    return {"-hide_banner",
            "-loglevel",
            "error",
            "-rtsp_transport",
            "tcp",
            "-i",
            std::move(url),
            "-an",
            "-vf",
            "fps=5,scale='min(1280,iw)':-2",
            "-q:v",
            "6",
            "-f",
            "image2pipe",
            "-vcodec",
            "mjpeg",
            "-"};
}

}  // namespace plumtide::camera
