// The service connection against a real WebSocket server on loopback, with TLS from a test
// authority made at test time.
#include "agent/connection.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include "agent/connection_control.hpp"
#include "config/settings.hpp"
#include "proto/text.hpp"
#include "recording_relay.hpp"
#include "service_server.hpp"
#include "support/helpers.hpp"
#include "support/recorder_app.hpp"
#include "support/test_ca.hpp"

namespace plumtide::agent {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using plumtide::test::RecorderApp;
using plumtide::test::status_call;
using plumtide::test::TempDir;
using plumtide::test::wait_until;
using test::Message;
using test::ServiceServer;
using test::Session;

// A roster of two printers. Scripts send it before a demand, because a demand on a connection with
// an empty roster starts nothing.
constexpr std::string_view printers_p1_p2 =
    R"({"type":"printers","printers":[{"printerId":"P1","serial":"S1","accessCode":"c1","model":"X1C"},)"
    R"({"printerId":"P2","serial":"S2","accessCode":"c2","model":"P1S"}]})";
// The demands ask for both listed printers or for P1 alone. Each relay that starts makes the
// connection send one connecting message for its printer.
constexpr std::string_view demand_p1_p2 = R"({"type":"demand","printerIds":["P1","P2"]})";
constexpr std::string_view demand_p1 = R"({"type":"demand","printerIds":["P1"]})";

// What a server script saw, shared with the test thread.
class Inbox {
  public:
    // Server scripts add from the server's threads while the test thread reads, so every access
    // takes the mutex.
    void add(const std::string& key, std::string value) {
        std::lock_guard lock(mutex_);
        entries_[key].push_back(std::move(value));
    }
    // Returns a copy, or an empty vector for a key never added, so a check for "nothing seen"
    // needs no special case.
    std::vector<std::string> get(const std::string& key) const {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(key);
        return it == entries_.end() ? std::vector<std::string>{} : it->second;
    }

  private:
    // Mutable so that the const get can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> entries_;
};

// The exact text sent when a relay for the given printer starts. Replies are compared as whole
// strings, so key order and spacing must match this text character for character.
std::string connecting(const std::string& id) {
    return R"({"printerId":")" + id + R"(","state":"connecting","type":"camera"})";
}

// Members are initialised in declaration order: ca_ exists before certificate_ is issued from it,
// settings_dir_ before app_ is built on it, and certificate_ before server_ takes its address.
class Connection : public ::testing::Test {
  protected:
    Connection() {
        // The test authority is written to a file and named in the options, so the client trusts
        // certificates it issued.
        ca_.write_certificate(ca_file_);
        options_.ca_file = ca_file_;
        options_.timings.backoff_first = 20ms;
        options_.timings.backoff_ceiling = 300ms;
        // A generous handshake limit. The silent-server case lowers it to 300ms to see the limit
        // end an attempt.
        options_.timings.socket_handshake_limit = 20s;
        options_.timings.discovery_port = 0;  // any free port: tests never hear printers
        // Relays are replaced by a recorder that counts starts, stops and finds per printer in
        // log_, which later checks read.
        options_.relay = test::recording_relay_function(log_);
    }

    // One connect_and_serve on a strand, as the loop runs it.
    ConnectionEnd connect_once(const std::string& server, const std::string& token = "tok") {
        // A fresh, empty hosts map and discovery table for each call, so no state carries over
        // between attempts.
        const ConnectionInputs inputs{server, token, std::make_shared<const HostsMap>()};
        // The future makes get() block the test thread until the coroutine finishes and hands back
        // its ConnectionEnd. An exception inside the coroutine is rethrown from get().
        return asio::co_spawn(
                   asio::make_strand(client_.executor()),
                   connect_and_serve(app_, inputs, std::make_shared<discovery::DiscoveryTable>(),
                                     options_, client_.executor()),
                   asio::use_future)
            .get();
    }

    // Both writers return a false value on success. An ASSERT failing inside this void helper only
    // leaves the helper, not the calling test.
    void store_pairing(const std::string& server, const std::string& token) {
        config::StoredSettings settings;
        settings.server = server;
        ASSERT_FALSE(config::save_settings(settings_dir_, settings));
        ASSERT_FALSE(config::write_link_token(settings_dir_, token));
    }

    // Looks for the file on disk directly rather than through read_link_token, so a test sees
    // exactly what a rejection left behind.
    bool token_stored() const { return std::filesystem::exists(settings_dir_ / "link-token"); }

    TempDir temp_;
    std::filesystem::path ca_file_ = temp_.path() / "ca.pem";
    std::filesystem::path settings_dir_ = temp_.path() / "settings";
    plumtide::test::TestCa ca_;
    plumtide::test::IssuedCertificate certificate_ = ca_.issue({"localhost"}, {"127.0.0.1"});
    std::shared_ptr<test::RelayLog> log_ = std::make_shared<test::RelayLog>();
    ConnectionOptions options_;
    RecorderApp app_{settings_dir_};
    // A list keeps the address of each app stable as more are added, and holds them until the
    // fixture ends.
    std::list<RecorderApp> extra_apps_;
    ServiceServer server_{&certificate_};
    Runtime client_{2};
};

// Completes the WebSocket handshake, then sends a close frame with the given code. The end-case
// table passes 0 for its case named close without a code.
ServiceServer::Script accept_then_close(std::uint16_t code) {
    return [code](Session& session) -> asio::awaitable<void> {
        co_await session.accept();
        co_await session.close(code);
    };
}

// With an address path of "/base/", the request target becomes "/base/ws/link". The tab in the
// token passes through to the header unchanged.
TEST_F(Connection, OpeningRequestHasTheStandardHeadersAndTheBearerTokenOnly) {
    server_.script(accept_then_close(1000));
    EXPECT_EQ(connect_once(server_.address("/base/"), "tok\ten"), ConnectionEnd::Retry);

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method(), test::http::verb::get);
    EXPECT_EQ(request.target(), "/base/ws/link");
    EXPECT_EQ(request.version(), 11u);
    std::set<std::string> names;
    // Header names are lowercased before they are collected, so case does not matter, and any
    // header beyond the six listed fails the comparison.
    for (const auto& field : request) {
        names.insert(text::ascii_lower(std::string_view(field.name_string())));
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"authorization", "connection", "host", "sec-websocket-key",
                                     "sec-websocket-version", "upgrade"}));
    EXPECT_EQ(request["Host"], "localhost:" + std::to_string(server_.port()));
    EXPECT_EQ(request["Authorization"], "Bearer tok\ten");
    EXPECT_EQ(request["Connection"], "Upgrade");
    EXPECT_EQ(request["Upgrade"], "websocket");
    EXPECT_EQ(request["Sec-WebSocket-Version"], "13");
    // A base64 encoding of 16 bytes is 24 characters long.
    EXPECT_EQ(request["Sec-WebSocket-Key"].size(), 24u);
    EXPECT_EQ(app_.statuses(), std::vector<LinkStatus>{LinkStatus::Connected});
}

// A server built without a certificate. An address with no path gives the target "/ws/link", and
// the Host header still carries the port.
TEST_F(Connection, AnHttpAddressSpeaksPlainWebSocket) {
    ServiceServer plain;
    plain.script(accept_then_close(1000));
    EXPECT_EQ(connect_once(plain.address()), ConnectionEnd::Retry);
    const auto requests = plain.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target(), "/ws/link");
    EXPECT_EQ(requests[0]["Host"], "localhost:" + std::to_string(plain.port()));
    EXPECT_EQ(app_.statuses(), std::vector<LinkStatus>{LinkStatus::Connected});
}

// connected says whether exactly one Connected is expected, which needs the handshake to succeed.
// rounds repeats a case whose outcome depends on timing.
struct EndCase {
    std::string name;
    ServiceServer::Script script;
    ConnectionEnd end;
    bool connected;
    int rounds = 1;
};

// A relay that sends pictures as fast as the connection takes them, so that a write is nearly
// always in flight when the service's close frame arrives.
RelayFunction flooding_relay() {
    // The loop has no exit of its own. It ends only when async_send throws or the coroutine is
    // destroyed once the connection ends.
    return [](RelayInputs inputs) -> asio::awaitable<void> {
        // The 16384-byte frame is encoded once outside the loop, and each pass sends an item built
        // from it.
        const auto frame = proto::encode_frame(inputs.printer_id, proto::Bytes(16'384, 0xAB));
        for (;;) {
            // A named item: g++ 12 destroys a braced temporary in a co_await operand twice.
            Outgoing item{Outgoing::Frame{*frame}};
            co_await inputs.outgoing->async_send(boost::system::error_code{}, std::move(item),
                                                 asio::use_awaitable);
        }
    };
}

TEST_F(Connection, HowTheServiceEndsAConnectionDecidesRetryOrRejected) {
    // A refused HTTP upgrade, even with 401 or 403, gives Retry and no Connected status. Only a
    // close code after acceptance can reject.
    const auto refuse = [](test::http::status status) -> ServiceServer::Script {
        return [status](Session& session) -> asio::awaitable<void> {
            co_await session.refuse(status);
        };
    };
    const auto hang_up = [](Session& session) -> asio::awaitable<void> {
        co_await session.accept();
    };  // the session ends: the socket closes without a close frame
    // Sends the close frame and then drops the socket. The expected end still follows the code, so
    // the code must be read before the socket's failure is seen.
    const auto close_then_hang_up = [](std::uint16_t code) -> ServiceServer::Script {
        return [code](Session& session) -> asio::awaitable<void> {
            co_await session.accept();
            co_await session.close_and_hang_up(code);
        };
    };
    // Both relays stream while the service ends the connection.
    const auto close_while_busy = [](std::uint16_t code,
                                     bool then_hang_up) -> ServiceServer::Script {
        // Sixteen reads before the close make sure both flooding relays are streaming, so the
        // close meets writes in flight.
        return [code, then_hang_up](Session& session) -> asio::awaitable<void> {
            co_await session.accept();
            co_await session.send_text(std::string(printers_p1_p2));
            co_await session.send_text(std::string(demand_p1_p2));
            for (int i = 0; i < 16; ++i) {
                co_await session.read();
            }
            if (then_hang_up) {
                co_await session.close_and_hang_up(code);
            } else {
                co_await session.close(code);
            }
        };
    };
    // Rejection cases run ten rounds and the 1000 case three while relays stream, because a close
    // that races with a pending write may only misbehave in some rounds.
    const std::vector<EndCase> cases = {
        {"close 4401", accept_then_close(4401), ConnectionEnd::Rejected, true},
        {"close 4410", accept_then_close(4410), ConnectionEnd::Rejected, true},
        {"close 1000", accept_then_close(1000), ConnectionEnd::Retry, true},
        {"close 4400", accept_then_close(4400), ConnectionEnd::Retry, true},
        {"close without a code", accept_then_close(0), ConnectionEnd::Retry, true},
        {"connection dropped", hang_up, ConnectionEnd::Retry, true},
        {"close 4401, then hang-up", close_then_hang_up(4401), ConnectionEnd::Rejected, true},
        {"close 4410, then hang-up", close_then_hang_up(4410), ConnectionEnd::Rejected, true},
        {"close 1000, then hang-up", close_then_hang_up(1000), ConnectionEnd::Retry, true},
        {"close 4401 while relays stream", close_while_busy(4401, false), ConnectionEnd::Rejected,
         true, 10},
        {"close 4410 while relays stream", close_while_busy(4410, false), ConnectionEnd::Rejected,
         true, 10},
        {"close 1000 while relays stream", close_while_busy(1000, false), ConnectionEnd::Retry,
         true, 3},
        {"close 4401 and hang-up while relays stream", close_while_busy(4401, true),
         ConnectionEnd::Rejected, true, 10},
        {"close 4410 and hang-up while relays stream", close_while_busy(4410, true),
         ConnectionEnd::Rejected, true, 10},
        {"handshake refused 401", refuse(test::http::status::unauthorized), ConnectionEnd::Retry,
         false},
        {"handshake refused 403", refuse(test::http::status::forbidden), ConnectionEnd::Retry,
         false},
    };
    // The flooding relay applies to every case, even those that never send a roster and so never
    // start a relay.
    options_.relay = flooding_relay();
    ServiceServer plain;
    // Each case runs over both plain WebSocket and TLS.
    for (auto* server : {&plain, &server_}) {
        for (const auto& c : cases) {
            for (int round = 0; round < c.rounds; ++round) {
                SCOPED_TRACE(c.name + " over " + server->address() + ", round " +
                             std::to_string(round));
                // A fresh app each round, so the Connected count checked below covers only that
                // round.
                RecorderApp app(settings_dir_);
                server->script(c.script);
                const ConnectionInputs inputs{server->address(), "tok",
                                              std::make_shared<const HostsMap>()};
                const auto end =
                    asio::co_spawn(asio::make_strand(client_.executor()),
                                   connect_and_serve(app, inputs,
                                                     std::make_shared<discovery::DiscoveryTable>(),
                                                     options_, client_.executor()),
                                   asio::use_future)
                        .get();
                EXPECT_EQ(end, c.end);
                EXPECT_EQ(app.count(status_call(LinkStatus::Connected)), c.connected ? 1u : 0u);
            }
        }
    }
}

// One certificate comes from an authority the client does not trust. The other is from the trusted
// authority but names only other.example, not localhost. Both fail during TLS, before any HTTP
// request.
TEST_F(Connection, UntrustedOrWrongHostCertificatesAreRetried) {
    plumtide::test::TestCa stranger("Stranger CA");
    const auto stranger_certificate = stranger.issue({"localhost"}, {"127.0.0.1"});
    const auto other_host = ca_.issue({"other.example"});
    for (const auto* certificate : {&stranger_certificate, &other_host}) {
        ServiceServer server(certificate);
        EXPECT_EQ(connect_once(server.address()), ConnectionEnd::Retry);
        EXPECT_TRUE(server.requests().empty());
        // Waited for, since the server may record its handshake failure after the client has
        // already returned.
        EXPECT_TRUE(wait_until([&] { return server.tls_failures() == 1; }));
    }
    // A failed TLS handshake reports no status at all, not even NotStarted.
    EXPECT_TRUE(app_.statuses().empty());
}

// With no CA file set, trust comes from the SSL_CERT_FILE environment variable, which is set
// before each attempt.
TEST_F(Connection, WithoutACaFileTheSystemsDefaultTrustDecides) {
    // OpenSSL's default verification paths honour SSL_CERT_FILE: the same server is trusted
    // when it names the test authority and refused when it names another one.
    options_.ca_file.reset();
    plumtide::test::TestCa stranger("Stranger CA");
    const auto stranger_file = temp_.path() / "stranger.pem";
    stranger.write_certificate(stranger_file);
    server_.script(accept_then_close(1000));

    ASSERT_EQ(::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1), 0);
    EXPECT_EQ(connect_once(server_.address()), ConnectionEnd::Retry);  // after close 1000
    EXPECT_EQ(app_.statuses(), std::vector<LinkStatus>{LinkStatus::Connected});

    ASSERT_EQ(::setenv("SSL_CERT_FILE", stranger_file.c_str(), 1), 0);
    EXPECT_EQ(connect_once(server_.address()), ConnectionEnd::Retry);
    EXPECT_TRUE(wait_until([&] { return server_.tls_failures() == 1; }));
    EXPECT_EQ(app_.statuses(), std::vector<LinkStatus>{LinkStatus::Connected});
    // Still one request: the second attempt never got past TLS.
    EXPECT_EQ(server_.requests().size(), 1u);
    ::unsetenv("SSL_CERT_FILE");
}

TEST_F(Connection, ATokenWithAControlCharacterIsRejectedBeforeAnyTraffic) {
    // The literal is split because a hex escape takes every hex digit that follows it. "\x01def"
    // would be a single escape, not 0x01 followed by "def".
    EXPECT_EQ(connect_once(server_.address(),
                           "abc\x01"
                           "def"),
              ConnectionEnd::Rejected);
    // Both tokens give Rejected without opening a socket, so the server counts no accept even
    // after the pause below.
    EXPECT_EQ(connect_once(server_.address(), "abc\ndef"), ConnectionEnd::Rejected);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server_.accepted(), 0u);
    EXPECT_TRUE(app_.statuses().empty());
}

// The acceptor listens but never accepts, so the TCP connect succeeds while the TLS handshake gets
// no reply. Only the 300ms limit ends the attempt.
TEST_F(Connection, AConnectTimeLimitEndsASilentServerWithRetry) {
    // A listener that accepts TCP and never speaks: the TLS handshake would wait for ever.
    tcp::acceptor silent(client_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    options_.timings.socket_handshake_limit = 300ms;
    const auto end =
        connect_once("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    EXPECT_EQ(end, ConnectionEnd::Retry);
    // No status is reported, because Connected needs a completed handshake.
    EXPECT_TRUE(app_.statuses().empty());
}

// The script sends text that is not JSON, an unknown type, a demand whose ids are a string, a
// binary frame and a ping. A connection that ignores them all still answers the valid roster and
// demand with exactly one connecting message for P1.
TEST_F(Connection, InvalidTextBinaryAndPingAreIgnoredAndTheConnectionGoesOn) {
    Inbox inbox;
    server_.script([&](Session& session) -> asio::awaitable<void> {
        co_await session.accept();
        co_await session.send_text("not json");
        co_await session.send_text(R"({"type":"firmware","printerIds":["P1"]})");
        co_await session.send_text(R"({"type":"demand","printerIds":"P1"})");
        co_await session.send_binary(std::string("\x02P1\xFF\xD8", 5));
        co_await session.ping();
        co_await session.send_text(std::string(printers_p1_p2));
        co_await session.send_text(std::string(demand_p1));
        if (auto reply = co_await session.read()) {
            inbox.add(reply->text ? "text" : "binary", reply->data);
        }
        // The pong count is recorded after the reply, so the ping has already been answered by
        // then.
        inbox.add("pongs", std::to_string(session.pongs()));
        co_await session.close(1000);
    });
    EXPECT_EQ(connect_once(server_.address()), ConnectionEnd::Retry);
    EXPECT_EQ(inbox.get("text"), std::vector<std::string>{connecting("P1")});
    EXPECT_EQ(inbox.get("pongs"), std::vector<std::string>{"1"});
}

TEST_F(Connection, RelaysStopWhenTheConnectionEndsAndNothingOfThemReachesTheNextOne) {
    // A shared owner, because the server and its script may still be running after the test body
    // returns.
    auto inbox_owner = std::make_shared<Inbox>();  // the server may outlive this body
    auto& inbox = *inbox_owner;
    auto sessions = std::make_shared<std::atomic<int>>(0);
    server_.script([inbox_owner, sessions](Session& session) -> asio::awaitable<void> {
        auto& seen = *inbox_owner;
        co_await session.accept();
        // The first session reads the two connecting messages, then closes with 1000. The loop
        // treats that as Retry and reconnects after the back-off.
        if (++*sessions == 1) {
            co_await session.send_text(std::string(printers_p1_p2));
            co_await session.send_text(std::string(demand_p1_p2));
            for (int i = 0; i < 2; ++i) {
                if (auto message = co_await session.read()) {
                    seen.add("first", message->data);
                }
            }
            co_await session.close(1000);
            co_return;
        }
        // A new connection starts with an empty roster: this demand starts nothing.
        co_await session.send_text(std::string(demand_p1));
        co_await session.send_text(std::string(printers_p1_p2));
        co_await session.send_text(std::string(demand_p1));
        // Reads until the session ends, which happens when stop closes the connection at the end.
        while (auto message = co_await session.read()) {
            seen.add("second", message->data);
        }
    });
    store_pairing(server_.address(), "tok");
    ConnectionControl control(client_.executor(), options_);
    // start_connection runs this hook, which is how the loop is started through the app in this
    // test.
    app_.on_start_connection = [&](RecorderApp& app) { control.start(app); };
    app_.start_connection();

    ASSERT_TRUE(wait_until([&] { return inbox.get("second").size() == 1; }));
    EXPECT_EQ(inbox.get("first").size(), 2u);
    EXPECT_EQ(inbox.get("second"), std::vector<std::string>{connecting("P1")});
    // Both relays of the first connection ended with it; the second runs one, started once.
    EXPECT_TRUE(wait_until([&] { return log_->stops("P2") == 1; }));
    // P1 started once on each connection and has stopped once so far. P2 started only on the first
    // connection and ended with it.
    EXPECT_EQ(log_->starts("P1"), 2);
    EXPECT_EQ(log_->stops("P1"), 1);
    EXPECT_EQ(log_->starts("P2"), 1);
    // NotStarted appears between the two connections, while the loop waits to retry.
    EXPECT_EQ(app_.statuses(),
              (std::vector<LinkStatus>{LinkStatus::Connected, LinkStatus::NotStarted,
                                       LinkStatus::Connected}));

    control.stop(app_);
    // Stopping the loop ends the second connection's P1 relay.
    EXPECT_TRUE(wait_until([&] { return log_->stops("P1") == 2; }));
}

TEST_F(Connection, ARefusedHandshakeIsRetriedAfterTheGrowingDelayAndKeepsTheToken) {
    server_.script([](Session& session) -> asio::awaitable<void> {
        co_await session.refuse(test::http::status::unauthorized);
    });
    store_pairing(server_.address(), "tok");
    ConnectionControl control(client_.executor(), options_);
    control.start(app_);
    // At least seven requests give six gaps, which are compared with six back-off waits.
    ASSERT_TRUE(wait_until([&] { return server_.request_times().size() >= 7; }));
    control.stop(app_);

    const auto times = server_.request_times();
    // 20ms doubles to 40, 80 and 160; 320 is cut to the 300ms ceiling and stays there.
    const std::vector<Duration> waits = {20ms, 40ms, 80ms, 160ms, 300ms, 300ms};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        // Only a lower bound is checked, because scheduling can add delay to each retry.
        EXPECT_GE(times[i + 1] - times[i], waits[i]) << "wait " << i;
    }
    const auto statuses = app_.statuses();
    EXPECT_GE(statuses.size(), 6u);
    // Each refused attempt leaves NotStarted. A refused handshake is a Retry, so the token stays
    // on disk.
    EXPECT_TRUE(
        std::ranges::all_of(statuses, [](LinkStatus s) { return s == LinkStatus::NotStarted; }));
    EXPECT_TRUE(token_stored());
}

TEST_F(Connection, RejectionForgetsThePairingAndEndsTheLoop) {
    // Each rejection code makes the loop delete the token file, report Unpaired after Connected
    // and stop without retrying.
    for (const std::uint16_t code : {std::uint16_t{4401}, std::uint16_t{4410}}) {
        SCOPED_TRACE(code);
        ServiceServer server(&certificate_);
        server.script(accept_then_close(code));
        // Kept by the fixture: a stopped loop may still be winding down when this round ends.
        auto& app = extra_apps_.emplace_back(settings_dir_);
        store_pairing(server.address(), "tok");
        ConnectionControl control(client_.executor(), options_);
        // The hook keeps a reference to this round's control, which is stopped before the round
        // ends.
        app.on_start_connection = [&](RecorderApp& a) { control.start(a); };
        app.start_connection();

        ASSERT_TRUE(wait_until([&] { return !app.connection_running().load(); }));
        EXPECT_FALSE(token_stored());
        EXPECT_EQ(app.statuses(),
                  (std::vector<LinkStatus>{LinkStatus::Connected, LinkStatus::Unpaired}));
        EXPECT_FALSE(control.running());
        std::this_thread::sleep_for(200ms);  // far past the first back-off: no new attempt
        EXPECT_EQ(server.accepted(), 1u);

        // A later pairing starts a fresh loop.
        ASSERT_FALSE(config::write_link_token(settings_dir_, "tok-2"));
        // With a new token stored, starting again opens a fresh loop that sends the new bearer
        // value.
        app.start_connection();
        EXPECT_TRUE(wait_until([&] { return server.requests().size() == 2; }));
        EXPECT_EQ(server.requests()[1]["Authorization"], "Bearer tok-2");
        control.stop(app);
    }
}

// Unlike connect_once, which only returns Rejected, the loop reacts to the bad stored token by
// deleting it and reporting Unpaired, with no connection made.
TEST_F(Connection, AStoredTokenWithAControlCharacterIsForgottenWithoutTraffic) {
    store_pairing(server_.address(),
                  "abc\x01"
                  "def");
    ConnectionControl control(client_.executor(), options_);
    control.start(app_);
    ASSERT_TRUE(wait_until([&] { return !app_.connection_running().load(); }));
    EXPECT_FALSE(token_stored());
    EXPECT_EQ(app_.statuses(), std::vector<LinkStatus>{LinkStatus::Unpaired});
    EXPECT_EQ(server_.accepted(), 0u);
}

TEST_F(Connection, StartRunsAtMostOneLoopAndOnlyWhenPaired) {
    ConnectionControl control(client_.executor(), options_);
    // With nothing stored, start does nothing. With a token but no server it does nothing either.
    control.start(app_);  // nothing stored
    EXPECT_FALSE(app_.connection_running().load());
    EXPECT_FALSE(control.running());

    config::StoredSettings no_server;
    ASSERT_FALSE(config::save_settings(settings_dir_, no_server));
    ASSERT_FALSE(config::write_link_token(settings_dir_, "tok"));
    control.start(app_);
    EXPECT_FALSE(app_.connection_running().load());

    store_pairing(server_.address(), "tok");
    // Starting twice still gives one loop: one accepted connection even after the pause.
    control.start(app_);
    control.start(app_);
    EXPECT_TRUE(app_.connection_running().load());
    ASSERT_TRUE(wait_until([&] { return app_.count(status_call(LinkStatus::Connected)) == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server_.accepted(), 1u);
    control.stop(app_);
}

TEST_F(Connection, DisconnectStopsTheLoopItsRelaysAndClearsTheMark) {
    server_.script([&](Session& session) -> asio::awaitable<void> {
        co_await session.accept();
        co_await session.send_text(std::string(printers_p1_p2));
        co_await session.send_text(std::string(demand_p1_p2));
        // Reads until the client closes, so the session lasts until stop.
        while (co_await session.read()) {
        }
    });
    store_pairing(server_.address(), "tok");
    ConnectionControl control(client_.executor(), options_);
    control.start(app_);
    // Finds are counted per printer by the recording relay. Once both are seen, both relays are
    // running.
    ASSERT_TRUE(wait_until([&] { return log_->finds("P1") == 1 && log_->finds("P2") == 1; }));

    const auto statuses_before = app_.statuses();
    control.stop(app_);
    EXPECT_FALSE(app_.connection_running().load());
    EXPECT_TRUE(wait_until([&] { return log_->stops("P1") == 1 && log_->stops("P2") == 1; }));
    std::this_thread::sleep_for(200ms);  // far past the back-off: no reconnection, no status
    EXPECT_EQ(server_.accepted(), 1u);
    // Stopping reports no status of its own, so the list is unchanged.
    EXPECT_EQ(app_.statuses(), statuses_before);
    EXPECT_TRUE(token_stored());  // removing it is the shell's part of Disconnect

    // Pairing again after Disconnect starts a new loop at once.
    control.start(app_);
    // A second accepted connection shows that start after stop runs a new loop at once, without a
    // back-off delay.
    EXPECT_TRUE(wait_until([&] { return server_.accepted() == 2; }));
    control.stop(app_);
}

}  // namespace
}  // namespace plumtide::agent
