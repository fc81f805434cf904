// The printer roster and relay registry with relays that only report their states: which
// messages start, stop and restart which relays, and the outgoing queue's bound.
#include "agent/connection_context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <variant>

#include "recording_relay.hpp"
#include "runtime/runtime.hpp"
#include "support/helpers.hpp"

namespace plumtide::agent {
namespace {

namespace asio = boost::asio;
using plumtide::test::wait_until;
using test::RelayLog;
using namespace std::chrono_literals;

// Builds a roster entry whose serial is derived from the id, with the given access code and the
// model X1C.
proto::Printer printer(std::string id, std::string code = "code") {
    return proto::Printer{id, "SERIAL-" + id, std::move(code), "X1C"};
}

using Printers = std::vector<proto::Printer>;
using Demand = std::vector<std::string>;
using Step = std::variant<Printers, Demand>;

class ContextTest : public ::testing::Test {
  protected:
    ContextTest() { make_context(); }
    ~ContextTest() override {
        // The context is dropped first, while the runtime's threads still run to carry out its
        // relays' stops; only then are the threads stopped.
        context_.reset();
        runtime_.stop();
    }

    void make_context() {
        // emplace destroys any previous context first. Relays built through
        // recording_relay_function write to whichever log_ is current, so each case gets a fresh
        // log.
        context_.emplace(runtime_.executor(), queue_, std::make_shared<discovery::DiscoveryTable>(),
                         std::make_shared<const HostsMap>(), Timings{},
                         test::recording_relay_function(log_));
    }

    // Handles one message on the connection's strand, as the connection does.
    void handle(const Step& step) {
        // The task is built here, then spawned on strand_. Waiting on the future blocks until the
        // message is fully handled, so steps run strictly in order.
        auto task = std::holds_alternative<Printers>(step)
                        ? context_->handle_printers(std::get<Printers>(step))
                        : context_->handle_demand(std::get<Demand>(step));
        asio::co_spawn(strand_, std::move(task), asio::use_future).get();
    }

    // Every stopped relay has recorded its end, every running one its start and its record.
    // (Waiting for this after each step means every relay read its record before any stop.)
    bool settled() const {
        // Once the context is gone nothing counts as running, so settled then needs each started
        // relay to have stopped as often as it started.
        const auto running = context_ ? context_->running_relays() : std::vector<std::string>{};
        auto ids = log_->all_starts();
        for (const auto& id : running) {
            // A running relay has exactly one more start than stops, and one record lookup per
            // start. Example: A started twice, stopped once, found twice is settled; found once is
            // not.
            if (log_->starts(id) != log_->stops(id) + 1 || log_->finds(id) != log_->starts(id)) {
                return false;
            }
            ids.erase(id);
        }
        for (const auto& [id, starts] : ids) {
            if (starts != log_->stops(id)) {
                return false;
            }
        }
        return true;
    }

    Runtime runtime_{2};
    asio::strand<asio::any_io_executor> strand_ = asio::make_strand(runtime_.executor());
    std::shared_ptr<RelayLog> log_ = std::make_shared<RelayLog>();
    OutgoingSender queue_ =
        std::make_shared<OutgoingQueue>(runtime_.executor(), outgoing_queue_capacity);
    std::optional<ConnectionContext> context_;
};

struct RosterCase {
    std::string name;
    std::vector<Step> steps;
    // Expected relays still running, relay starts per printer, the access code each running relay
    // last read, and the roster kept by the context.
    std::vector<std::string> running;          // relays running at the end
    std::map<std::string, int> starts;         // relays started per printer
    std::map<std::string, std::string> codes;  // access code the running relay read
    std::map<std::string, proto::Printer> roster;
};

TEST_F(ContextTest, PrintersAndDemandDriveTheRelays) {
    const auto a1 = printer("A", "code-1");
    const auto a2 = printer("A", "code-2");
    const auto b = printer("B");
    const auto printer_c = printer("C");
    // Each case replays its steps on a fresh context. In the identical-list case, re-sending the
    // list counts a second start for A.
    const std::vector<RosterCase> cases = {
        {"a demand before any printer list starts nothing and is not remembered",
         {Demand{"A"}, Printers{a1, b}},
         {},
         {},
         {},
         {{"A", a1}, {"B", b}}},
        {"only printers in the roster get a relay, each once",
         {Printers{a1, b}, Demand{"A", "A", "X"}},
         {"A"},
         {{"A", 1}},
         {{"A", "code-1"}},
         {{"A", a1}, {"B", b}}},
        {"a repeated demand leaves running relays alone",
         {Printers{a1, b}, Demand{"A"}, Demand{"B", "A"}},
         {"A", "B"},
         {{"A", 1}, {"B", 1}},
         {},
         {{"A", a1}, {"B", b}}},
        {"an empty demand stops every relay",
         {Printers{a1, b}, Demand{"A", "B"}, Demand{}},
         {},
         {{"A", 1}, {"B", 1}},
         {},
         {{"A", a1}, {"B", b}}},
        {"a new access code restarts the relay, which reads the new record",
         {Printers{a1, b}, Demand{"A"}, Printers{a2, b}},
         {"A"},
         {{"A", 2}},
         {{"A", "code-2"}},
         {{"A", a2}, {"B", b}}},
        {"a printer dropped from the list loses its relay, and demands for it start nothing",
         {Printers{a1, b}, Demand{"A", "B"}, Printers{b}, Demand{"A", "B"}},
         {"B"},
         {{"A", 1}, {"B", 2}},
         {},
         {{"B", b}}},
        {"an identical list restarts every running relay",
         {Printers{a1, b}, Demand{"A"}, Printers{a1, b}},
         {"A"},
         {{"A", 2}},
         {{"A", "code-1"}},
         {{"A", a1}, {"B", b}}},
        {"a printer added to the list gets no relay until demanded",
         {Printers{a1}, Demand{"A"}, Printers{a1, printer_c}},
         {"A"},
         {{"A", 2}},
         {},
         {{"A", a1}, {"C", printer_c}}},
        {"of two records with one id the later one is kept",
         {Printers{a1, b, a2}, Demand{"A"}},
         {"A"},
         {{"A", 1}},
         {{"A", "code-2"}},
         {{"A", a2}, {"B", b}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Relays of the previous case have all stopped by now, so the new log starts empty.
        log_ = std::make_shared<RelayLog>();
        make_context();
        for (const auto& step : c.steps) {
            handle(step);
            ASSERT_TRUE(wait_until([&] { return settled(); }));
        }
        EXPECT_EQ(context_->running_relays(), c.running);
        EXPECT_EQ(log_->all_starts(), c.starts);
        for (const auto& [id, code] : c.codes) {
            EXPECT_EQ(log_->last_code(id), code) << id;
        }
        EXPECT_EQ(context_->roster()->printers, c.roster);
        context_.reset();
        // All of this case's relays must have recorded their stops before the queue is drained.
        ASSERT_TRUE(wait_until([&] { return settled(); }));
        // Discards whatever states this case's relays queued, so leftovers cannot fill the bounded
        // queue in the next case.
        while (queue_->try_receive([](auto, auto) {})) {
        }
    }
}

TEST_F(ContextTest, DroppingTheContextStopsEveryRelay) {
    handle(Printers{printer("A"), printer("B"), printer("C")});
    handle(Demand{"A", "B", "C"});
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    context_.reset();
    EXPECT_TRUE(wait_until(
        [&] { return log_->stops("A") == 1 && log_->stops("B") == 1 && log_->stops("C") == 1; }));
}

// A relay that reports as fast as the queue lets it, counting what got in.
asio::awaitable<void> flooding_relay(std::shared_ptr<std::atomic<int>> sent, RelayInputs inputs) {
    // Never ends by itself; it stops only when the task is stopped or a send throws.
    for (;;) {
        Outgoing state{Outgoing::Camera{inputs.printer_id, proto::CameraState::live}};
        co_await inputs.outgoing->async_send(boost::system::error_code{}, std::move(state),
                                             asio::use_awaitable);
        ++*sent;
    }
}

TEST_F(ContextTest, ProducersWaitWhileThirtyTwoItemsAreQueued) {
    auto sent = std::make_shared<std::atomic<int>>(0);
    context_.emplace(runtime_.executor(), queue_, std::make_shared<discovery::DiscoveryTable>(),
                     std::make_shared<const HostsMap>(), Timings{}, [sent](RelayInputs inputs) {
                         return flooding_relay(sent, std::move(inputs));
                     });
    handle(Printers{printer("A")});
    handle(Demand{"A"});
    // Nothing reads the queue, so the count stops wherever the bound blocks a send.
    ASSERT_TRUE(wait_until([&] { return sent->load() == 32; }));
    // Gives a 33rd send time to get through if the bound were not kept.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent->load(), 32);  // the 33rd report waits for room

    // Taking one item frees one place, so exactly one more report can get in.
    ASSERT_TRUE(queue_->try_receive([](auto, auto) {}));
    EXPECT_TRUE(wait_until([&] { return sent->load() == 33; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent->load(), 33);
}

}  // namespace
}  // namespace plumtide::agent
