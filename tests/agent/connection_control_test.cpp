// Starting, restarting and stopping the service connection against a real WebSocket server on
// loopback: what a loop reports after it was stopped or replaced, a loop that dies of a fault,
// and which token a rejection forgets.
#include "agent/connection_control.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <list>
#include <stdexcept>
#include <thread>

#include "config/settings.hpp"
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
using plumtide::test::TempDir;
using plumtide::test::wait_until;
using test::accept_and_read;
using test::ServiceServer;
using test::Session;
using test::Sessions;

// Holds the first Connected report inside set_status until the test lets it go (or a second has
// passed), so a stop or restart can be made while that report is in flight.
class HoldingApp : public RecorderApp {
  public:
    using RecorderApp::RecorderApp;

    void set_status(LinkStatus status) override {
        if (status == LinkStatus::Connected && !held_.exchange(true)) {
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, 1s, [this] { return released_; });
        }
        RecorderApp::set_status(status);
    }
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, plumtide::test::patience, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::atomic<bool> held_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// Throws the first time it is told NotStarted: a fault inside the loop, after it showed Connected.
class FaultyApp : public RecorderApp {
  public:
    using RecorderApp::RecorderApp;

    void set_status(LinkStatus status) override {
        if (status == LinkStatus::NotStarted && !thrown_.exchange(true)) {
            throw std::runtime_error("status display broke");
        }
        RecorderApp::set_status(status);
    }

  private:
    std::atomic<bool> thrown_{false};
};

class Control : public ::testing::Test {
  protected:
    Control() {
        ca_.write_certificate(ca_file_);
        options_.ca_file = ca_file_;
        options_.timings.backoff_first = 20ms;
        options_.timings.backoff_ceiling = 300ms;
        options_.timings.discovery_port = 0;
    }

    void store_pairing(const std::string& server, const std::string& token) {
        config::StoredSettings settings;
        settings.server = server;
        ASSERT_FALSE(config::save_settings(settings_dir_, settings));
        ASSERT_FALSE(config::write_link_token(settings_dir_, token));
    }

    TempDir temp_;
    std::filesystem::path ca_file_ = temp_.path() / "ca.pem";
    std::filesystem::path settings_dir_ = temp_.path() / "settings";
    plumtide::test::TestCa ca_;
    plumtide::test::IssuedCertificate certificate_ = ca_.issue({"localhost"}, {"127.0.0.1"});
    ConnectionOptions options_;
    ServiceServer server_{&certificate_};
    Runtime client_{2};
};

TEST_F(Control, AStatusInFlightWhenTheLoopIsStoppedOrReplacedNeverLandsAfterwards) {
    struct Case {
        std::string name;
        // What the user's action does while the loop's Connected is in flight.
        std::function<void(ConnectionControl&, RecorderApp&)> act;
        std::vector<LinkStatus> statuses;
    };
    const std::vector<Case> cases = {
        {"disconnect",
         [](ConnectionControl& control, RecorderApp& app) {
             std::lock_guard lock(app.pairing_mutex());
             control.stop(app);
             app.set_status(LinkStatus::Unpaired);
         },
         {LinkStatus::Connected, LinkStatus::Unpaired}},
        {"re-pairing",
         [this](ConnectionControl& control, RecorderApp& app) {
             std::lock_guard lock(app.pairing_mutex());
             ASSERT_FALSE(config::write_link_token(settings_dir_, "tok-2"));
             control.restart(app);
         },
         {LinkStatus::Connected, LinkStatus::NotStarted, LinkStatus::Connected}},
    };
    // Kept to the end: a stopped loop may still be winding down when its round ends.
    std::list<HoldingApp> apps;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceServer server(&certificate_);
        auto sessions = std::make_shared<Sessions>();
        server.script(accept_and_read(sessions));
        store_pairing(server.address(), "tok-1");
        auto& app = apps.emplace_back(settings_dir_);
        ConnectionControl control(client_.executor(), options_);
        control.start(app);

        ASSERT_TRUE(app.wait_entered());
        std::thread user([&] {
            c.act(control, app);
            app.release();
        });
        user.join();
        ASSERT_TRUE(wait_until(
            [&] { return sessions->closed == 1 && app.statuses().size() >= c.statuses.size(); }));
        std::this_thread::sleep_for(100ms);  // anything late would show up here
        EXPECT_EQ(app.statuses(), c.statuses);
        control.stop(app);
    }
}

TEST_F(Control, ReStartingClosesTheOldConnectionAndOpensOneWithTheNewAddressAndToken) {
    auto first_sessions = std::make_shared<Sessions>();
    server_.script(accept_and_read(first_sessions));
    ServiceServer second(&certificate_);
    auto second_sessions = std::make_shared<Sessions>();
    second.script(accept_and_read(second_sessions));
    store_pairing(server_.address(), "tok-1");
    RecorderApp app(settings_dir_);
    ConnectionControl control(client_.executor(), options_);
    control.start(app);
    ASSERT_TRUE(wait_until([&] { return first_sessions->opened == 1; }));

    store_pairing(second.address("/"), "tok-2");
    control.restart(app);
    ASSERT_TRUE(wait_until([&] { return second_sessions->opened == 1; }));
    EXPECT_TRUE(wait_until([&] { return first_sessions->closed == 1; }));
    EXPECT_EQ(second.requests().at(0)["Authorization"], "Bearer tok-2");
    EXPECT_TRUE(app.connection_running().load());
    ASSERT_TRUE(wait_until([&] { return app.count(status_call(LinkStatus::Connected)) == 2; }));
    EXPECT_EQ(app.statuses(),
              (std::vector<LinkStatus>{LinkStatus::Connected, LinkStatus::NotStarted,
                                       LinkStatus::Connected}));
    std::this_thread::sleep_for(
        200ms);  // far past the back-off: the old address is not tried again
    EXPECT_EQ(server_.accepted(), 1u);

    // Restarting with nothing stored leaves nothing running.
    config::remove_link_token(settings_dir_);
    control.restart(app);
    EXPECT_FALSE(app.connection_running().load());
    EXPECT_FALSE(control.running());
    EXPECT_TRUE(wait_until([&] { return second_sessions->closed == 1; }));
}

TEST_F(Control, ARejectionForgetsOnlyTheTokenTheLoopWasStartedWith) {
    auto reject = std::make_shared<std::atomic<bool>>(false);
    server_.script([reject](Session& session) -> asio::awaitable<void> {
        co_await session.accept();
        asio::steady_timer poll(co_await asio::this_coro::executor);
        while (!*reject) {
            poll.expires_after(5ms);
            co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_await session.close(4401);
    });
    store_pairing(server_.address(), "tok-1");
    RecorderApp app(settings_dir_);
    ConnectionControl control(client_.executor(), options_);
    control.start(app);
    ASSERT_TRUE(wait_until([&] { return app.count(status_call(LinkStatus::Connected)) == 1; }));

    // A pairing stored a new token; the service then rejects the one this loop holds.
    ASSERT_FALSE(config::write_link_token(settings_dir_, "tok-2"));
    *reject = true;
    ASSERT_TRUE(wait_until([&] { return !app.connection_running().load(); }));
    EXPECT_EQ(config::read_link_token(settings_dir_), "tok-2");
    EXPECT_EQ(app.statuses(),
              (std::vector<LinkStatus>{LinkStatus::Connected, LinkStatus::NotStarted}));
    EXPECT_FALSE(control.running());
}

TEST_F(Control, ALoopThatDiesOfAFaultIsLoggedAndLeavesNotStarted) {
    server_.script([](Session& session) -> asio::awaitable<void> {
        co_await session.accept();
        co_await session.close(1000);
    });
    store_pairing(server_.address(), "tok-1");
    FaultyApp app(settings_dir_);
    ConnectionControl control(client_.executor(), options_);
    testing::internal::CaptureStderr();
    control.start(app);
    const bool ended = wait_until([&] { return !app.connection_running().load(); });
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(app.statuses(),
              (std::vector<LinkStatus>{LinkStatus::Connected, LinkStatus::NotStarted}));
    EXPECT_NE(log.find("ended unexpectedly: status display broke"), std::string::npos) << log;
    EXPECT_FALSE(control.running());
    EXPECT_TRUE(config::read_link_token(settings_dir_).has_value());
    std::this_thread::sleep_for(200ms);  // far past the back-off: the dead loop does not reconnect
    EXPECT_EQ(server_.accepted(), 1u);

    // A later start runs a fresh loop.
    control.start(app);
    EXPECT_TRUE(wait_until([&] { return server_.accepted() == 2; }));
    control.stop(app);
}

}  // namespace
}  // namespace plumtide::agent
