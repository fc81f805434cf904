// The camera relay cycle against real transports: the simulated printer for the TLS stream, an
// `ffmpeg` stand-in for RTSPS, with short timing values.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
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
        relay_.emplace(runtime, run_camera_relay(inputs(std::move(id))));
    }

    // The relay's loop around cycles of the test's own.
    void start_cycles(RelayCycle cycle) {
        relay_.emplace(runtime, run_relay_cycles(inputs(printer_id), std::move(cycle)));
    }

    RelayInputs inputs(std::string id) {
        return RelayInputs{
            std::move(id), roster, outgoing, discovery, std::make_shared<const HostsMap>(hosts),
            timings};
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

// A cycle's fault (here thrown on purpose) ends the cycle as `error`; the relay goes on after
// the usual wait, where it used to end silently and leave its printer without states.
TEST(CameraRelay, CycleEndingByAFaultIsAnErrorAndTheNextCycleFollows) {
    RelayHarness h;
    auto cycles = std::make_shared<std::atomic<int>>(0);
    testing::internal::CaptureStderr();
    h.start_cycles([cycles](const RelayInputs&) -> asio::awaitable<CameraState> {
        switch ((*cycles)++) {
            case 0:
                throw std::bad_alloc();
            case 1:
                // Looks like an abort, but nobody aborted the relay.
                throw boost::system::system_error(asio::error::operation_aborted);
            default:
                co_return CameraState::not_found;
        }
    });
    const auto states = h.states(3);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(states,
              (std::vector{CameraState::error, CameraState::error, CameraState::not_found}));
    EXPECT_GE(h.time_of_state(1) - h.time_of_state(0), h.timings.relay_wait);
    EXPECT_NE(logged.find("camera relay printer-1: cycle ended unexpectedly: std::bad_alloc"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("camera relay printer-1: cycle ended unexpectedly: Operation canceled"),
              std::string::npos)
        << logged;
}

// Pictures offered to the forwarder at the given times after the start, the frames it sent.
struct Forwarded {
    std::vector<CameraState> states;
    std::vector<proto::Bytes> frames;
};

Forwarded forward(const std::string& id, std::vector<Duration> arrivals, FramePacer pacer) {
    Runtime runtime(2);
    auto outgoing = std::make_shared<OutgoingQueue>(runtime.executor(), outgoing_queue_capacity);
    auto frames =
        std::make_shared<camera::FrameChannel>(runtime.executor(), camera::frame_channel_capacity);
    test::Task<void> forwarder(runtime, forward_frames(id, frames, outgoing, pacer));
    auto offer = [](std::shared_ptr<camera::FrameChannel> channel,
                    std::vector<Duration> at) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto start = Clock::now();
        for (std::size_t i = 0; i < at.size(); ++i) {
            timer.expires_at(start + at[i]);
            co_await timer.async_wait(asio::use_awaitable);
            // Picture i is FF D8, i, FF D9: which ones went out is visible in the frames.
            proto::Bytes picture = {0xFF, 0xD8, static_cast<std::uint8_t>(i), 0xFF, 0xD9};
            co_await channel->async_send(boost::system::error_code{}, std::move(picture),
                                         asio::use_awaitable);
        }
        co_await channel->async_send(asio::error::eof, proto::Bytes{}, asio::use_awaitable);
    };
    test::Task<void>(runtime, offer(frames, std::move(arrivals))).get();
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

TEST(FrameForwarder, SendsWhatThePacerAdmitsAndDropsTheRest) {
    // Gap 2 s, early 0.5 s, with at least 0.3 s between each arrival and its turn, so timer
    // delays on a busy machine cannot change a decision. The picture at 1.8 s comes early but
    // after its turn (1.5 s); a pacer that counted from the last send would drop it.
    const std::vector<Duration> arrivals = {0ms, 1800ms, 2400ms, 3800ms, 4500ms, 6000ms};
    const auto result = forward("p", arrivals, FramePacer(2000ms, 500ms));
    EXPECT_EQ(result.states, std::vector{CameraState::live});
    std::vector<std::uint8_t> sent;
    for (const auto& frame : result.frames) {
        ASSERT_EQ(frame.size(), 2u + 5u);
        EXPECT_EQ(frame[0], 1);
        EXPECT_EQ(frame[1], 'p');
        sent.push_back(frame[4]);
    }
    EXPECT_EQ(sent, (std::vector<std::uint8_t>{0, 1, 3, 5}));
}

TEST(FrameForwarder, EndingClosesTheChannelSoTheTransportNeverWaitsForNobody) {
    Runtime runtime(2);
    auto outgoing = std::make_shared<OutgoingQueue>(runtime.executor(), outgoing_queue_capacity);
    auto frames =
        std::make_shared<camera::FrameChannel>(runtime.executor(), camera::frame_channel_capacity);
    test::Task<void> forwarder(runtime,
                               forward_frames("p", frames, outgoing, FramePacer(200ms, 50ms)));
    forwarder.cancel();
    ASSERT_TRUE(forwarder.finished_within(test::patience));
    // A channel left open would take this picture into its one free place and say nothing.
    auto send = [](std::shared_ptr<camera::FrameChannel> channel)
        -> asio::awaitable<boost::system::error_code> {
        proto::Bytes picture = {0xFF, 0xD8, 0xFF, 0xD9};
        auto [ec] = co_await channel->async_send(boost::system::error_code{}, std::move(picture),
                                                 asio::as_tuple(asio::use_awaitable));
        co_return ec;
    };
    EXPECT_EQ(test::Task(runtime, send(frames)).get(), asio::experimental::error::channel_closed);
}

// Arrival times of a source, in milliseconds since its start.
using Arrivals = std::vector<double>;

Arrivals steady(double per_second, double jitter_ms, double seconds, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(-jitter_ms, jitter_ms);
    Arrivals at;
    const double every = 1000.0 / per_second;
    for (double t = 0; t < seconds * 1000.0; t += every) {
        at.push_back(std::max(0.0, t + jitter(random)));
    }
    std::ranges::sort(at);
    return at;
}

// The pacer against sources of every kind: never more than 5 a second on average (at most 51
// in any 10 s), never two closer than 150 ms, and as close to 5 as the source allows.
TEST(FramePacer, KeepsJitteredSourcesCloseToTheLimitAndNeverAbove) {
    struct Case {
        std::string name;
        Arrivals arrivals;
        double least_rate;  // pictures a second sent, from the first to the last
        std::optional<std::vector<std::size_t>> sent = std::nullopt;
    };
    // Two pictures in one read now and then: FFmpeg wrote one late, together with the next.
    Arrivals pairs = steady(5, 0, 120, 0);
    for (std::size_t i = 3; i + 1 < pairs.size(); i += 7) {
        pairs[i] = pairs[i + 1];
    }
    // A second of pictures 1 ms apart, then silence, over and over.
    Arrivals bursts;
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < 1000; ++i) {
            bursts.push_back(round * 2500.0 + i);
        }
    }
    std::vector<std::size_t> every_other;
    for (std::size_t i = 0; i < 1200; i += 2) {
        every_other.push_back(i);
    }
    const Arrivals three_a_second = steady(3, 20, 120, 4);
    std::vector<std::size_t> all(three_a_second.size());
    std::iota(all.begin(), all.end(), 0);
    const std::vector<Case> cases = {
        {"5 a second, 20 ms of jitter", steady(5, 20, 600, 1), 4.9},
        {"5 a second, 20 ms of jitter, another draw", steady(5, 20, 600, 2), 4.9},
        {"5 a second, exactly", steady(5, 0, 600, 0), 4.99},
        {"30 a second", steady(30, 2, 600, 3), 4.9},
        {"10 a second: every other picture", steady(10, 0, 120, 0), 4.9, every_other},
        {"3 a second: every picture", three_a_second, 2.9, all},
        // Each doubled read costs the one picture that could not go on its own.
        {"5 a second, pairs in one read", pairs, 4.25},
        {"bursts after silence", bursts, 2.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FramePacer pacer(200ms, 50ms);
        const Clock::time_point start{};
        std::vector<double> sent_at;
        std::vector<std::size_t> sent;
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            const auto at = start + std::chrono::duration_cast<Duration>(
                                        std::chrono::duration<double, std::milli>(c.arrivals[i]));
            if (pacer.admit(at)) {
                sent.push_back(i);
                sent_at.push_back(c.arrivals[i]);
            }
        }
        ASSERT_GT(sent_at.size(), 10u);
        double shortest = 1e9;
        std::size_t most_in_ten_seconds = 0;
        for (std::size_t i = 0; i < sent_at.size(); ++i) {
            if (i > 0) {
                shortest = std::min(shortest, sent_at[i] - sent_at[i - 1]);
            }
            const auto end = std::ranges::lower_bound(sent_at, sent_at[i] + 10'000.0);
            most_in_ten_seconds =
                std::max(most_in_ten_seconds, static_cast<std::size_t>(end - sent_at.begin()) - i);
        }
        const double rate =
            (static_cast<double>(sent_at.size()) - 1) * 1000.0 / (sent_at.back() - sent_at.front());
        EXPECT_GE(shortest, 150.0);
        EXPECT_LE(most_in_ten_seconds, 51u);
        EXPECT_LE(rate, 5.01);
        EXPECT_GE(rate, c.least_rate);
        if (c.sent) {
            EXPECT_EQ(sent, *c.sent);
        }
    }
}

TEST(FrameForwarder, PrinterIdLongerThan255BytesGetsLiveButNoFrames) {
    const auto too_long = forward(std::string(256, 'i'), {0ms, 10ms}, FramePacer(0ms, 0ms));
    EXPECT_EQ(too_long.states, std::vector{CameraState::live});
    EXPECT_TRUE(too_long.frames.empty());
    const auto longest = forward(std::string(255, 'i'), {0ms, 10ms}, FramePacer(0ms, 0ms));
    EXPECT_EQ(longest.frames.size(), 2u);
}

}  // namespace
}  // namespace plumtide::agent
