// A loopback HTTPS host for tests of the Link's HTTPS clients: fixed replies by path, replies
// sent in chosen pieces, and a record of the requests it saw.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace plumtide::test {

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> pieces;  // the body, each piece written on its own
    bool content_length = true;       // without it the body ends when the connection closes
    // Runs on the host's thread after piece i went out; may wait for the client to react.
    std::function<void(std::size_t)> after_piece;
    bool silent = false;  // reads the request, then never answers
};

using SeenRequest = boost::beast::http::request<boost::beast::http::string_body>;

class HttpsHost {
  public:
    explicit HttpsHost(const IssuedCertificate& certificate);
    ~HttpsHost();
    HttpsHost(const HttpsHost&) = delete;
    HttpsHost& operator=(const HttpsHost&) = delete;

    std::uint16_t port() const { return port_; }
    // https://127.0.0.1:<port><path>
    std::string url(std::string_view path) const;
    // Unknown paths get 404.
    void set(const std::string& path, Reply reply);

    std::vector<SeenRequest> requests() const;
    std::size_t count(std::string_view path) const;
    // Waits until `path` has been asked for at least n times.
    bool wait_for(std::string_view path, std::size_t n, std::chrono::seconds limit) const;

  private:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(Stream stream);

    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Reply, std::less<>> replies_;
    std::vector<SeenRequest> seen_;

    std::thread thread_;
};

}  // namespace plumtide::test
