// Network faults the service connection and the camera transports must survive, made inside
// network and mount namespaces of the test's own (tests/support/in-netns): every packet on
// loopback lost once a connection is up, and a name server on loopback that never answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string_view>
#include <vector>

#include "agent/connection.hpp"
#include "camera/camera.hpp"
#include "recording_relay.hpp"
#include "service_server.hpp"
#include "support/helpers.hpp"
#include "support/recorder_app.hpp"

namespace plumtide::agent {
namespace {

namespace asio = boost::asio;
using plumtide::test::RecorderApp;
using plumtide::test::status_call;
using plumtide::test::TempDir;
using plumtide::test::wait_until;
using test::ServiceServer;
using test::Session;

// Far below the name server's own limit in the namespace's resolv.conf (30 s): a step that
// ends within it was ended by its own limit, not by the resolver giving up.
constexpr auto before_the_resolver_gives_up = std::chrono::seconds(15);

// While it lives, every packet arriving on loopback is lost: netem where the kernel has it,
// else a netfilter rule that drops everything. The tests after it find loopback working again.
class LostPackets {
  public:
    LostPackets() {
        if (std::system("tc qdisc add dev lo root netem loss 100% 2>/dev/null") == 0) {
            undo_ = "tc qdisc del dev lo root";
        } else if (std::system("nft add table inet lose_all && nft 'add chain inet lose_all "
                               "input { type filter hook input priority 0 ; policy drop ; }'") ==
                   0) {
            undo_ = "nft delete table inet lose_all";
        }
    }
    ~LostPackets() {
        if (!undo_.empty()) {
            [[maybe_unused]] const int status = std::system(undo_.c_str());
        }
    }
    LostPackets(const LostPackets&) = delete;
    LostPackets& operator=(const LostPackets&) = delete;

    bool active() const { return !undo_.empty(); }

  private:
    std::string undo_;
};

// A name server on loopback that takes every query and never answers; it keeps the names
// it was asked for.
class SilentNameServer {
  public:
    SilentNameServer()
        : socket_(runtime_.context(),
                  asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 53)) {
        asio::co_spawn(runtime_.executor(), swallow(), TaskDone{});
    }
    ~SilentNameServer() { runtime_.stop(); }

    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    // The question's name: length-prefixed labels after the 12-byte header.
    static std::string question_name(std::string_view query) {
        std::string name;
        std::size_t at = 12;
        while (at < query.size() && query[at] != 0) {
            const auto length = static_cast<unsigned char>(query[at]);
            name += std::string(query.substr(at + 1, length)) + ".";
            at += 1 + length;
        }
        return name;
    }

    asio::awaitable<void> swallow() {
        std::vector<char> datagram(4096);
        asio::ip::udp::endpoint sender;
        for (;;) {
            auto [error, size] = co_await socket_.async_receive_from(
                asio::buffer(datagram), sender, asio::as_tuple(asio::use_awaitable));
            if (error) {
                co_return;
            }
            std::lock_guard lock(mutex_);
            asked_.push_back(question_name(std::string_view(datagram.data(), size)));
        }
    }

    Runtime runtime_{1};
    asio::ip::udp::socket socket_;
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
};

bool only_asked_for(const std::vector<std::string>& asked, std::string_view name) {
    return std::ranges::all_of(asked, [&](const std::string& n) { return n.starts_with(name); });
}

class InNamespace : public ::testing::Test {
  protected:
    InNamespace() {
        options_.timings.discovery_port = 0;
        options_.relay = test::recording_relay_function(log_);
    }

    using Strand = asio::strand<asio::any_io_executor>;

    // One connection on its strand, as the loop runs it.
    std::future<ConnectionEnd> start_connection(RecorderApp& app, const std::string& server) {
        return asio::co_spawn(asio::make_strand(client_.executor()), serve(app, server),
                              asio::use_future);
    }
    // The same, ended when `stop` is emitted on `strand`, as Disconnect ends the loop.
    std::future<ConnectionEnd> start_connection(RecorderApp& app, const std::string& server,
                                                const Strand& strand,
                                                asio::cancellation_signal& stop) {
        return asio::co_spawn(strand, serve(app, server),
                              asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    }
    asio::awaitable<ConnectionEnd> serve(RecorderApp& app, std::string server) {
        const ConnectionInputs inputs{server, "tok", std::make_shared<const HostsMap>()};
        co_return co_await connect_and_serve(app, inputs,
                                             std::make_shared<discovery::DiscoveryTable>(),
                                             options_, client_.executor());
    }

    std::future<bool> probe(const std::string& address, std::uint16_t port, Duration limit) {
        // On a strand of its own, as a relay runs it.
        return asio::co_spawn(asio::make_strand(client_.executor()),
                              camera::is_reachable(address, port, limit), asio::use_future);
    }

    static std::string address_of(const std::string& host, const ServiceServer& server) {
        return "http://" + host + ":" + std::to_string(server.port());
    }

    TempDir temp_;
    std::shared_ptr<test::RelayLog> log_ = std::make_shared<test::RelayLog>();
    ConnectionOptions options_;
    Runtime client_{2};
};

TEST_F(InNamespace, AConnectionWhosePeerFallsSilentEndsWithRetryThroughKeepalive) {
    ServiceServer server;  // accepts, then reads until the connection ends
    options_.timings.keepalive_idle = 1s;
    options_.timings.keepalive_interval = 1s;
    options_.timings.keepalive_probes = 2;
    RecorderApp app(temp_.path());
    auto end = start_connection(app, address_of("127.0.0.1", server));
    ASSERT_TRUE(wait_until([&] { return app.count(status_call(LinkStatus::Connected)) == 1; }));
    // Nothing is sent either way while idle: only keepalive can notice that the peer is gone.
    // Past idle + interval * probes with every probe answered: keepalive alone ends nothing.
    ASSERT_EQ(end.wait_for(4s), std::future_status::timeout);

    const LostPackets lost;
    ASSERT_TRUE(lost.active());
    ASSERT_EQ(end.wait_for(plumtide::test::patience), std::future_status::ready);
    EXPECT_EQ(end.get(), ConnectionEnd::Retry);
}

TEST_F(InNamespace, ASlowNameLookupIsAbandonedAtItsStepsLimit) {
    SilentNameServer names;
    ServiceServer server;
    options_.timings.socket_handshake_limit = 300ms;

    RecorderApp app(temp_.path());
    auto end = start_connection(app, address_of("never.test", server));
    ASSERT_EQ(end.wait_for(before_the_resolver_gives_up), std::future_status::ready);
    EXPECT_EQ(end.get(), ConnectionEnd::Retry);
    EXPECT_TRUE(app.statuses().empty());

    auto reachable = probe("never.test", server.port(), 300ms);
    ASSERT_EQ(reachable.wait_for(before_the_resolver_gives_up), std::future_status::ready);
    EXPECT_FALSE(reachable.get());

    EXPECT_FALSE(names.asked().empty());
    EXPECT_TRUE(only_asked_for(names.asked(), "never.test."));
    EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(InNamespace, NothingWaitsBehindASlowLookupAndDisconnectEndsItAtOnce) {
    SilentNameServer names;
    ServiceServer server;
    server.script([](Session& session) -> asio::awaitable<void> {
        co_await session.accept();
        co_await session.close(1000);
    });
    options_.timings.socket_handshake_limit = 60s;

    RecorderApp slow_app(temp_.path());
    const Strand strand = asio::make_strand(client_.executor());
    asio::cancellation_signal stop;
    auto slow = start_connection(slow_app, address_of("never.test", server), strand, stop);
    ASSERT_TRUE(wait_until([&] { return !names.asked().empty(); }));

    // An IP literal and a name from the hosts file, for the service connection and a camera.
    for (const std::string host : {"127.0.0.1", "fast.test"}) {
        SCOPED_TRACE(host);
        RecorderApp app(temp_.path());
        auto end = start_connection(app, address_of(host, server));
        ASSERT_EQ(end.wait_for(before_the_resolver_gives_up), std::future_status::ready);
        EXPECT_EQ(end.get(), ConnectionEnd::Retry);  // after the service's close 1000
        EXPECT_EQ(app.count(status_call(LinkStatus::Connected)), 1u);

        auto reachable = probe(host, server.port(), 60s);
        ASSERT_EQ(reachable.wait_for(before_the_resolver_gives_up), std::future_status::ready);
        EXPECT_TRUE(reachable.get());
    }
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);  // still waiting for its name
    // Neither the literal nor the name from the hosts file went to the name server.
    EXPECT_TRUE(only_asked_for(names.asked(), "never.test."));

    // Disconnect: the loop's cancellation reaches the pending lookup.
    asio::dispatch(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(slow.wait_for(before_the_resolver_gives_up), std::future_status::ready);
    EXPECT_EQ(slow.get(), ConnectionEnd::Retry);
    EXPECT_TRUE(slow_app.statuses().empty());
}

}  // namespace
}  // namespace plumtide::agent

// Every test here runs inside namespaces of its own: started any other way, the program starts
// itself again through the wrapper that makes them.
int main(int argc, char** argv) {
    const char* where = std::getenv("PLUMTIDE_NETNS");
    if (where == nullptr || std::string_view(where) != "inside") {
        std::vector<char*> arguments;
        arguments.push_back(const_cast<char*>(PLUMTIDE_IN_NETNS));
        for (int i = 0; i < argc; ++i) {
            arguments.push_back(argv[i]);
        }
        arguments.push_back(nullptr);
        ::execv(PLUMTIDE_IN_NETNS, arguments.data());
        std::perror("in-netns");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
