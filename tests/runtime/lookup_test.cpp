#include "runtime/lookup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <optional>

namespace plumtide {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

// Asio's reactor hands the record of a closed descriptor to the next one registered, and an
// event it has already fetched for the old one is then delivered to the new one. Here the
// event is made certain: a socket turns readable, the reactor fetches that, and before the
// event is handled the socket is closed and a lookup starts its wait. That stale event must
// not end the lookup before its thread has answered.
TEST(LookUp, AnEventLeftOverFromAClosedSocketDoesNotEndTheWait) {
    asio::io_context io;
    stream_protocol::socket readable(io);
    stream_protocol::socket writer(io);
    asio::local::connect_pair(readable, writer);
    asio::write(writer, asio::buffer("x", 1));
    readable.async_wait(stream_protocol::socket::wait_read, [](boost::system::error_code) {});

    std::optional<std::expected<std::vector<asio::ip::tcp::endpoint>, boost::system::error_code>>
        result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            readable.close();
            result = co_await look_up("localhost", "8080");
        },
        [](std::exception_ptr) {});
    io.run();

    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().message();
    ASSERT_FALSE((*result)->empty());
    for (const auto& endpoint : **result) {
        EXPECT_TRUE(endpoint.address().is_loopback());
        EXPECT_EQ(endpoint.port(), 8080);
    }
}

}  // namespace
}  // namespace plumtide
