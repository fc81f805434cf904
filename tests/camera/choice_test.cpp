// Transport choice: which ports are probed, in which order, and which transport runs.
#include <gtest/gtest.h>

#include "camera/camera.hpp"
#include "camera/test_support.hpp"

namespace plumtide::camera {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using proto::CameraState;

constexpr auto address = "127.0.0.3";

// Listens on the two camera ports (when asked), notes each accepted connection by port name and
// keeps it open without a word, like a printer that does not answer.
class PortRecorder {
  public:
    PortRecorder(Runtime& runtime, bool rtsps, bool tls) : runtime_(runtime) {
        rtsps_port_ = open(rtsps, "rtsps");
        tls_port_ = open(tls, "tls");
    }

    ~PortRecorder() {
        std::promise<void> done;
        asio::post(runtime_.executor(), [&] {
            for (auto& a : acceptors_) {
                a->close();
            }
            done.set_value();
        });
        done.get_future().wait();
    }

    Timings timings() const {
        Timings t;
        t.rtsps_port = rtsps_port_;
        t.tls_camera_port = tls_port_;
        t.probe_limit = 3s;
        t.tls_login_limit = 500ms;  // the silent listener ends the TLS stream by this limit
        return t;
    }

    std::vector<std::string> accepted() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

  private:
    std::uint16_t open(bool listening, std::string name) {
        if (!listening) {
            return test::free_tcp_port(address);
        }
        auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
            runtime_.executor(), asio::ip::tcp::endpoint(asio::ip::make_address(address), 0));
        acceptors_.push_back(acceptor);
        asio::co_spawn(runtime_.executor(), accept_loop(acceptor, std::move(name)), TaskDone{});
        return acceptor->local_endpoint().port();
    }

    asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                      std::string name) {
        std::vector<asio::ip::tcp::socket> held;
        for (;;) {
            auto [ec, socket] =
                co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            held.push_back(std::move(socket));
            std::lock_guard lock(mutex_);
            accepted_.push_back(name);
        }
    }

    Runtime& runtime_;
    std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
    std::uint16_t rtsps_port_ = 0;
    std::uint16_t tls_port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> accepted_;
};

TEST(TransportChoice, ProbesInTheOrderOfTheModel) {
    struct Case {
        std::string name;
        std::optional<std::string> model;
        bool rtsps_listens;
        bool tls_listens;
        std::vector<std::string> accepted;  // probes and the stream's own connection
        CameraState state;
    };
    // RTSPS ends as unsupported (no ffmpeg on PATH), TLS by its handshake limit.
    const std::vector<Case> cases = {
        {"TLS model, spaces and case ignored: no probe",
         " c12 ",
         true,
         true,
         {"tls"},
         CameraState::unreachable},
        {"other model: RTSPS probed first", "X1C", true, true, {"rtsps"}, CameraState::unsupported},
        {"other model, only TLS answers",
         "X1C",
         false,
         true,
         {"tls", "tls"},
         CameraState::unreachable},
        {"no model: TLS probed first",
         std::nullopt,
         true,
         true,
         {"tls", "tls"},
         CameraState::unreachable},
        {"no model, only RTSPS answers",
         std::nullopt,
         true,
         false,
         {"rtsps"},
         CameraState::unsupported},
        {"nothing answers", "X1C", false, false, {}, CameraState::unreachable},
    };
    test::FakeFfmpeg no_ffmpeg(false);
    Runtime runtime(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortRecorder ports(runtime, c.rtsps_listens, c.tls_listens);
        auto transport = [model = c.model, t = ports.timings()](FrameSender frames) {
            return stream_camera(address, "12345678", model, std::move(frames), t);
        };
        const auto result = test::Task(runtime, test::stream_and_collect(transport)).get();
        EXPECT_EQ(result.state, c.state);
        EXPECT_EQ(ports.accepted(), c.accepted);
    }
}

TEST(TransportChoice, AddressThatIsNotAPlainHostIsNotFound) {
    Runtime runtime(1);
    PortRecorder ports(runtime, true, true);
    auto frames = std::make_shared<FrameChannel>(runtime.executor(), 1);
    EXPECT_EQ(test::Task(runtime, stream_camera("127.0.0.3/x", "12345678", std::nullopt, frames,
                                                ports.timings()))
                  .get(),
              CameraState::not_found);
    EXPECT_TRUE(ports.accepted().empty());
}

// IP literals only, so no answer depends on the machine's name service.
TEST(Reachability, AnswersByConnectOutcome) {
    Runtime runtime(1);
    PortRecorder ports(runtime, true, false);
    const auto t = ports.timings();
    EXPECT_TRUE(test::Task(runtime, is_reachable(address, t.rtsps_port, 3s)).get());
    EXPECT_FALSE(test::Task(runtime, is_reachable(address, t.tls_camera_port, 3s)).get());
    EXPECT_EQ(ports.accepted(), std::vector<std::string>{"rtsps"});  // the probe's connection
}

TEST(Reachability, UnansweredConnectIsFalseWithinTheLimit) {
    // A listener whose backlog is full leaves further connects unanswered.
    asio::io_context io;
    asio::ip::tcp::acceptor full(io, {asio::ip::make_address(address), 0});
    full.listen(0);
    const auto port = full.local_endpoint().port();
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
    for (int i = 0; i < 4; ++i) {
        // Started, never completed: the io_context is not run.
        auto s = std::make_unique<asio::ip::tcp::socket>(io);
        s->async_connect({asio::ip::make_address(address), port}, [](auto) {});
        fillers.push_back(std::move(s));
    }
    Runtime runtime(1);
    test::Task probe(runtime, is_reachable(address, port, 1s));
    ASSERT_TRUE(probe.finished_within(test::patience));
    EXPECT_FALSE(probe.get());
}

}  // namespace
}  // namespace plumtide::camera
