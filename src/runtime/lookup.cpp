#include "runtime/lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace plumtide {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Endpoints = std::expected<std::vector<tcp::endpoint>, error_code>;

namespace {

error_code lookup_error(int status, int saved_errno) {
    switch (status) {
        case EAI_AGAIN:
            return asio::error::host_not_found_try_again;
        case EAI_BADFLAGS:
            return asio::error::invalid_argument;
        case EAI_FAIL:
            return asio::error::no_recovery;
        case EAI_FAMILY:
            return asio::error::address_family_not_supported;
        case EAI_MEMORY:
            return asio::error::no_memory;
        case EAI_NONAME:
        case EAI_ADDRFAMILY:
        case EAI_NODATA:
            return asio::error::host_not_found;
        case EAI_SERVICE:
            return asio::error::service_not_found;
        case EAI_SOCKTYPE:
            return asio::error::socket_type_not_supported;
        default:
            return {saved_errno, boost::system::system_category()};
    }
}

struct FreeAddresses {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

Endpoints get_addresses(const std::string& host, const std::string& port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    const int saved_errno = errno;
    const std::unique_ptr<addrinfo, FreeAddresses> owner(list);
    if (status != 0) {
        return std::unexpected(lookup_error(status, saved_errno));
    }
    std::vector<tcp::endpoint> endpoints;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        tcp::endpoint endpoint;
        if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
            entry->ai_addrlen <= endpoint.capacity()) {
            std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
            endpoint.resize(entry->ai_addrlen);
            endpoints.push_back(endpoint);
        }
    }
    if (endpoints.empty()) {
        return std::unexpected(asio::error::host_not_found);
    }
    return endpoints;
}

// Filled by the lookup thread, read by the waiter once the thread has signalled.
struct Answer {
    Endpoints endpoints = std::unexpected(asio::error::operation_aborted);
    std::atomic<bool> ready{false};
};

}  // namespace

asio::awaitable<Endpoints> look_up(std::string host, std::string port) {
    // A numeric-only lookup reads an IP literal without asking any name service.
    auto literal = get_addresses(host, port, AI_NUMERICHOST);
    if (literal || literal.error() != asio::error::host_not_found) {
        co_return literal;
    }

    // The thread signals through one end of a socket pair and the waiter owns the other: a
    // waiter that has gone closes its end, and the thread's signal then fails harmlessly.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        co_return std::unexpected(error_code(errno, boost::system::system_category()));
    }
    const int signal_end = ends[1];
    asio::posix::stream_descriptor wake(co_await asio::this_coro::executor);
    error_code assign_error;
    wake.assign(ends[0], assign_error);
    if (assign_error) {
        ::close(ends[0]);
        ::close(signal_end);
        co_return std::unexpected(assign_error);
    }
    auto answer = std::make_shared<Answer>();
    try {
        std::thread([answer, host = std::move(host), port = std::move(port), signal_end] {
            answer->endpoints = get_addresses(host, port, 0);
            answer->ready.store(true, std::memory_order_release);
            const char byte = 1;
            [[maybe_unused]] const auto sent = ::send(signal_end, &byte, 1, MSG_NOSIGNAL);
            ::close(signal_end);
        }).detach();
    } catch (const std::system_error& error) {
        ::close(signal_end);
        co_return std::unexpected(
            error_code(error.code().value(), boost::system::system_category()));
    }

    // The thread's byte is read, not merely waited for. Asio's reactor reuses its record of a
    // closed descriptor for the next one it registers, so an event it fetched for a socket that
    // was closed just before can wake this wait before the answer exists; a read that finds
    // nothing simply waits again.
    char byte = 0;
    auto [read_error, size] =
        co_await wake.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    if (read_error && read_error != asio::error::eof) {
        co_return std::unexpected(read_error);
    }
    if (!answer->ready.load(std::memory_order_acquire)) {
        co_return std::unexpected(asio::error::operation_aborted);
    }
    co_return std::move(answer->endpoints);
}

}  // namespace plumtide
