// A camera relay stand-in for the registry and connection tests: it reads its printer from the
// roster, reports `connecting`, then waits to be cancelled. It records its start before its
// first suspension (so before any cancellation can reach it), the access code it found, and
// its end.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/connection_context.hpp"

namespace plumtide::agent::test {

// Counts per printer id; the mutex guards the maps because relays run on runtime threads while the
// test thread reads them.
class RelayLog {
  public:
    void started(const std::string& id) {
        std::lock_guard lock(mutex_);
        ++starts_[id];
    }
    // Counts the lookup and keeps only the most recent access code for that id.
    void found(const std::string& id, const std::string& access_code) {
        std::lock_guard lock(mutex_);
        ++finds_[id];
        last_code_[id] = access_code;
    }
    void stopped(const std::string& id) {
        std::lock_guard lock(mutex_);
        ++stops_[id];
    }
    int starts(const std::string& id) const {
        std::lock_guard lock(mutex_);
        return count(starts_, id);
    }
    int stops(const std::string& id) const {
        std::lock_guard lock(mutex_);
        return count(stops_, id);
    }
    int finds(const std::string& id) const {
        std::lock_guard lock(mutex_);
        return count(finds_, id);
    }
    std::map<std::string, int> all_starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    std::map<std::string, int> all_stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    // An empty string when the id was never found.
    std::string last_code(const std::string& id) const {
        std::lock_guard lock(mutex_);
        const auto it = last_code_.find(id);
        return it == last_code_.end() ? std::string() : it->second;
    }

  private:
    // An id that never appeared reads as 0.
    static int count(const std::map<std::string, int>& counts, const std::string& id) {
        const auto it = counts.find(id);
        return it == counts.end() ? 0 : it->second;
    }

    mutable std::mutex mutex_;
    std::map<std::string, int> starts_;
    std::map<std::string, int> stops_;
    std::map<std::string, int> finds_;
    std::map<std::string, std::string> last_code_;
};

inline boost::asio::awaitable<void> recording_relay(std::shared_ptr<RelayLog> log,
                                                    RelayInputs inputs) {
    namespace asio = boost::asio;
    // Its destructor records the stop however the coroutine ends, including by cancellation during
    // a suspension; the references point at the log and printer id held in the coroutine frame.
    struct StopRecord {
        RelayLog& log;
        const std::string& id;
        ~StopRecord() { log.stopped(id); }
    } stop_record{*log, inputs.printer_id};

    // Before the first co_await, so a start is always recorded before any cancellation can end the
    // relay.
    log->started(inputs.printer_id);
    const auto printer = co_await inputs.roster->find(inputs.printer_id);
    // "?" when the roster has no such printer, an empty string when the printer has no access
    // code.
    log->found(inputs.printer_id, printer ? printer->access_code.value_or("") : "?");
    Outgoing state{Outgoing::Camera{inputs.printer_id, proto::CameraState::connecting}};
    co_await inputs.outgoing->async_send(boost::system::error_code{}, std::move(state),
                                         asio::use_awaitable);
    // A timer set to the largest time point never fires: only cancellation ends this wait, and
    // that exit runs StopRecord.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

// Each call starts a fresh relay coroutine; all of them write to the same log.
inline RelayFunction recording_relay_function(std::shared_ptr<RelayLog> log) {
    return [log](RelayInputs inputs) { return recording_relay(log, std::move(inputs)); };
}

}  // namespace plumtide::agent::test
