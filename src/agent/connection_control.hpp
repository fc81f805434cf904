// Starts the service connection at most once, restarts it after a pairing, and stops it when
// the user disconnects. The shell's App::start_connection, App::restart_connection and its
// Disconnect action call into one of these. It must be destroyed before the runtime whose
// executor it was given, and the App it is handed must outlive the loops it starts.
//
// Each loop reports through its own view of the App that passes set_status on only while that
// loop is the current one, checked under this object's lock: a loop that was stopped or replaced
// can never show its status afterwards. So set_status is called while holding this lock and must
// not call back into start, restart or stop synchronously. Lock order: the App's pairing_mutex,
// then this object's lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "agent/connection.hpp"
#include "runtime/app.hpp"

namespace plumtide::agent {

class ConnectionControl {
  public:
    ConnectionControl(boost::asio::any_io_executor workers, ConnectionOptions options = {});
    // Cancels a loop still running.
    ~ConnectionControl();
    ConnectionControl(const ConnectionControl&) = delete;
    ConnectionControl& operator=(const ConnectionControl&) = delete;

    // Sets the connection-running mark; when it was clear and a service address and a token
    // are stored, starts a loop with them, else clears the mark again.
    void start(App& app);

    // After a pairing (the caller holds the App's pairing_mutex): cancels the running loop, then,
    // when an address and a token are stored, shows NotStarted and starts a loop with them.
    void restart(App& app);

    // Disconnect: cancels the running loop (its relays and discovery end with it) and clears
    // the mark. Nothing the stopped loop reports is shown from here on.
    void stop(App& app);

    // True while a loop started here has neither ended nor been stopped.
    bool running() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace plumtide::agent
