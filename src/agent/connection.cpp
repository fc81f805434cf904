#include "agent/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>

#include "config/service_address.hpp"
#include "config/settings.hpp"
#include "runtime/lookup.hpp"

namespace plumtide::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using boost::system::error_code;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Holds a usual frame whole (a 1280-pixel picture is some 65 KB); a larger one takes a few
// writes of this size.
constexpr std::size_t frame_write_buffer_size = 131'072;

// The service's TCP socket as the layers above it see it. A write that finds the connection
// reset or shut completes without error, and so does every later one, without touching the
// socket: whatever the service sent before it hung up (its close frame above all) is still in
// the receive buffer, and Beast would abort the read that takes it once any write had failed.
// The reader reaches that error right after those bytes and reports how the connection ended.
class ServiceSocket {
  public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    explicit ServiceSocket(const executor_type& executor) : socket_(executor) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& next_layer() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, error_code error = {},
                                             std::size_t size = 0) mutable {
                if (!started) {
                    started = true;
                    if (peer_gone_) {
                        // Nothing more reaches the socket: after its error was reported, asio
                        // would wait for readiness that never comes again.
                        asio::post(socket_.get_executor(), std::move(self));
                    } else {
                        socket_.async_write_some(buffers, std::move(self));
                    }
                    return;
                }
                if (error == asio::error::connection_reset || error == asio::error::broken_pipe) {
                    peer_gone_ = true;
                }
                if (peer_gone_) {
                    self.complete(error_code{}, asio::buffer_size(buffers));
                    return;
                }
                self.complete(error, size);
            },
            token, socket_);
    }

  private:
    tcp::socket socket_;
    bool peer_gone_ = false;
};

// The closing handshake's last step is the socket's own.
template <typename Handler>
void async_teardown(beast::role_type role, ServiceSocket& socket, Handler&& handler) {
    websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

using PlainSocket = websocket::stream<ServiceSocket>;
using TlsSocket = websocket::stream<asio::ssl::stream<ServiceSocket>>;

asio::awaitable<bool> is_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// A peer that has silently gone ends the connection with an error within idle + interval *
// probes, even while nothing is being sent. The Link itself sends no WebSocket pings.
error_code keep_alive(tcp::socket& socket, const Timings& timings) {
    const auto whole_seconds = [](Duration duration) {
        return std::max<int>(
            1,
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
    };
    const int on = 1;
    const int idle = whole_seconds(timings.keepalive_idle);
    const int interval = whole_seconds(timings.keepalive_interval);
    const int probes = std::max(1, timings.keepalive_probes);
    const int fd = socket.native_handle();
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
        return {errno, boost::system::system_category()};
    }
    return {};
}

// Name lookup, TCP connect, TLS for "wss", then the opening handshake with our request.
template <typename Ws>
asio::awaitable<error_code> open_socket(Ws& ws, const SocketAddress& address,
                                        const std::string& authorization, const Timings& timings) {
    auto endpoints = co_await look_up(address.host, address.port);
    if (!endpoints) {
        co_return endpoints.error();
    }
    auto& socket = beast::get_lowest_layer(ws);
    auto [connect_error, endpoint] = co_await asio::async_connect(socket, *endpoints, as_result);
    if (connect_error) {
        co_return connect_error;
    }
    if (const error_code error = keep_alive(socket, timings)) {
        co_return error;
    }
    // A frame's last segment must not wait for the peer's delayed acknowledgement of the
    // previous one: every write here is a whole message.
    error_code no_delay_error;
    socket.set_option(tcp::no_delay(true), no_delay_error);
    if (no_delay_error) {
        co_return no_delay_error;
    }
    if constexpr (std::is_same_v<Ws, TlsSocket>) {
        auto [tls_error] =
            co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, as_result);
        if (tls_error) {
            co_return tls_error;
        }
    }
    // The request carries the standard opening headers and Authorization, nothing else.
    ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
        req.erase(beast::http::field::user_agent);
        req.set(beast::http::field::connection, "Upgrade");
        req.set(beast::http::field::authorization, authorization);
    }));
    websocket::response_type response;
    auto [handshake_error] =
        co_await ws.async_handshake(response, address.host_header, address.target, as_result);
    co_return handshake_error;
}

// Closing the socket ends whatever step is still pending, whether or not it heeds cancellation;
// a name lookup returns at once when its wait is cancelled.
template <typename Ws>
asio::awaitable<void> give_up_after(Ws& ws, asio::steady_timer& timer) {
    auto [error] = co_await timer.async_wait(as_result);
    if (!error) {
        error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
    }
}

template <typename Ws>
asio::awaitable<error_code> open_within(Ws& ws, const SocketAddress& address,
                                        const std::string& authorization, const Timings& timings) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, timings.socket_handshake_limit);
    auto [order, open_exception, open_error, timer_exception] =
        co_await make_parallel_group(
            asio::co_spawn(executor, open_socket(ws, address, authorization, timings),
                           asio::deferred),
            asio::co_spawn(executor, give_up_after(ws, timer), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (order[0] != 0 || open_exception) {
        co_return asio::error::timed_out;
    }
    co_return open_error;
}

// One message read from the service, or how reading ended.
struct ReadEvent {
    error_code error;
    bool text = false;
    std::string payload;  // text messages only
};

using EventChannel = asio::experimental::channel<void(error_code, ReadEvent)>;
using HandledChannel = asio::experimental::channel<void(error_code)>;

// Reads one message at a time and waits until it has been handled before reading the next,
// so nothing is read while the roster and relays are being updated. Pings are answered by
// the WebSocket layer inside the pending read.
template <typename Ws>
asio::awaitable<void> read_messages(Ws& ws, EventChannel& events, HandledChannel& handled) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [error, size] = co_await ws.async_read(buffer, as_result);
        ReadEvent event;
        event.error = error;
        if (!error && ws.got_text()) {
            event.text = true;
            event.payload = beast::buffers_to_string(buffer.data());
        }
        co_await events.async_send(error_code{}, std::move(event), asio::use_awaitable);
        // After an error no acknowledgement comes: this waits until the connection is dropped.
        co_await handled.async_receive(asio::use_awaitable);
    }
}

template <typename Ws>
asio::awaitable<error_code> write_item(Ws& ws, const Outgoing& item) {
    if (const auto* camera = std::get_if<Outgoing::Camera>(&item.item)) {
        const std::string text = proto::camera_state_text(camera->printer_id, camera->state);
        ws.text(true);
        auto [error, size] = co_await ws.async_write(asio::buffer(text), as_result);
        co_return error;
    }
    const auto& frame = std::get<Outgoing::Frame>(item.item);
    ws.binary(true);
    auto [error, size] = co_await ws.async_write(asio::buffer(frame.bytes), as_result);
    co_return error;
}

// Once the service's close frame has arrived, its code decides how the connection ends, whatever
// a read or write reports after it: a write in flight while the close is answered fails with
// operation_aborted, and a service that drops TCP (or TLS without close_notify) right after its
// close frame gives a read error other than `closed`.
template <typename Ws>
ConnectionEnd end_after_error(const Ws& ws) {
    const auto code = ws.reason().code;
    return end_for_close(code == websocket::close_code::none ? std::nullopt
                                                             : std::optional<std::uint16_t>(code));
}

// Waits on the service's next message and the outgoing queue at once; each item is written
// (a whole message, flushed) before anything else happens.
template <typename Ws>
asio::awaitable<ConnectionEnd> serve(Ws& ws, EventChannel& events, HandledChannel& handled,
                                     OutgoingQueue& queue, ConnectionContext& context) {
    // However serving ends, the socket closes, so the pending read ends with it.
    struct CloseOnExit {
        Ws& ws;
        ~CloseOnExit() {
            error_code ignored;
            beast::get_lowest_layer(ws).close(ignored);
        }
    } close_on_exit{ws};

    for (;;) {
        auto [order, event_error, event, item_error, item] =
            co_await make_parallel_group(events.async_receive(asio::deferred),
                                         queue.async_receive(asio::deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        // Both may have arrived together; neither is lost.
        if (!event_error) {
            if (event.error) {
                co_return end_after_error(ws);
            }
            if (event.text) {
                if (auto message = proto::decode_incoming(event.payload)) {
                    co_await context.handle(std::move(*message));
                }
            }
            handled.try_send(error_code{});
        }
        if (!item_error) {
            if (co_await write_item(ws, item)) {
                co_return end_after_error(ws);
            }
            // Items already queued go out at once, without waiting on both channels again for
            // each; a bounded run, so a message from the service waits at most that long.
            for (std::size_t taken = 1; taken < outgoing_queue_capacity; ++taken) {
                std::optional<Outgoing> next;
                queue.try_receive([&](error_code error, Outgoing queued) {
                    if (!error) {
                        next = std::move(queued);
                    }
                });
                if (!next) {
                    break;
                }
                if (co_await write_item(ws, *next)) {
                    co_return end_after_error(ws);
                }
            }
        }
        if (event_error && item_error) {
            co_return ConnectionEnd::Retry;  // cancelled
        }
    }
}

// A frame goes out as one WebSocket message in one piece: masked in one buffer that holds it
// and written in one go, rather than as many small fragments, each its own TLS record.
template <typename Ws>
void set_up_for_frames(Ws& ws) {
    ws.auto_fragment(false);
    ws.write_buffer_bytes(frame_write_buffer_size);
    if constexpr (std::is_same_v<Ws, TlsSocket>) {
        // Asio lets OpenSSL free its record buffers whenever they are empty, which on a busy
        // stream means a free and an allocation for every record.
        ::SSL_clear_mode(ws.next_layer().native_handle(), SSL_MODE_RELEASE_BUFFERS);
    }
}

template <typename Ws>
asio::awaitable<ConnectionEnd> run_connection(App& app, Ws& ws, const SocketAddress& address,
                                              const std::string& authorization,
                                              const ConnectionInputs& inputs,
                                              std::shared_ptr<discovery::DiscoveryTable> discovery,
                                              const ConnectionOptions& options,
                                              asio::any_io_executor workers) {
    set_up_for_frames(ws);
    const error_code open_error = co_await open_within(ws, address, authorization, options.timings);
    if (open_error || co_await is_cancelled()) {
        co_return ConnectionEnd::Retry;
    }
    app.set_status(LinkStatus::Connected);

    const auto executor = co_await asio::this_coro::executor;
    const auto queue = std::make_shared<OutgoingQueue>(executor, outgoing_queue_capacity);
    // Runs after the context is gone: relays are stopped first, then items still queued are
    // dropped with the queue.
    struct CloseQueue {
        OutgoingQueue& queue;
        ~CloseQueue() { queue.close(); }
    } close_queue{*queue};
    ConnectionContext context(workers, queue, std::move(discovery), inputs.hosts, options.timings,
                              options.relay);
    EventChannel events(executor, 0);
    HandledChannel handled(executor, 1);

    auto [order, read_exception, serve_exception, end] =
        co_await make_parallel_group(
            asio::co_spawn(executor, read_messages(ws, events, handled), asio::deferred),
            asio::co_spawn(executor, serve(ws, events, handled, *queue, context), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (order[0] != 1 || serve_exception) {
        co_return ConnectionEnd::Retry;
    }
    co_return end;
}

bool is_ip_literal(const std::string& host) {
    error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

// The loop's body on its strand: connects, serves, waits, until rejected or cancelled.
asio::awaitable<void> reconnect_until_rejected(App& app, const ConnectionInputs& inputs,
                                               std::shared_ptr<discovery::DiscoveryTable> discovery,
                                               const ConnectionOptions& options,
                                               asio::any_io_executor workers,
                                               const std::function<void()>& on_rejected) {
    Backoff backoff(options.timings);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const ConnectionEnd end =
            co_await connect_and_serve(app, inputs, discovery, options, workers);
        if (co_await is_cancelled()) {
            co_return;
        }
        if (end == ConnectionEnd::Rejected) {
            if (on_rejected) {
                on_rejected();
            } else {
                std::lock_guard lock(app.pairing_mutex());
                forget_pairing(app, inputs.token);
            }
            co_return;
        }
        app.set_status(LinkStatus::NotStarted);
        timer.expires_after(backoff.next_wait());
        co_await timer.async_wait(as_result);
        if (co_await is_cancelled()) {
            co_return;
        }
    }
}

// Discovery for as long as the loop runs; a socket that cannot be opened leaves the table empty.
asio::awaitable<void> keep_discovering(std::shared_ptr<discovery::DiscoveryTable> table,
                                       std::uint16_t port) {
    co_await discovery::run_discovery(table, port);
    asio::steady_timer idle(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
    co_await idle.async_wait(as_result);
}

asio::awaitable<void> loop_on_strand(App& app, ConnectionInputs inputs, ConnectionOptions options,
                                     asio::any_io_executor workers,
                                     std::function<void()> on_rejected) {
    const auto executor = co_await asio::this_coro::executor;
    auto table = std::make_shared<discovery::DiscoveryTable>();
    // The loop owns its discovery task: when the loop ends, discovery is cancelled with it.
    auto [order, reconnect_exception, discovery_exception] =
        co_await make_parallel_group(
            asio::co_spawn(
                executor,
                reconnect_until_rejected(app, inputs, table, options, workers, on_rejected),
                asio::deferred),
            asio::co_spawn(executor, keep_discovering(table, options.timings.discovery_port),
                           asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    // Passed on, so whoever started the loop learns that it died of a fault.
    for (const auto& escaped : {reconnect_exception, discovery_exception}) {
        if (escaped) {
            std::rethrow_exception(escaped);
        }
    }
}

}  // namespace

asio::awaitable<ConnectionEnd> connect_and_serve(
    App& app, const ConnectionInputs& inputs, std::shared_ptr<discovery::DiscoveryTable> discovery,
    const ConnectionOptions& options, asio::any_io_executor workers) {
    const auto address = config::socket_address(inputs.server);
    if (!address) {
        co_return ConnectionEnd::Rejected;
    }
    const auto authorization = authorization_value(inputs.token);
    if (!authorization) {
        co_return ConnectionEnd::Rejected;
    }
    const auto executor = co_await asio::this_coro::executor;
    if (!address->secure) {
        PlainSocket ws(executor);
        co_return co_await run_connection(app, ws, *address, *authorization, inputs,
                                          std::move(discovery), options, workers);
    }

    asio::ssl::context tls(asio::ssl::context::tls_client);
    error_code error;
    if (options.ca_file) {
        tls.load_verify_file(options.ca_file->string(), error);
    } else {
        tls.set_default_verify_paths(error);
    }
    if (!error) {
        tls.set_verify_mode(asio::ssl::verify_peer, error);
    }
    if (error) {
        co_return ConnectionEnd::Retry;
    }
    TlsSocket ws(executor, tls);
    auto& tls_stream = ws.next_layer();
    // Server name for virtual hosting; IP literals carry none.
    if (!is_ip_literal(address->host) &&
        SSL_set_tlsext_host_name(tls_stream.native_handle(), address->host.c_str()) != 1) {
        co_return ConnectionEnd::Retry;
    }
    tls_stream.set_verify_callback(asio::ssl::host_name_verification(address->host), error);
    if (error) {
        co_return ConnectionEnd::Retry;
    }
    co_return co_await run_connection(app, ws, *address, *authorization, inputs,
                                      std::move(discovery), options, workers);
}

void forget_pairing(App& app, std::string_view token) {
    if (config::read_link_token(app.settings_dir()) == token) {
        config::remove_link_token(app.settings_dir());
        app.set_status(LinkStatus::Unpaired);
    } else {
        app.set_status(LinkStatus::NotStarted);
    }
    app.connection_running().store(false);
}

asio::awaitable<void> connection_loop(App& app, ConnectionInputs inputs, ConnectionOptions options,
                                      asio::any_io_executor workers,
                                      std::function<void()> on_rejected) {
    // Everything of one loop (its connections, reader and writer, discovery) runs on one strand.
    co_await asio::co_spawn(
        asio::make_strand(workers),
        loop_on_strand(app, std::move(inputs), std::move(options), workers, std::move(on_rejected)),
        asio::use_awaitable);
}

}  // namespace plumtide::agent
