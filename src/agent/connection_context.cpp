/*
 * Keeps one connection's printer roster and its running camera relays, and turns service messages
 * into relay starts and stops. handle sends a printer list to handle_printers and a demand to
 * handle_demand, and ignores any other message. handle_printers swaps the roster under its async
 * mutex, then restarts the relays that are still listed. handle_demand keeps the requested ids
 * that are in the roster. Both end in sync_cameras, which matches the registry to a wanted set.
 * Each relay runs on its own strand with its own cancellation signal, and the destructor stops
 * them all.
 */
#include "agent/connection_context.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include "runtime/runtime.hpp"

namespace plumtide::agent {

namespace asio = boost::asio;

namespace {

// Passed to co_spawn as RelayDone{{}, stop}: the base is value-initialised and the signal is
// shared with the registry entry.
struct RelayDone : TaskDone {
    // The relay's cancellation slot lives in this signal: it must outlive the relay.
    std::shared_ptr<asio::cancellation_signal> signal;
};

}  // namespace

ConnectionContext::ConnectionContext(asio::any_io_executor relays, OutgoingSender outgoing,
                                     std::shared_ptr<discovery::DiscoveryTable> discovery,
                                     std::shared_ptr<const HostsMap> hosts, Timings timings,
                                     RelayFunction relay)
    : relays_(relays),
      outgoing_(std::move(outgoing)),
      discovery_(std::move(discovery)),
      hosts_(std::move(hosts)),
      timings_(timings),
      relay_(std::move(relay)),
      roster_(std::make_shared<Roster>(relays)) {}

ConnectionContext::~ConnectionContext() {
    // An empty wanted set cancels and erases every entry; the relays finish later on their
    // strands, holding their own copies of the shared pointers in RelayInputs.
    sync_cameras({});
}

asio::awaitable<void> ConnectionContext::handle_printers(std::vector<proto::Printer> printers) {
    std::map<std::string, proto::Printer> fresh;
    for (auto& printer : printers) {
        std::string id = printer.printer_id;
        // Duplicate ids collapse to one entry: given A(v1), B, A(v2), the map ends as {A: v2, B}.
        fresh.insert_or_assign(std::move(id), std::move(printer));  // a later record wins
    }
    const std::vector<std::string> were_running = running_relays();
    {
        auto guard = co_await roster_->mutex.lock();
        roster_->printers = fresh;
    }
    // Every relay restarts, so each works with its new record and reports its states anew.
    sync_cameras({});
    // Running {A, C} with a new roster {A, B} restarts only A; B waits for a demand, and C stays
    // stopped.
    std::set<std::string> still_assigned;
    for (const auto& id : were_running) {
        if (fresh.contains(id)) {
            still_assigned.insert(id);
        }
    }
    sync_cameras(still_assigned);
}

asio::awaitable<void> ConnectionContext::handle_demand(std::vector<std::string> printer_ids) {
    std::set<std::string> wanted;
    {
        // The lock covers only the membership check and is released before sync_cameras; unknown
        // ids are dropped, and an empty list stops every relay.
        auto guard = co_await roster_->mutex.lock();
        for (auto& id : printer_ids) {
            if (roster_->printers.contains(id)) {
                wanted.insert(std::move(id));
            }
        }
    }
    sync_cameras(wanted);
}

asio::awaitable<void> ConnectionContext::handle(proto::Incoming message) {
    if (auto* printers = std::get_if<proto::Incoming::Printers>(&message.message)) {
        co_await handle_printers(std::move(printers->printers));
    } else if (auto* demand = std::get_if<proto::Incoming::Demand>(&message.message)) {
        co_await handle_demand(std::move(demand->printer_ids));
    }
}

void ConnectionContext::sync_cameras(const std::set<std::string>& wanted) {
    // First pass: erase returns the next iterator, so the loop advances only when the entry is
    // kept.
    for (auto it = registry_.begin(); it != registry_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
        } else {
            cancel(it->second);
            it = registry_.erase(it);
        }
    }
    // Second pass: ids that survived the first pass already run and are left untouched.
    for (const auto& id : wanted) {
        if (!registry_.contains(id)) {
            start_relay(id);
        }
    }
}

// registry_ is a std::map, so the ids come out sorted.
std::vector<std::string> ConnectionContext::running_relays() const {
    std::vector<std::string> ids;
    ids.reserve(registry_.size());
    for (const auto& [id, relay] : registry_) {
        ids.push_back(id);
    }
    return ids;
}

void ConnectionContext::start_relay(const std::string& printer_id) {
    RunningRelay relay{asio::make_strand(relays_), std::make_shared<asio::cancellation_signal>()};
    RelayInputs inputs{printer_id, roster_, outgoing_, discovery_, hosts_, timings_};
    asio::co_spawn(relay.strand, relay_(std::move(inputs)),
                   asio::bind_cancellation_slot(relay.stop->slot(), RelayDone{{}, relay.stop}));
    // Inserted after the spawn; sync_cameras calls this only for ids not yet registered, so
    // emplace never meets a duplicate.
    registry_.emplace(printer_id, std::move(relay));
}

// stop is copied into the lambda because the caller erases the registry entry right after this
// returns.
void ConnectionContext::cancel(const RunningRelay& relay) {
    // The signal is emitted on the relay's own strand, never beside its running code; the
    // relay ends at its next suspension and releases what it opened.
    asio::dispatch(relay.strand,
                   [stop = relay.stop] { stop->emit(asio::cancellation_type::terminal); });
}

}  // namespace plumtide::agent
