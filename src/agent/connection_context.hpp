// What one service connection keeps: the printer roster, the running camera relays and what
// every relay is started with. Dropped when the connection ends, which stops every relay.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/camera_relay.hpp"
#include "agent/outgoing.hpp"
#include "agent/roster.hpp"
#include "discovery/discovery.hpp"
#include "proto/proto.hpp"
#include "runtime/timings.hpp"

namespace plumtide::agent {

// Starts one relay's work; run_camera_relay in the product.
using RelayFunction = std::function<boost::asio::awaitable<void>(RelayInputs)>;

class ConnectionContext {
  public:
    // Relays run on strands of `relays`, each on its own.
    ConnectionContext(boost::asio::any_io_executor relays, OutgoingSender outgoing,
                      std::shared_ptr<discovery::DiscoveryTable> discovery,
                      std::shared_ptr<const HostsMap> hosts, Timings timings,
                      RelayFunction relay = run_camera_relay);
    // Cancels every relay; none of them sends a final state.
    ~ConnectionContext();
    ConnectionContext(const ConnectionContext&) = delete;
    ConnectionContext& operator=(const ConnectionContext&) = delete;

    // Replaces the roster; relays still assigned start again with the new records.
    boost::asio::awaitable<void> handle_printers(std::vector<proto::Printer> printers);
    // Runs a relay for exactly the named printers that are in the roster.
    boost::asio::awaitable<void> handle_demand(std::vector<std::string> printer_ids);
    boost::asio::awaitable<void> handle(proto::Incoming message);

    // Stops relays not wanted, starts the wanted ones that do not run; leaves the others.
    void sync_cameras(const std::set<std::string>& wanted);

    // Printer ids with a running relay, in order.
    std::vector<std::string> running_relays() const;
    const std::shared_ptr<Roster>& roster() const { return roster_; }

  private:
    struct RunningRelay {
        boost::asio::strand<boost::asio::any_io_executor> strand;
        std::shared_ptr<boost::asio::cancellation_signal> stop;
    };

    void start_relay(const std::string& printer_id);
    static void cancel(const RunningRelay& relay);

    boost::asio::any_io_executor relays_;
    OutgoingSender outgoing_;
    std::shared_ptr<discovery::DiscoveryTable> discovery_;
    std::shared_ptr<const HostsMap> hosts_;
    Timings timings_;
    RelayFunction relay_;
    std::shared_ptr<Roster> roster_;
    std::map<std::string, RunningRelay> registry_;  // printer id -> its relay; this task only
};

}  // namespace plumtide::agent
