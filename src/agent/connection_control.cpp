#include "agent/connection_control.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <mutex>
#include <optional>

#include "config/settings.hpp"

namespace plumtide::agent {

namespace asio = boost::asio;

struct ConnectionControl::State {
    State(asio::any_io_executor executor, ConnectionOptions connection_options)
        : workers(std::move(executor)), options(std::move(connection_options)) {}

    asio::any_io_executor workers;
    ConnectionOptions options;

    struct Running {
        std::uint64_t id;
        asio::strand<asio::any_io_executor> strand;
        std::shared_ptr<asio::cancellation_signal> stop;
    };

    // Serialises start, stop and a loop's own ending, so a loop that was stopped can never
    // clear the mark or remove the token of the loop that replaced it.
    std::mutex mutex;
    std::uint64_t last_id = 0;
    std::optional<Running> running;

    void cancel_running() {
        if (running) {
            asio::dispatch(running->strand, [stop = running->stop] {
                stop->emit(asio::cancellation_type::terminal);
            });
            running.reset();
        }
    }

    // Called when a loop task ends, however it ends.
    struct LoopDone {
        std::shared_ptr<State> state;
        std::uint64_t id;
        App* app;
        // The task's cancellation slot lives in this signal: it must outlive the task.
        std::shared_ptr<asio::cancellation_signal> signal;

        void operator()(std::exception_ptr) const noexcept {
            std::lock_guard lock(state->mutex);
            // Only a loop that died of an unexpected fault is still current here: clear the
            // mark so pairing can start a new one.
            if (state->running && state->running->id == id) {
                state->running.reset();
                app->connection_running().store(false);
            }
        }
    };
};

ConnectionControl::ConnectionControl(asio::any_io_executor workers, ConnectionOptions options)
    : state_(std::make_shared<State>(std::move(workers), std::move(options))) {}

ConnectionControl::~ConnectionControl() {
    std::lock_guard lock(state_->mutex);
    state_->cancel_running();
}

void ConnectionControl::start(App& app) {
    std::lock_guard lock(state_->mutex);
    if (app.connection_running().exchange(true)) {
        return;
    }
    const auto& dir = app.settings_dir();
    auto settings = config::load_settings(dir);
    auto token = config::read_link_token(dir);
    if (!settings.server || !token) {
        app.connection_running().store(false);
        return;
    }
    const std::uint64_t id = ++state_->last_id;
    State::Running running{id, asio::make_strand(state_->workers),
                           std::make_shared<asio::cancellation_signal>()};
    ConnectionInputs inputs{std::move(*settings.server), std::move(*token),
                            std::make_shared<const HostsMap>(std::move(settings.hosts))};
    auto on_rejected = [state = state_, id, &app] {
        std::lock_guard rejected_lock(state->mutex);
        if (state->running && state->running->id == id) {
            state->running.reset();
            forget_pairing(app);
        }
    };
    asio::co_spawn(running.strand,
                   connection_loop(app, std::move(inputs), state_->options, state_->workers,
                                   std::move(on_rejected)),
                   asio::bind_cancellation_slot(running.stop->slot(),
                                                State::LoopDone{state_, id, &app, running.stop}));
    state_->running = std::move(running);
}

void ConnectionControl::stop(App& app) {
    std::lock_guard lock(state_->mutex);
    state_->cancel_running();
    app.connection_running().store(false);
}

bool ConnectionControl::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.has_value();
}

}  // namespace plumtide::agent
