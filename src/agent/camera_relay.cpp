// The camera relay cycle and its frame forwarder.
#include "agent/camera_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <exception>

#include "camera/camera.hpp"

namespace plumtide::agent {

namespace asio = boost::asio;
using proto::CameraState;
using Clock = std::chrono::steady_clock;

namespace {

// A closed queue drops the item; the relay goes on regardless. The item is built here as a
// local: g++ 12 mishandles aggregate temporaries passed into coroutines.
asio::awaitable<void> report(const OutgoingSender& outgoing, const std::string& printer_id,
                             CameraState state) {
    Outgoing item{Outgoing::Camera{printer_id, state}};
    co_await outgoing->async_send(boost::system::error_code{}, std::move(item),
                                  asio::as_tuple(asio::use_awaitable));
}

// Retries every address_retry until address_limit has passed; the first look is immediate.
asio::awaitable<std::optional<std::string>> search_address(const RelayInputs& inputs,
                                                           const std::string& serial) {
    const auto deadline = Clock::now() + inputs.timings.address_limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto address = resolve_printer_address(inputs.discovery.get(), inputs.hosts.get(), serial);
        if (address || Clock::now() >= deadline) {
            co_return address;
        }
        timer.expires_after(inputs.timings.address_retry);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Runs the transport, then ends the forwarder once it has taken the last picture.
asio::awaitable<CameraState> stream_then_finish(std::string address, proto::Printer printer,
                                                std::shared_ptr<camera::FrameChannel> frames,
                                                Timings timings) {
    // Closing on every exit (also cancellation) lets the forwarder end.
    struct CloseOnExit {
        camera::FrameChannel& channel;
        ~CloseOnExit() { channel.close(); }
    } close_on_exit{*frames};
    std::string access_code = printer.access_code.value_or("");
    const CameraState state = co_await camera::stream_camera(
        std::move(address), std::move(access_code), std::move(printer.model), frames, timings);
    // Queued behind the last picture, so that picture is still forwarded.
    co_await frames->async_send(asio::error::eof, proto::Bytes{},
                                asio::as_tuple(asio::use_awaitable));
    co_return state;
}

asio::awaitable<CameraState> run_cycle(const RelayInputs& inputs) {
    auto printer = co_await inputs.roster->find(inputs.printer_id);
    if (!printer) {
        co_return CameraState::not_found;
    }
    co_await report(inputs.outgoing, inputs.printer_id, CameraState::connecting);
    if (!printer->access_code || printer->access_code->empty()) {
        co_return CameraState::auth_failed;
    }
    auto address = co_await search_address(inputs, printer->serial);
    if (!address) {
        co_return CameraState::not_found;
    }

    const auto executor = co_await asio::this_coro::executor;
    auto frames = std::make_shared<camera::FrameChannel>(executor, camera::frame_channel_capacity);
    // Both run as tasks of their own; cancelling the relay cancels both, and the group waits
    // until both have ended, so nothing of the cycle outlives it.
    auto [order, stream_error, state, forward_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor,
                           stream_then_finish(std::move(*address), std::move(*printer), frames,
                                              inputs.timings),
                           asio::deferred),
            asio::co_spawn(
                executor,
                forward_frames(inputs.printer_id, frames, inputs.outgoing,
                               FramePacer(inputs.timings.frame_gap, inputs.timings.frame_early)),
                asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (stream_error) {
        std::rethrow_exception(stream_error);
    }
    if (forward_error) {
        std::rethrow_exception(forward_error);
    }
    co_return state;
}

// Written without allocating: the exception may be the lack of memory itself.
void log_unexpected_end(const std::string& printer_id, const std::exception_ptr& failure) noexcept {
    const char* what = "unknown exception";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "camera relay %s: cycle ended unexpectedly: %s\n", printer_id.c_str(),
                 what);
}

}  // namespace

std::optional<std::string> resolve_printer_address(const discovery::DiscoveryTable* discovery,
                                                   const HostsMap* hosts,
                                                   const std::string& serial) {
    if (hosts != nullptr) {
        if (const auto it = hosts->find(serial); it != hosts->end()) {
            return it->second;
        }
    }
    if (discovery != nullptr) {
        return discovery->lookup(serial);
    }
    return std::nullopt;
}

asio::awaitable<void> forward_frames(std::string printer_id,
                                     std::shared_ptr<camera::FrameChannel> frames,
                                     OutgoingSender outgoing, FramePacer pacer) {
    // Also on an exception or cancellation: the transport's next send then fails at once.
    struct CloseOnExit {
        camera::FrameChannel& channel;
        ~CloseOnExit() { channel.close(); }
    } close_on_exit{*frames};
    bool live_reported = false;
    for (;;) {
        auto [ec, picture] = co_await frames->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        if (!live_reported) {
            live_reported = true;
            co_await report(outgoing, printer_id, CameraState::live);
        }
        if (!pacer.admit(Clock::now())) {
            continue;  // dropped, not delayed: the next picture is fresher
        }
        // The transport skips what comes before the next turn without handing it over.
        frames->skip_until(pacer.next_turn());
        auto frame = proto::encode_frame(printer_id, picture);
        if (!frame) {
            continue;
        }
        Outgoing item{Outgoing::Frame{std::move(*frame)}};
        co_await outgoing->async_send(boost::system::error_code{}, std::move(item),
                                      asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> run_relay_cycles(RelayInputs inputs, RelayCycle cycle) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        CameraState final_state = CameraState::error;
        std::exception_ptr failure;
        try {
            final_state = co_await cycle(inputs);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // An aborted cycle throws out of its next wait, so no final state is sent for it.
            const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (cancelled != asio::cancellation_type::none) {
                std::rethrow_exception(failure);
            }
            // Anything else (a fault, no memory for a picture) ends this cycle, not the relay:
            // a relay that died would leave its printer silent until the roster changes.
            log_unexpected_end(inputs.printer_id, failure);
        }
        co_await report(inputs.outgoing, inputs.printer_id, final_state);
        timer.expires_after(inputs.timings.relay_wait);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> run_camera_relay(RelayInputs inputs) {
    return run_relay_cycles(std::move(inputs), run_cycle);
}

}  // namespace plumtide::agent
