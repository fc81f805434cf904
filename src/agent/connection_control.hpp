// Starts the service connection at most once, and stops it when the user disconnects.
// The shell's App::start_connection and its Disconnect action call into one of these. It must
// be destroyed before the runtime whose executor it was given, and the App it is handed must
// outlive the loops it starts. A loop calls the App's set_status while holding this object's
// lock, so set_status must not call back into start or stop synchronously.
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

    // Disconnect: cancels the running loop (its relays and discovery end with it) and clears
    // the mark, so the tray never shows Unpaired while cameras still stream.
    void stop(App& app);

    // True while a loop started here has neither ended nor been stopped.
    bool running() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace plumtide::agent
