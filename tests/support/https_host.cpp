#include "support/https_host.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "runtime/runtime.hpp"
#include "support/tls_server.hpp"

namespace plumtide::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Port 0 lets the operating system pick a free port, so parallel tests don't collide.
HttpsHost::HttpsHost(const IssuedCertificate& certificate)
    : tls_(server_tls_context(certificate)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The real port is only known after binding; url() and port() read it from here.
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, so run() has work at once and does not return straight
    // away.
    asio::co_spawn(io_, accept_loop(), TaskDone{});
    // Every coroutine, and every after_piece callback, runs on this one thread.
    thread_ = std::thread([this] { io_.run(); });
}

HttpsHost::~HttpsHost() {
    // stop() makes run() return even while connections are still pending, such as a silent reply's
    // one-hour timer, so join() cannot hang on them.
    io_.stop();
    thread_.join();
}

std::string HttpsHost::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpsHost::set(const std::string& path, Reply reply) {
    const std::lock_guard lock(mutex_);
    // A later set for the same path replaces the earlier reply; it applies to requests read after
    // this point.
    replies_[path] = std::move(reply);
}

std::vector<SeenRequest> HttpsHost::requests() const {
    const std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can inspect it without holding the lock while the host keeps
    // recording.
    return seen_;
}

std::size_t HttpsHost::count(std::string_view path) const {
    const std::lock_guard lock(mutex_);
    // Targets are compared exactly, query string included.
    return static_cast<std::size_t>(
        std::ranges::count_if(seen_, [&](const SeenRequest& r) { return r.target() == path; }));
}

bool HttpsHost::wait_for(std::string_view path, std::size_t n, std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked again after each notify_all from serve and after spurious wakeups.
    // It returns false if the limit passes with fewer than n matches, and true at once when n is
    // 0.
    return changed_.wait_for(lock, limit, [&] {
        return std::ranges::count_if(seen_, [&](const SeenRequest& r) {
                   return r.target() == path;
               }) >= static_cast<std::ptrdiff_t>(n);
    });
}

asio::awaitable<void> HttpsHost::accept_loop() {
    for (;;) {
        // as_tuple hands back the error as a value instead of throwing inside the coroutine.
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Any accept error ends the loop, and no further connections are accepted.
            co_return;
        }
        // Each connection is its own coroutine, so a silent or slow reply does not hold up
        // accepting the next one.
        asio::co_spawn(io_, serve(Stream(std::move(socket), tls_)), TaskDone{});
    }
}

asio::awaitable<void> HttpsHost::serve(Stream stream) {
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                             asio::as_tuple(asio::use_awaitable));
    if (handshake_error) {
        co_return;
    }
    boost::beast::flat_buffer buffer;
    // Only one request is read per connection; the head always says Connection: close.
    SeenRequest request;
    auto [read_error, read_bytes] =
        co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (read_error) {
        co_return;
    }

    Reply reply;
    {
        const std::lock_guard lock(mutex_);
        // The lookup uses the exact target under the lock, so a concurrent set() is seen either
        // whole or not at all.
        if (const auto it = replies_.find(request.target()); it != replies_.end()) {
            reply = it->second;
        } else {
            // An unknown path gets no pieces, so with content_length left true it answers 404 with
            // Content-Length: 0.
            reply.status = 404;
        }
        // The request is recorded before any answer is written, so wait_for can return before the
        // client has its reply.
        seen_.push_back(std::move(request));
    }
    // Notified after the lock is released, so woken waiters can take it straight away.
    changed_.notify_all();

    if (reply.silent) {
        // Holds the connection open without answering, so the client's own timeout is what ends
        // it.
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
    }

    // For example, pieces "ab" and "cde" give Content-Length: 5.
    std::size_t length = 0;
    for (const auto& piece : reply.pieces) {
        length += piece.size();
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
    }
    // Without the header, the client can only find the end of the body when the server shuts down
    // TLS.
    if (reply.content_length) {
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    auto [head_error, head_bytes] =
        co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (head_error) {
        co_return;
    }
    // Pieces go out one write each, in order. after_piece(0) runs after the first piece, so a test
    // can act between parts of the body. A write error drops the remaining pieces and the
    // shutdown.
    for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
        auto [error, written] = co_await asio::async_write(stream, asio::buffer(reply.pieces[i]),
                                                           asio::as_tuple(asio::use_awaitable));
        if (error) {
            co_return;
        }
        if (reply.after_piece) {
            reply.after_piece(i);
        }
    }
    // close_notify marks the end of a body without Content-Length.
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

}  // namespace plumtide::test
