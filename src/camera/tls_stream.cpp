// The printer's TLS picture stream on its camera port: login, then length-prefixed JPEGs.
//
// OpenSSL works on the socket itself (through a minimal BIO), with read-ahead into a buffer of
// several records: one recv takes whatever has arrived, and the coroutine only waits for readiness
// when OpenSSL has nothing left to give. One deadline per stream, checked by a watchdog, replaces a
// timer race per read.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <tuple>

#include "camera/camera.hpp"
#include "camera/timed.hpp"

namespace plumtide::camera {

namespace asio = boost::asio;
using asio::ip::tcp;
using proto::CameraState;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Room for four full records, so a picture that has arrived is taken in one or two reads
// (measured no cheaper at 128 or 256 KiB, and those cost memory per printer).
constexpr std::size_t read_ahead_size = 65'536;
// Where skipped pictures are decrypted to; one record's worth.
constexpr std::size_t skip_buffer_size = 16'384;

// Printers present certificates from their maker's own authority, often self-signed or with
// another name, so none is checked. Made once, on first use, then only read.
SSL_CTX* printer_tls_context() {
    static SSL_CTX* const context = [] {
        SSL_CTX* made = ::SSL_CTX_new(::TLS_client_method());
        if (made == nullptr) {
            return made;
        }
        ::SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        ::SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
        ::SSL_CTX_set_max_proto_version(made, TLS1_3_VERSION);
        // A printer that drops TCP without a TLS close_notify has ended its stream all the same.
        ::SSL_CTX_set_options(made, SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
        ::SSL_CTX_set_read_ahead(made, 1);
        ::SSL_CTX_set_default_read_buffer_len(made, read_ahead_size);
        return made;
    }();
    return context;
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a connection the
// printer has reset; this one is the same but sends with MSG_NOSIGNAL.
int socket_of(BIO* bio) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(::BIO_get_data(bio)));
}

bool is_transient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int socket_write(BIO* bio, const char* data, int size) {
    ::BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(socket_of(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent < 0 && is_transient(errno)) {
        ::BIO_set_retry_write(bio);
    }
    return static_cast<int>(sent);
}

int socket_read(BIO* bio, char* data, int size) {
    ::BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(socket_of(bio), data, static_cast<std::size_t>(size), 0);
    if (got < 0 && is_transient(errno)) {
        ::BIO_set_retry_read(bio);
    }
    if (got == 0) {
        ::BIO_set_flags(bio, BIO_FLAGS_IN_EOF);  // how OpenSSL tells an end from an error
    }
    return static_cast<int>(got);
}

long socket_control(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return ::BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        default:
            return 0;
    }
}

int socket_create(BIO* bio) {
    ::BIO_set_init(bio, 1);
    return 1;
}

// Made once, on first use, then only read; nullptr when OpenSSL could not make it.
const BIO_METHOD* printer_socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made =
            ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "printer socket");
        if (made != nullptr) {
            ::BIO_meth_set_write(made, socket_write);
            ::BIO_meth_set_read(made, socket_read);
            ::BIO_meth_set_ctrl(made, socket_control);
            ::BIO_meth_set_create(made, socket_create);
        }
        return made;
    }();
    return method;
}

struct SslFree {
    void operator()(SSL* ssl) const { ::SSL_free(ssl); }
};

enum class Outcome { done, end_of_stream, failed };

// Waits until the socket has something to read. A one-byte peek rather than a readiness wait:
// the reactor tries it at once when data came since OpenSSL's last recv, where a wait would
// sleep until the next packet if the readiness was seen before the wait was queued.
asio::awaitable<boost::system::error_code> wait_readable(tcp::socket& socket) {
    std::uint8_t probe = 0;
    auto [ec, size] = co_await socket.async_receive(asio::buffer(&probe, 1),
                                                    tcp::socket::message_peek, as_result);
    co_return ec;
}

// Repeats one OpenSSL call until it succeeds, waiting for the socket whenever OpenSSL asks.
template <typename Call>
asio::awaitable<std::pair<Outcome, int>> drive(tcp::socket& socket, SSL* ssl, Call call) {
    for (;;) {
        ::ERR_clear_error();
        const int result = call();
        if (result > 0) {
            co_return std::pair{Outcome::done, result};
        }
        const int error = ::SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            co_return std::pair{
                error == SSL_ERROR_ZERO_RETURN ? Outcome::end_of_stream : Outcome::failed, 0};
        }
        boost::system::error_code ec;
        if (error == SSL_ERROR_WANT_READ) {
            ec = co_await wait_readable(socket);
        } else {
            std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, as_result);
        }
        // Decided here: the kernel reports a reset only once, to whichever call comes first.
        if (ec == asio::error::eof) {
            co_return std::pair{Outcome::end_of_stream, 0};
        }
        if (ec) {
            co_return std::pair{Outcome::failed, 0};
        }
    }
}

// Fills `into` completely, or says why not.
asio::awaitable<Outcome> read_exactly(tcp::socket& socket, SSL* ssl, std::span<std::uint8_t> into) {
    while (!into.empty()) {
        const int wanted = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
        auto [outcome, got] =
            co_await drive(socket, ssl, [&] { return ::SSL_read(ssl, into.data(), wanted); });
        if (outcome != Outcome::done) {
            co_return outcome;
        }
        into = into.subspan(static_cast<std::size_t>(got));
    }
    co_return Outcome::done;
}

// Reads and forgets `size` bytes.
asio::awaitable<Outcome> read_past(tcp::socket& socket, SSL* ssl, std::size_t size,
                                   std::span<std::uint8_t> scratch) {
    while (size > 0) {
        const auto part = scratch.first(std::min(size, scratch.size()));
        const Outcome outcome = co_await read_exactly(socket, ssl, part);
        if (outcome != Outcome::done) {
            co_return outcome;
        }
        size -= part.size();
    }
    co_return Outcome::done;
}

// The stream's one time limit: each step moves it on, and the watchdog ends the stream when
// it passes, waking about once per limit rather than racing a timer against every read.
struct Deadline {
    Clock::time_point at;
    bool paused = false;  // while a picture waits for the forwarder: that is not the printer
};

asio::awaitable<void> watch(Deadline& deadline, Duration recheck) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_at(deadline.at);
        auto [ec] = co_await timer.async_wait(as_result);
        if (ec) {
            co_return;
        }
        const auto now = Clock::now();
        if (deadline.paused) {
            deadline.at = now + recheck;
        } else if (now >= deadline.at) {
            co_return;
        }
    }
}

// Handshake, login and pictures, with the deadline kept up to date.
asio::awaitable<CameraState> session(tcp::socket& socket, SSL* ssl, std::string access_code,
                                     FrameSender frames, Timings timings, Deadline& deadline) {
    deadline.at = Clock::now() + timings.tls_login_limit;
    auto [handshake, ignored] = co_await drive(socket, ssl, [&] { return ::SSL_connect(ssl); });
    if (handshake != Outcome::done) {
        co_return CameraState::error;
    }
    const auto login = proto::make_login_packet(access_code);
    auto [login_outcome, written] = co_await drive(socket, ssl, [&] {
        return ::SSL_write(ssl, login.data(), static_cast<int>(login.size()));
    });
    if (login_outcome != Outcome::done) {
        co_return CameraState::error;
    }

    bool picture_seen = false;
    std::array<std::uint8_t, proto::picture_header_size> header{};
    std::vector<std::uint8_t> scratch(skip_buffer_size);
    for (;;) {
        deadline.at = Clock::now() + timings.tls_read_limit;
        const Outcome header_outcome = co_await read_exactly(socket, ssl, header);
        if (header_outcome == Outcome::end_of_stream) {
            // A wrong access code shows as the printer hanging up before the first picture.
            co_return picture_seen ? CameraState::error : CameraState::auth_failed;
        }
        if (header_outcome != Outcome::done) {
            co_return CameraState::unreachable;
        }
        const std::uint32_t length = proto::picture_payload_length(header);
        if (length == 0 || length > proto::max_picture_payload) {
            co_return CameraState::error;
        }
        deadline.at = Clock::now() + timings.tls_read_limit;
        if (!frames->is_wanted(Clock::now())) {
            // The forwarder would drop it: read past it without keeping it.
            if (co_await read_past(socket, ssl, length, scratch) != Outcome::done) {
                co_return CameraState::error;
            }
            continue;
        }
        // Exactly the announced size, which the bound above keeps small.
        proto::Bytes payload(length);
        if (co_await read_exactly(socket, ssl, payload) != Outcome::done) {
            co_return CameraState::error;
        }
        if (!proto::is_complete_jpeg(payload)) {
            continue;
        }
        picture_seen = true;
        deadline.paused = true;
        auto [send_ec] =
            co_await frames->async_send(boost::system::error_code{}, std::move(payload), as_result);
        deadline.paused = false;
        if (send_ec) {
            co_return CameraState::error;
        }
    }
}

}  // namespace

asio::awaitable<CameraState> stream_tls_jpeg(std::string address, std::string access_code,
                                             FrameSender frames, Timings timings) {
    const auto executor = co_await asio::this_coro::executor;
    // Dropped without a closing exchange whenever this returns or is cancelled.
    tcp::socket socket(executor);
    const auto connect_ec = co_await detail::connect_tcp(
        socket, std::move(address), timings.tls_camera_port, timings.tls_connect_limit);
    if (connect_ec) {
        co_return CameraState::unreachable;
    }
    SSL_CTX* context = printer_tls_context();
    if (context == nullptr) {
        co_return CameraState::error;
    }
    const std::unique_ptr<SSL, SslFree> ssl(::SSL_new(context));
    const BIO_METHOD* method = printer_socket_method();
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (!ssl || method == nullptr || ec) {
        co_return CameraState::error;
    }
    BIO* bio = ::BIO_new(method);
    if (bio == nullptr) {
        co_return CameraState::error;
    }
    // The socket stays the socket's to close; the TLS state owns only the BIO.
    ::BIO_set_data(bio,
                   reinterpret_cast<void*>(static_cast<std::intptr_t>(socket.native_handle())));
    ::SSL_set_bio(ssl.get(), bio, bio);
    if (::SSL_set_tlsext_host_name(ssl.get(), printer_server_name.data()) != 1) {
        co_return CameraState::error;
    }

    Deadline deadline{Clock::now() + timings.tls_login_limit};
    // The watchdog ending first cancels the session's wait, and the other way round; the group
    // waits for both, so neither outlives the socket and the TLS state.
    auto [order, session_exception, state, watch_exception] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor,
                           session(socket, ssl.get(), std::move(access_code), std::move(frames),
                                   timings, deadline),
                           asio::deferred),
            asio::co_spawn(executor, watch(deadline, timings.tls_read_limit), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) {
        // A printer that accepts TCP and then stays silent must not hold the relay for ever.
        co_return CameraState::unreachable;
    }
    if (session_exception) {
        std::rethrow_exception(session_exception);
    }
    co_return state;
}

}  // namespace plumtide::camera
