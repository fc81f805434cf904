/*
 * Turns connection statuses into log lines and wraps a camera relay so that each change of its
 * camera's state is logged. `logged_relay` puts a queue with no room of its own between the relay
 * and the connection's outgoing queue. It runs the relay and a forwarding coroutine side by side,
 * and closes the in-between queue once the group is done. `HeadlessApp::set_status` keeps the last
 * status under a mutex, so a repeat is dropped.
 */
#include "linkd/headless_app.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

namespace plumtide::linkd {

namespace asio = boost::asio;

namespace {

// Maps each status to its log line; the return after the switch covers a value outside the three
// named enumerators.
std::string_view status_line(LinkStatus status) {
    switch (status) {
        case LinkStatus::Unpaired:
            return "status: not paired";
        case LinkStatus::NotStarted:
            return "status: not connected";
        case LinkStatus::Connected:
            return "status: connected";
    }
    return "status: unknown";
}

// Passes everything the relay sends on to the connection's queue, logging camera states that
// differ from the one before. Ends when either queue is closed.
asio::awaitable<void> pass_on(agent::OutgoingSender from, agent::OutgoingSender to,
                              std::string printer_id, Log& log) {
    // Empty at first, so the first camera item is logged whatever its state, since an empty
    // optional differs from any value.
    std::optional<proto::CameraState> last;
    for (;;) {
        auto [receive_error, item] =
            co_await from->async_receive(asio::as_tuple(asio::use_awaitable));
        // Any receive error, whether a closed queue or a cancelled wait, ends forwarding.
        if (receive_error) {
            co_return;
        }
        if (const auto* camera = std::get_if<agent::Outgoing::Camera>(&item.item);
            camera != nullptr && camera->state != last) {
            last = camera->state;
            log.info("camera " + printer_id + ": " +
                     std::string(proto::camera_state_name(camera->state)));
        }
        // Every item is forwarded in the order received, whether or not it was logged.
        auto [send_error] = co_await to->async_send(boost::system::error_code{}, std::move(item),
                                                    asio::as_tuple(asio::use_awaitable));
        if (send_error) {
            co_return;
        }
    }
}

}  // namespace

void HeadlessApp::set_status(LinkStatus status) {
    // The check and the update happen under one lock, so two callers bringing the same new status
    // log it only once.
    std::lock_guard lock(status_mutex_);
    if (last_status_ == status) {
        return;
    }
    last_status_ = status;
    log_.info(status_line(status));
}

agent::RelayFunction logged_relay(agent::RelayFunction relay, Log& log) {
    return [relay = std::move(relay), &log](agent::RelayInputs inputs) -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        // No room of its own: the relay waits on the connection's queue as before.
        auto between = std::make_shared<agent::OutgoingQueue>(executor, 0);
        // From here the relay sends into `between`, while `to` keeps the connection's queue for
        // pass_on to feed.
        agent::OutgoingSender to = std::exchange(inputs.outgoing, between);
        std::string printer_id = inputs.printer_id;
        // Cancelling this (the relay no longer wanted, the connection over) cancels both.
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, relay(std::move(inputs)), asio::deferred),
            asio::co_spawn(executor, pass_on(between, std::move(to), printer_id, log),
                           asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        // wait_for_one cancels the other task when the first ends, and the group completes once
        // both are done; closing then ends the queue for anything still holding it.
        between->close();
    };
}

}  // namespace plumtide::linkd
