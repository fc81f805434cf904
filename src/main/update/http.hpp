// HTTPS GET through libcurl on a thread of its own, so no runtime thread waits for the network.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/timings.hpp"

namespace plumtide::update {

struct HttpGet {
    std::string url;
    std::string accept;
    std::string user_agent;
    std::optional<std::filesystem::path> ca_file;  // trusted roots; the system's when absent
    // Longest wait for the connection, and longest time without a byte once connected.
    Duration stall_limit = std::chrono::seconds(60);
    // Longest time for the whole transfer, redirects included.
    Duration time_limit = std::chrono::minutes(10);
    // Largest body taken: a larger Content-Length is refused before the body, and a body that
    // grows past it ends the transfer.
    std::uint64_t body_limit = 0;  // every caller names its own
};

struct HttpAnswer {
    long status = 0;
    std::string body;  // kept for a 2xx status only
};

// Called on the transfer's thread for every piece of a 2xx body: its length, and the
// Content-Length when the server sent one.
using ChunkHandler = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// Follows redirects, over HTTPS only. A transport failure is its text; any status is an answer.
// Cancelling the awaiting task stops the transfer and waits for its thread.
boost::asio::awaitable<std::expected<HttpAnswer, std::string>> http_get(HttpGet request,
                                                                        ChunkHandler on_chunk = {});

}  // namespace plumtide::update
