// The camera relay cycle against real transports: the simulated printer for the TLS stream, an
// `ffmpeg` stand-in for RTSPS, with short timing values.
#include <gtest/gtest.h>

#include <variant>

#include "agent/camera_relay.hpp"
#include "camera/test_support.hpp"

namespace plumtide::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::CameraState;
using Clock = std::chrono::steady_clock;

constexpr auto printer_id = "printer-1";
constexpr auto serial = "01S00C000000001";

// One item taken from the outgoing queue, with the time it was taken.
struct Sent {
    std::variant<CameraState, proto::Bytes> item;
    Clock::time_point at;
};

// Everything a relay needs, and a reader that drains the outgoing queue as the connection would.
class RelayHarness {
  public:
    RelayHarness() {
        timings.relay_wait = 300ms;
        timings.address_retry = 50ms;
        timings.address_limit = 600ms;
        timings.tls_connect_limit = 10s;
        timings.tls_read_limit = 10s;
        timings.tls_login_limit = 10s;
        timings.rtsps_read_limit = 10s;
        asio::co_spawn(runtime.executor(), drain(), TaskDone{});
    }

    ~RelayHarness() {
        relay_.reset();
        outgoing->close();
        runtime.stop();  // before the members the reader uses go away
    }

    void add_printer(std::optional<std::string> access_code, std::optional<std::string> model,
                     std::string printer_serial = serial) {
        roster->printers[printer_id] = proto::Printer{printer_id, std::move(printer_serial),
                                                      std::move(access_code), std::move(model)};
    }

    void start(std::string id = printer_id) {
        RelayInputs inputs{
            std::move(id), roster, outgoing, discovery, std::make_shared<const HostsMap>(hosts),
            timings};
        relay_.emplace(runtime, run_camera_relay(std::move(inputs)));
    }

    void abort() {
        relay_->cancel();
        ASSERT_TRUE(relay_->finished_within(test::patience));
    }

    // The first `count` states sent (waits for them), in order.
    std::vector<CameraState> states(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, test::patience, [&] { return state_count() >= count; });
        std::vector<CameraState> out;
        for (const auto& s : sent_) {
            if (const auto* state = std::get_if<CameraState>(&s.item);
                state && out.size() < count) {
                out.push_back(*state);
            }
        }
        return out;
    }

    std::vector<CameraState> sent_states() {
        std::vector<CameraState> out;
        for (const auto& s : sent()) {
            if (const auto* state = std::get_if<CameraState>(&s.item)) {
                out.push_back(*state);
            }
        }
        return out;
    }

    std::vector<Sent> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    std::vector<proto::Bytes> frames() {
        std::vector<proto::Bytes> out;
        for (const auto& s : sent()) {
            if (const auto* bytes = std::get_if<proto::Bytes>(&s.item)) {
                out.push_back(*bytes);
            }
        }
        return out;
    }

    Clock::time_point time_of_state(std::size_t index) {
        std::size_t seen = 0;
        for (const auto& s : sent()) {
            if (std::holds_alternative<CameraState>(s.item) && seen++ == index) {
                return s.at;
            }
        }
        return {};
    }

    Runtime runtime{2};
    std::shared_ptr<Roster> roster = std::make_shared<Roster>(runtime.executor());
    OutgoingSender outgoing =
        std::make_shared<OutgoingQueue>(runtime.executor(), outgoing_queue_capacity);
    std::shared_ptr<discovery::DiscoveryTable> discovery =
        std::make_shared<discovery::DiscoveryTable>();
    HostsMap hosts;
    Timings timings;

  private:
    std::size_t state_count() const {
        return static_cast<std::size_t>(std::ranges::count_if(
            sent_, [](const Sent& s) { return std::holds_alternative<CameraState>(s.item); }));
    }

    asio::awaitable<void> drain() {
        for (;;) {
            auto [ec, item] = co_await outgoing->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            std::lock_guard lock(mutex_);
            if (auto* camera = std::get_if<Outgoing::Camera>(&item.item)) {
                EXPECT_EQ(camera->printer_id, printer_id);
                sent_.push_back({camera->state, Clock::now()});
            } else {
                sent_.push_back({std::get<Outgoing::Frame>(item.item).bytes, Clock::now()});
            }
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Sent> sent_;
    std::optional<test::Task<void>> relay_;
};

TEST(CameraRelay, PrinterNotInTheRosterIsNotFoundEveryCycle) {
    RelayHarness h;
    h.start();
    EXPECT_EQ(h.states(2), (std::vector{CameraState::not_found, CameraState::not_found}));
    EXPECT_GE(h.time_of_state(1) - h.time_of_state(0), h.timings.relay_wait);
}

TEST(CameraRelay, MissingAccessCodeIsAuthFailedWithoutAnyConnection) {
    for (const auto& code : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        SCOPED_TRACE(code ? "empty" : "absent");
        test::SimPrinter printer("127.0.0.4", {});
        RelayHarness h;
        h.timings.tls_camera_port = printer.port();
        h.hosts[serial] = "127.0.0.4";
        h.add_printer(code, "C11");
        h.start();
        EXPECT_EQ(h.states(4), (std::vector{CameraState::connecting, CameraState::auth_failed,
                                            CameraState::connecting, CameraState::auth_failed}));
        EXPECT_EQ(printer.output().count_lines("accepted"), 0u);
    }
}

TEST(CameraRelay, UnknownAddressIsNotFoundAfterTheSearch) {
    RelayHarness h;
    h.add_printer("12345678", "C11");
    h.start();
    EXPECT_EQ(h.states(2), (std::vector{CameraState::connecting, CameraState::not_found}));
    EXPECT_GE(h.time_of_state(1) - h.time_of_state(0), h.timings.address_limit);
}

TEST(CameraRelay, DiscoveryEntryIsPickedUpDuringTheSearch) {
    test::SimPrinter printer("127.0.0.4", {});
    RelayHarness h;
    h.timings.address_limit = 60s;
    h.timings.tls_camera_port = printer.port();
    h.add_printer("12345678", "C11");
    h.start();
    ASSERT_EQ(h.states(1), std::vector{CameraState::connecting});
    std::this_thread::sleep_for(200ms);
    h.discovery->insert(serial, "127.0.0.4");
    EXPECT_EQ(h.states(2), (std::vector{CameraState::connecting, CameraState::live}));
}

TEST(CameraRelay, HostsEntryWinsOverDiscovery) {
    const auto port = test::free_tcp_port("127.0.0.4");
    test::SimPrinter from_hosts("127.0.0.4", {"--port", std::to_string(port)});
    test::SimPrinter from_discovery("127.0.0.5", {"--port", std::to_string(port)});
    RelayHarness h;
    h.timings.tls_camera_port = port;
    h.hosts[serial] = "127.0.0.4";
    h.discovery->insert(serial, "127.0.0.5");
    h.add_printer("12345678", "C11");
    h.start();
    EXPECT_EQ(h.states(2), (std::vector{CameraState::connecting, CameraState::live}));
    EXPECT_EQ(from_hosts.output().count_lines("accepted"), 1u);
    EXPECT_EQ(from_discovery.output().count_lines("accepted"), 0u);
}

TEST(CameraRelay, TlsStreamOutcomesReachTheService) {
    struct Case {
        std::string name;
        std::vector<std::string> printer;
        bool short_limits;
        std::vector<CameraState> states;  // one cycle, then the next one starts
    };
    const std::vector<Case> cases = {
        {"three pictures, then the end",
         {"--pictures", "3"},
         false,
         {CameraState::connecting, CameraState::live, CameraState::error, CameraState::connecting}},
        {"hangs up after login",
         {"--close-after-login"},
         false,
         {CameraState::connecting, CameraState::auth_failed, CameraState::connecting}},
        {"wrong access code",
         {"--access-code", "00000000"},
         false,
         {CameraState::connecting, CameraState::auth_failed, CameraState::connecting}},
        {"stalls",
         {"--stall-after", "1"},
         true,
         {CameraState::connecting, CameraState::live, CameraState::unreachable,
          CameraState::connecting}},
        {"silent handshake",
         {"--stall-handshake"},
         true,
         {CameraState::connecting, CameraState::unreachable, CameraState::connecting}},
        {"length out of bounds",
         {"--pictures", "2", "--bad-length", "0"},
         false,
         {CameraState::connecting, CameraState::live, CameraState::error, CameraState::connecting}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SimPrinter printer("127.0.0.4", c.printer);
        RelayHarness h;
        h.timings.tls_camera_port = printer.port();
        if (c.short_limits) {
            h.timings.tls_read_limit = 2s;
            h.timings.tls_login_limit = 2s;
        }
        h.hosts[serial] = "127.0.0.4";
        h.add_printer("12345678", "C11");
        h.start();
        EXPECT_EQ(h.states(c.states.size()), c.states);
        for (const auto& frame : h.frames()) {
            ASSERT_GT(frame.size(), 1u + std::strlen(printer_id));
            EXPECT_EQ(frame[0], std::strlen(printer_id));
            EXPECT_EQ(std::string(frame.begin() + 1, frame.begin() + 1 + frame[0]), printer_id);
            EXPECT_TRUE(proto::is_complete_jpeg(std::span(frame).subspan(1 + frame[0])));
        }
    }
}

TEST(CameraRelay, NobodyListeningIsUnreachable) {
    RelayHarness h;
    h.timings.tls_camera_port = test::free_tcp_port("127.0.0.4");
    h.timings.rtsps_port = test::free_tcp_port("127.0.0.4");
    h.hosts[serial] = "127.0.0.4";
    h.add_printer("12345678", std::nullopt);  // probes both ports
    h.start();
    EXPECT_EQ(h.states(2), (std::vector{CameraState::connecting, CameraState::unreachable}));
}

TEST(CameraRelay, AbortClosesThePrinterConnectionAndSendsNoFinalState) {
    test::SimPrinter printer("127.0.0.4", {"--stall-after", "1"});
    RelayHarness h;
    h.timings.tls_camera_port = printer.port();
    h.timings.tls_read_limit = 600s;
    h.hosts[serial] = "127.0.0.4";
    h.add_printer("12345678", "C11");
    h.start();
    ASSERT_EQ(h.states(2), (std::vector{CameraState::connecting, CameraState::live}));
    h.abort();
    EXPECT_TRUE(printer.output().wait_for_line("closed", 20s));
    std::this_thread::sleep_for(h.timings.relay_wait * 2);
    EXPECT_EQ(h.sent_states(), (std::vector{CameraState::connecting, CameraState::live}))
        << "a state was sent after the abort";
}

TEST(CameraRelay, AbortWhileFfmpegRunsLeavesNoProcess) {
    const auto real = test::FakeFfmpeg::real_ffmpeg();
    if (!real) {
        GTEST_SKIP() << "the real ffmpeg is needed to make the test pictures";
    }
    const auto jpegs = std::filesystem::temp_directory_path() /
                       ("plumtide-relay-pattern-" + std::to_string(::getpid()) + ".mjpeg");
    ASSERT_TRUE(test::make_test_pattern(*real, jpegs.string(), 3));
    test::FakeFfmpeg ffmpeg;
    // The RTSPS probe needs something listening on its port; FFmpeg itself is the stand-in.
    asio::io_context listeners;  // never run: the kernel completes the probe's connect
    asio::ip::tcp::acceptor rtsps(listeners, {asio::ip::make_address("127.0.0.4"), 0});
    RelayHarness h;
    h.timings.rtsps_port = rtsps.local_endpoint().port();
    h.timings.rtsps_read_limit = 600s;
    ffmpeg.set("pictures-then-stall",
               "rtsps://bblp:12345678@127.0.0.4:" + std::to_string(h.timings.rtsps_port) +
                   "/streaming/live/1",
               jpegs.string());
    h.hosts[serial] = "127.0.0.4";
    h.add_printer("12345678", "X1C");
    h.start();
    ASSERT_EQ(h.states(2), (std::vector{CameraState::connecting, CameraState::live}));
    const auto pid = ffmpeg.wait_for_pid();
    ASSERT_TRUE(pid);
    h.abort();
    EXPECT_FALSE(test::process_exists(*pid));
    EXPECT_TRUE(test::child_processes().empty());
    std::filesystem::remove(jpegs);
}

// Pictures offered to the forwarder at `spacing`, the frames it sent.
struct Forwarded {
    std::vector<CameraState> states;
    std::vector<proto::Bytes> frames;
};

Forwarded forward(const std::string& id, int pictures, Duration spacing, Duration gap) {
    Runtime runtime(2);
    auto outgoing = std::make_shared<OutgoingQueue>(runtime.executor(), outgoing_queue_capacity);
    auto frames =
        std::make_shared<camera::FrameChannel>(runtime.executor(), camera::frame_channel_capacity);
    test::Task<void> forwarder(runtime, forward_frames(id, frames, outgoing, gap));
    auto offer = [](std::shared_ptr<camera::FrameChannel> channel, int count,
                    Duration every) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto next = Clock::now();
        for (int i = 0; i < count; ++i) {
            // Picture i is FF D8, i, FF D9: which ones went out is visible in the frames.
            proto::Bytes picture = {0xFF, 0xD8, static_cast<std::uint8_t>(i), 0xFF, 0xD9};
            co_await channel->async_send(boost::system::error_code{}, std::move(picture),
                                         asio::use_awaitable);
            next += every;
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_await channel->async_send(asio::error::eof, proto::Bytes{}, asio::use_awaitable);
    };
    test::Task<void>(runtime, offer(frames, pictures, spacing)).get();
    forwarder.get();
    // Taken without closing the queue: closing would drop what it holds.
    Forwarded out;
    for (;;) {
        std::optional<Outgoing> item;
        if (!outgoing->try_receive([&](boost::system::error_code ec, Outgoing o) {
                if (!ec) {
                    item = std::move(o);
                }
            }) ||
            !item) {
            break;
        }
        if (auto* camera = std::get_if<Outgoing::Camera>(&item->item)) {
            out.states.push_back(camera->state);
            if (out.frames.empty()) {
                EXPECT_EQ(camera->printer_id, id);
            }
        } else {
            out.frames.push_back(std::get<Outgoing::Frame>(item->item).bytes);
        }
    }
    return out;
}

TEST(FrameForwarder, DropsPicturesThatComeSoonerThanTheGap) {
    // 0.6 gap apart: every other picture goes (1.2 gaps after the last sent), the others are
    // dropped (0.6 gaps after), so each decision has a wide margin.
    const auto result = forward("p", 6, 1200ms, 2000ms);
    EXPECT_EQ(result.states, std::vector{CameraState::live});
    std::vector<std::uint8_t> sent;
    for (const auto& frame : result.frames) {
        ASSERT_EQ(frame.size(), 2u + 5u);
        EXPECT_EQ(frame[0], 1);
        EXPECT_EQ(frame[1], 'p');
        sent.push_back(frame[4]);
    }
    EXPECT_EQ(sent, (std::vector<std::uint8_t>{0, 2, 4}));
}

TEST(FrameForwarder, PrinterIdLongerThan255BytesGetsLiveButNoFrames) {
    const auto too_long = forward(std::string(256, 'i'), 2, 10ms, 0ms);
    EXPECT_EQ(too_long.states, std::vector{CameraState::live});
    EXPECT_TRUE(too_long.frames.empty());
    const auto longest = forward(std::string(255, 'i'), 2, 10ms, 0ms);
    EXPECT_EQ(longest.frames.size(), 2u);
}

}  // namespace
}  // namespace plumtide::agent
