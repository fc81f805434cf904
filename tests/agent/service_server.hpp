// A stand-in for the service's WebSocket endpoint on loopback, plain or with TLS from a test
// authority. Each connection records its opening request and then runs the test's script.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/tls_server.hpp"

namespace plumtide::agent::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Message {
    bool text = false;
    std::string data;
};

// One connection as the script sees it.
class Session {
  public:
    virtual ~Session() = default;
    // Answers the opening request with an HTTP status instead of accepting it.
    virtual asio::awaitable<void> refuse(http::status status) = 0;
    virtual asio::awaitable<void> accept() = 0;
    // Nothing once the connection is closed or broken.
    virtual asio::awaitable<std::optional<Message>> read() = 0;
    virtual asio::awaitable<void> send_text(std::string text) = 0;
    virtual asio::awaitable<void> send_binary(std::string bytes) = 0;
    virtual asio::awaitable<void> ping() = 0;
    // A close frame with this code (0: without a code), then the peer's answer.
    virtual asio::awaitable<void> close(std::uint16_t code) = 0;
    // A close frame with this code, then the connection dropped at once: no closing exchange,
    // and over TLS no close_notify.
    virtual asio::awaitable<void> close_and_hang_up(std::uint16_t code) = 0;
    virtual int pongs() const = 0;
};

template <typename Next>
class SessionOn : public Session {
  public:
    SessionOn(websocket::stream<Next>& ws, http::request<http::string_body> request)
        : ws_(ws), request_(std::move(request)) {}

    asio::awaitable<void> refuse(http::status status) override {
        http::response<http::string_body> response(status, 11);
        response.body() = "no";
        response.prepare_payload();
        co_await http::async_write(ws_.next_layer(), response, asio::as_tuple(asio::use_awaitable));
    }
    asio::awaitable<void> accept() override {
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) {
                ++pongs_;
            }
        });
        co_await ws_.async_accept(request_, asio::use_awaitable);
    }
    asio::awaitable<std::optional<Message>> read() override {
        beast::flat_buffer buffer;
        auto [error, size] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error) {
            co_return std::nullopt;
        }
        co_return Message{ws_.got_text(), beast::buffers_to_string(buffer.data())};
    }
    asio::awaitable<void> send_text(std::string text) override {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
    }
    asio::awaitable<void> send_binary(std::string bytes) override {
        ws_.binary(true);
        co_await ws_.async_write(asio::buffer(bytes), asio::use_awaitable);
    }
    asio::awaitable<void> ping() override { co_await ws_.async_ping({}, asio::use_awaitable); }
    asio::awaitable<void> close(std::uint16_t code) override {
        const websocket::close_reason reason =
            code == 0 ? websocket::close_reason() : websocket::close_reason(code);
        co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
    }
    asio::awaitable<void> close_and_hang_up(std::uint16_t code) override {
        // Written below the WebSocket layer, which would wait for the peer's answer.
        const std::array<std::uint8_t, 4> frame = {0x88, 0x02, static_cast<std::uint8_t>(code >> 8),
                                                   static_cast<std::uint8_t>(code & 0xFF)};
        co_await asio::async_write(ws_.next_layer(), asio::buffer(frame),
                                   asio::as_tuple(asio::use_awaitable));
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }
    int pongs() const override { return pongs_; }

  private:
    websocket::stream<Next>& ws_;
    http::request<http::string_body> request_;
    int pongs_ = 0;
};

class ServiceServer {
  public:
    using Script = std::function<asio::awaitable<void>(Session&)>;
    using Clock = std::chrono::steady_clock;

    // Without a certificate the server speaks plain "ws". A port of 0 takes a free one.
    explicit ServiceServer(const plumtide::test::IssuedCertificate* certificate = nullptr,
                           std::uint16_t port = 0)
        : acceptor_(runtime_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
        if (certificate != nullptr) {
            tls_.emplace(plumtide::test::server_tls_context(*certificate));
        }
        asio::co_spawn(runtime_.executor(), accept_loop(), TaskDone{});
    }
    ~ServiceServer() { runtime_.stop(); }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // The service address the Link stores, e.g. "https://localhost:1234/base/".
    std::string address(const std::string& path = "") const {
        return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port()) +
               path;
    }

    // Answers POST /links/claim with this token (a claim endpoint on the same origin).
    void claim_token(std::string token) {
        std::lock_guard lock(mutex_);
        claim_token_ = std::move(token);
    }

    void script(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }

    std::size_t accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    std::size_t tls_failures() const {
        std::lock_guard lock(mutex_);
        return tls_failures_;
    }
    std::vector<http::request<http::string_body>> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The claim requests it answered.
    std::vector<http::request<http::string_body>> claims() const {
        std::lock_guard lock(mutex_);
        return claims_;
    }
    std::vector<Clock::time_point> request_times() const {
        std::lock_guard lock(mutex_);
        return request_times_;
    }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) {
                co_return;
            }
            {
                std::lock_guard lock(mutex_);
                ++accepted_;
            }
            asio::co_spawn(runtime_.executor(), serve(std::move(socket)), TaskDone{});
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        if (!tls_) {
            websocket::stream<tcp::socket> ws(std::move(socket));
            co_await run(ws);
            co_return;
        }
        websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), *tls_);
        auto [error] = co_await ws.next_layer().async_handshake(
            asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (error) {
            std::lock_guard lock(mutex_);
            ++tls_failures_;
            co_return;
        }
        co_await run(ws);
    }

    template <typename Next>
    asio::awaitable<void> run(websocket::stream<Next>& ws) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [error, size] = co_await http::async_read(ws.next_layer(), buffer, request,
                                                       asio::as_tuple(asio::use_awaitable));
        if (error) {
            co_return;
        }
        if (request.method() == http::verb::post && request.target() == "/links/claim") {
            {
                std::lock_guard lock(mutex_);
                claims_.push_back(request);
            }
            co_await answer_claim(ws.next_layer());
            co_return;
        }
        Script script;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            request_times_.push_back(Clock::now());
            script = script_;
        }
        SessionOn<Next> session(ws, std::move(request));
        co_await script(session);
    }

    template <typename Stream>
    asio::awaitable<void> answer_claim(Stream& stream) {
        http::response<http::string_body> response(http::status::created, 11);
        {
            std::lock_guard lock(mutex_);
            response.body() = R"({"linkId":"L-1","token":")" + claim_token_ + R"("})";
        }
        response.set(http::field::content_type, "application/json");
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    }

    Runtime runtime_{1};
    tcp::acceptor acceptor_;
    std::optional<asio::ssl::context> tls_;
    mutable std::mutex mutex_;
    Script script_ = [](Session& session) -> asio::awaitable<void> {
        co_await session.accept();
        while (co_await session.read()) {
        }
    };
    std::string claim_token_ = "claimed-token";
    std::size_t accepted_ = 0;
    std::size_t tls_failures_ = 0;
    std::vector<http::request<http::string_body>> requests_;
    std::vector<http::request<http::string_body>> claims_;
    std::vector<Clock::time_point> request_times_;
};

// Sessions of a script that accepts and then reads until the Link closes.
struct Sessions {
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
};

inline ServiceServer::Script accept_and_read(std::shared_ptr<Sessions> sessions) {
    return [sessions](Session& session) -> asio::awaitable<void> {
        co_await session.accept();
        ++sessions->opened;
        while (co_await session.read()) {
        }
        ++sessions->closed;
    };
}

}  // namespace plumtide::agent::test
