// Pairing through to the service connection against stand-in services on loopback: the claim
// stores the files, the connection uses the new token, survives a service restart, and forgets
// the pairing when the restarted service rejects the link; pairing again while connected moves
// the connection to the new service, and two pairings at once never mix their address and token.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "agent/connection_control.hpp"
#include "config/settings.hpp"
#include "pairing/pairing.hpp"
#include "service_server.hpp"
#include "support/helpers.hpp"
#include "support/recorder_app.hpp"
#include "support/test_ca.hpp"

namespace plumtide::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using plumtide::test::RecorderApp;
using plumtide::test::status_call;
using plumtide::test::wait_until;
using test::accept_and_read;
using test::ServiceServer;
using test::Session;
using test::Sessions;

TEST(PairingFlow, PairConnectReconnectAfterRestartAndForgetOnRejection) {
    plumtide::test::TempDir temp;
    const auto settings_dir = temp.path() / "settings";
    const auto ca_file = temp.path() / "ca.pem";
    plumtide::test::TestCa ca;
    ca.write_certificate(ca_file);
    const auto certificate = ca.issue({"localhost"}, {"127.0.0.1"});

    Timings timings;
    // A back-off starting at 20 ms and capped at 200 ms keeps the reconnection after the service
    // restart quick enough for wait_until.
    timings.backoff_first = 20ms;
    timings.backoff_ceiling = 200ms;
    timings.discovery_port = 0;
    ConnectionOptions connection_options{timings, ca_file};
    pairing::PairingOptions pairing_options{timings};
    // The claim trusts the platform's default store, pointed here at the test authority.
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);

    RecorderApp app(settings_dir);
    Runtime runtime{2};
    {
        // Scoped in this block so the control is destroyed before runtime.stop() below, while its
        // executor still runs.
        ConnectionControl control(runtime.executor(), connection_options);
        // Routing the app's restart request to the control is how a finished pairing gets the
        // connection started with the newly stored files.
        app.on_restart_connection = [&](RecorderApp& a) { control.restart(a); };

        auto service = std::make_unique<ServiceServer>(&certificate);
        // Kept so the restarted service binds the same port and the stored server address still
        // reaches it.
        const std::uint16_t port = service->port();
        service->claim_token("tok-e2e");
        // The pairing result is expected to equal this name; it is unset right after so later
        // tests do not inherit it.
        setenv("COMPUTERNAME", "Oficina", 1);
        // get() blocks the test thread until the pairing coroutine finishes on the runtime's
        // threads, and rethrows if it failed.
        const auto paired = asio::co_spawn(runtime.executor(),
                                           pairing::run_pairing(app, service->address("/"),
                                                                "abcd-efgh", pairing_options),
                                           asio::use_future)
                                .get();
        unsetenv("COMPUTERNAME");
        ASSERT_EQ(paired, "Oficina");
        EXPECT_EQ(config::read_link_token(settings_dir), "tok-e2e");
        EXPECT_EQ(config::load_settings(settings_dir).server, service->address("/"));

        ASSERT_TRUE(wait_until([&] { return app.count(status_call(LinkStatus::Connected)) == 1; }));
        EXPECT_EQ(service->requests().at(0)["Authorization"], "Bearer tok-e2e");

        // The service restarts on the same port; the restarted one rejects the link.
        service.reset();
        // The old server is reset first so its port is free before the new one binds it.
        service = std::make_unique<ServiceServer>(&certificate, port);
        service->script([](Session& session) -> asio::awaitable<void> {
            co_await session.accept();
            // This close is the rejection: the checks below expect the connection to stop for
            // good, not retry.
            co_await session.close(4401);
        });
        ASSERT_TRUE(wait_until([&] { return !app.connection_running().load(); }));
        // Two Connected statuses: one on the first service and one on the restarted service before
        // it closes the link.
        EXPECT_EQ(app.count(status_call(LinkStatus::Connected)), 2u);
        EXPECT_EQ(app.statuses().front(), LinkStatus::NotStarted);
        EXPECT_EQ(app.statuses().back(), LinkStatus::Unpaired);
        // Only the token is forgotten; the stored server address stays.
        EXPECT_FALSE(config::read_link_token(settings_dir).has_value());
        EXPECT_TRUE(config::load_settings(settings_dir).server.has_value());
    }
    // SSL_CERT_FILE is cleared so tests after this one do not trust the test authority.
    runtime.stop();
    unsetenv("SSL_CERT_FILE");
}

// The same timings as the first test, shared by the fixture's connection and pairing options.
Timings quick_timings() {
    Timings timings;
    timings.backoff_first = 20ms;
    timings.backoff_ceiling = 200ms;
    timings.discovery_port = 0;
    return timings;
}

// Members are built in declaration order: the paths need temp_, certificate_ needs ca_, and
// control_ needs runtime_'s executor; in reverse order control_ goes before runtime_.
class Pairing : public ::testing::Test {
  protected:
    // The CA file and SSL_CERT_FILE are in place before any test starts a pairing.
    Pairing() {
        ca_.write_certificate(ca_file_);
        setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
        app_.on_restart_connection = [this](RecorderApp& a) { control_.restart(a); };
    }
    // Stops the connection while app_ still exists, then clears the environment variable the
    // constructor set.
    ~Pairing() override {
        control_.stop(app_);
        unsetenv("SSL_CERT_FILE");
    }

    // Returns a future instead of waiting, so a test can run two pairings at once.
    std::future<pairing::PairingResult> pair_with(const ServiceServer& service,
                                                  std::string code = "abcd-efgh") {
        return asio::co_spawn(
            runtime_.executor(),
            pairing::run_pairing(app_, service.address("/"), std::move(code), pairing_options_),
            asio::use_future);
    }

    plumtide::test::TempDir temp_;
    std::filesystem::path settings_dir_ = temp_.path() / "settings";
    std::filesystem::path ca_file_ = temp_.path() / "ca.pem";
    plumtide::test::TestCa ca_;
    plumtide::test::IssuedCertificate certificate_ = ca_.issue({"localhost"}, {"127.0.0.1"});
    ConnectionOptions connection_options_{quick_timings(), ca_file_};
    pairing::PairingOptions pairing_options_{quick_timings()};
    RecorderApp app_{settings_dir_};
    Runtime runtime_{2};
    ConnectionControl control_{runtime_.executor(), connection_options_};
};

TEST_F(Pairing, PairingAgainWhileConnectedMovesTheConnectionToTheNewService) {
    ServiceServer first(&certificate_);
    ServiceServer second(&certificate_);
    auto first_sessions = std::make_shared<Sessions>();
    auto second_sessions = std::make_shared<Sessions>();
    first.script(accept_and_read(first_sessions));
    second.script(accept_and_read(second_sessions));
    first.claim_token("tok-first");
    second.claim_token("tok-second");

    ASSERT_TRUE(pair_with(first).get().has_value());
    ASSERT_TRUE(wait_until([&] { return app_.count(status_call(LinkStatus::Connected)) == 1; }));

    // A second pairing with another code while the first connection is still up.
    ASSERT_TRUE(pair_with(second, "ijkl-mnop").get().has_value());
    ASSERT_TRUE(wait_until([&] { return second_sessions->opened == 1; }));
    EXPECT_EQ(second.requests().at(0)["Authorization"], "Bearer tok-second");
    // The old connection is closed by the Link, not left running with the old token.
    EXPECT_TRUE(wait_until([&] { return first_sessions->closed == 1; }));
    EXPECT_EQ(config::read_link_token(settings_dir_), "tok-second");
    EXPECT_EQ(config::load_settings(settings_dir_).server, second.address("/"));
    ASSERT_TRUE(wait_until([&] { return app_.count(status_call(LinkStatus::Connected)) == 2; }));
    // Each service gives one NotStarted then Connected pair, in order.
    EXPECT_EQ(app_.statuses(),
              (std::vector<LinkStatus>{LinkStatus::NotStarted, LinkStatus::Connected,
                                       LinkStatus::NotStarted, LinkStatus::Connected}));
    std::this_thread::sleep_for(
        200ms);  // far past the back-off: the first service is not tried again
    // Only the single request from the first connection reached the first service.
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_TRUE(app_.connection_running().load());
}

// Both claims are answered at once and both pairings race to store; a few rounds, since an
// unserialised store mixes the two only when the writes interleave.
TEST_F(Pairing, TwoPairingsAtOnceKeepTheAddressAndTokenOfOneAttempt) {
    // The suffix makes each round's tokens unique, so a token left from an earlier round cannot
    // pass the checks.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ServiceServer one(&certificate_);
        ServiceServer two(&certificate_);
        auto one_sessions = std::make_shared<Sessions>();
        auto two_sessions = std::make_shared<Sessions>();
        one.script(accept_and_read(one_sessions));
        two.script(accept_and_read(two_sessions));
        const std::string suffix = "-" + std::to_string(round);
        one.claim_token("tok-one" + suffix);
        two.claim_token("tok-two" + suffix);

        // Both pairings are spawned before either result is awaited, so they run concurrently on
        // the runtime's two threads.
        auto first = pair_with(one);
        auto second = pair_with(two);
        ASSERT_TRUE(first.get().has_value());
        ASSERT_TRUE(second.get().has_value());

        const auto server = config::load_settings(settings_dir_).server;
        const auto token = config::read_link_token(settings_dir_);
        ASSERT_TRUE(server && token);
        // The winner is chosen by the stored address; the token must then belong to that same
        // service, or the store mixed the two.
        const bool one_won = *server == one.address("/");
        const ServiceServer& winner = one_won ? one : two;
        const auto& winner_sessions = one_won ? one_sessions : two_sessions;
        const auto& loser_sessions = one_won ? two_sessions : one_sessions;
        EXPECT_EQ(*server, winner.address("/"));
        EXPECT_EQ(*token, (one_won ? "tok-one" : "tok-two") + suffix);
        // The connection that stays runs with those two.
        ASSERT_TRUE(
            wait_until([&] { return winner_sessions->opened - winner_sessions->closed == 1; }));
        EXPECT_EQ(winner.requests().back()["Authorization"], "Bearer " + *token);
        // Every session the loser opened is closed again, including the case where it opened none.
        EXPECT_TRUE(wait_until([&] { return loser_sessions->opened == loser_sessions->closed; }));
        // Stopping here leaves the next round with no connection, and closes the winner's session.
        control_.stop(app_);
        EXPECT_TRUE(wait_until([&] { return winner_sessions->opened == winner_sessions->closed; }));
    }
}

}  // namespace
}  // namespace plumtide::agent
