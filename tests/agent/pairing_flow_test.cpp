// Pairing through to the service connection against one stand-in service on loopback: the
// claim stores the files, the connection uses the new token, survives a service restart, and
// forgets the pairing when the restarted service rejects the link.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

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
using test::ServiceServer;
using test::Session;

TEST(PairingFlow, PairConnectReconnectAfterRestartAndForgetOnRejection) {
    plumtide::test::TempDir temp;
    const auto settings_dir = temp.path() / "settings";
    const auto ca_file = temp.path() / "ca.pem";
    plumtide::test::TestCa ca;
    ca.write_certificate(ca_file);
    const auto certificate = ca.issue({"localhost"}, {"127.0.0.1"});

    Timings timings;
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
        ConnectionControl control(runtime.executor(), connection_options);
        app.on_start_connection = [&](RecorderApp& a) { control.start(a); };

        auto service = std::make_unique<ServiceServer>(&certificate);
        const std::uint16_t port = service->port();
        service->claim_token("tok-e2e");
        setenv("COMPUTERNAME", "Oficina", 1);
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
        service = std::make_unique<ServiceServer>(&certificate, port);
        service->script([](Session& session) -> asio::awaitable<void> {
            co_await session.accept();
            co_await session.close(4401);
        });
        ASSERT_TRUE(wait_until([&] { return !app.connection_running().load(); }));
        EXPECT_EQ(app.count(status_call(LinkStatus::Connected)), 2u);
        EXPECT_EQ(app.statuses().front(), LinkStatus::NotStarted);
        EXPECT_EQ(app.statuses().back(), LinkStatus::Unpaired);
        EXPECT_FALSE(config::read_link_token(settings_dir).has_value());
        EXPECT_TRUE(config::load_settings(settings_dir).server.has_value());
    }
    runtime.stop();
    unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace plumtide::agent
