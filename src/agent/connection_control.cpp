#include "agent/connection_control.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "config/settings.hpp"

namespace plumtide::agent {

namespace asio = boost::asio;

namespace {

std::string describe(std::exception_ptr error) {
    if (!error) {
        return "no error reported";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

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

    // Serialises start, restart, stop, a loop's own ending and every status a loop reports, so
    // a loop that was stopped can never clear the mark, remove the token or show its status
    // after the loop that replaced it.
    std::mutex mutex;
    std::uint64_t last_id = 0;
    std::optional<Running> running;

    bool is_current(std::uint64_t id) const { return running && running->id == id; }

    void cancel_running() {
        if (running) {
            asio::dispatch(running->strand, [stop = running->stop] {
                stop->emit(asio::cancellation_type::terminal);
            });
            running.reset();
        }
    }

    // Starts a loop with the stored address and token, showing NotStarted first when
    // `announce`; false when either is missing.
    bool start_locked(App& app, const std::shared_ptr<State>& self, bool announce);

    // One loop's view of the App: its statuses reach the App only while the loop is current.
    class LoopApp final : public App {
      public:
        LoopApp(std::shared_ptr<State> state, std::uint64_t id, App& app)
            : state_(std::move(state)), id_(id), app_(app) {}

        void set_status(LinkStatus status) override {
            std::lock_guard lock(state_->mutex);
            if (state_->is_current(id_)) {
                app_.set_status(status);
            }
        }
        void show_view(std::string_view view) override { app_.show_view(view); }
        void emit(std::string_view event, EventPayload payload) override {
            app_.emit(event, std::move(payload));
        }
        const std::filesystem::path& settings_dir() const override { return app_.settings_dir(); }
        std::atomic<bool>& connection_running() override { return app_.connection_running(); }
        void start_connection() override { app_.start_connection(); }
        void restart_connection() override { app_.restart_connection(); }
        std::mutex& pairing_mutex() override { return app_.pairing_mutex(); }

      private:
        std::shared_ptr<State> state_;
        std::uint64_t id_;
        App& app_;
    };

    // Called when a loop task ends, however it ends.
    struct LoopDone {
        std::shared_ptr<State> state;
        std::uint64_t id;
        App* app;
        // The task's cancellation slot lives in this signal: it must outlive the task.
        std::shared_ptr<asio::cancellation_signal> signal;
        // Keeps the loop's view of the App alive for as long as the loop.
        std::shared_ptr<App> view;

        void operator()(std::exception_ptr error) const noexcept {
            std::lock_guard lock(state->mutex);
            // A loop that was stopped or rejected is no longer current: only one that died of
            // an unexpected fault gets here. It may have shown Connected; it runs no more.
            if (!state->is_current(id)) {
                return;
            }
            std::fprintf(stderr, "plumtide-link: the service connection ended unexpectedly: %s\n",
                         describe(error).c_str());
            state->running.reset();
            app->set_status(LinkStatus::NotStarted);
            app->connection_running().store(false);
        }
    };
};

bool ConnectionControl::State::start_locked(App& app, const std::shared_ptr<State>& self,
                                            bool announce) {
    const auto& dir = app.settings_dir();
    auto settings = config::load_settings(dir);
    auto token = config::read_link_token(dir);
    if (!settings.server || !token) {
        return false;
    }
    const std::uint64_t id = ++last_id;
    Running started{id, asio::make_strand(workers), std::make_shared<asio::cancellation_signal>()};
    auto view = std::make_shared<LoopApp>(self, id, app);
    // Rejection forgets only the token this loop was started with: a pairing made meanwhile
    // stored another one, which stays.
    auto on_rejected = [state = self, id, &app, started_with = *token] {
        std::lock_guard pairing_lock(app.pairing_mutex());
        std::lock_guard rejected_lock(state->mutex);
        if (state->is_current(id)) {
            state->running.reset();
            forget_pairing(app, started_with);
        }
    };
    ConnectionInputs inputs{std::move(*settings.server), std::move(*token),
                            std::make_shared<const HostsMap>(std::move(settings.hosts))};
    if (announce) {
        // Before the loop starts, so its own reports come after.
        app.set_status(LinkStatus::NotStarted);
    }
    asio::co_spawn(
        started.strand,
        connection_loop(*view, std::move(inputs), options, workers, std::move(on_rejected)),
        asio::bind_cancellation_slot(started.stop->slot(),
                                     LoopDone{self, id, &app, started.stop, view}));
    running = std::move(started);
    return true;
}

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
    if (!state_->start_locked(app, state_, false)) {
        app.connection_running().store(false);
    }
}

void ConnectionControl::restart(App& app) {
    std::lock_guard lock(state_->mutex);
    // From here on nothing the old loop reports is shown.
    state_->cancel_running();
    app.connection_running().store(state_->start_locked(app, state_, true));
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
