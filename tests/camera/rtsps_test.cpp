// The FFmpeg transport with an `ffmpeg` stand-in first on PATH that checks its command line and
// then sends real JPEGs (made by the real ffmpeg), stalls, gives up or writes garbage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "camera/camera.hpp"
#include "camera/test_support.hpp"

namespace plumtide::camera {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using proto::CameraState;
using test::FakeFfmpeg;

constexpr auto url_of_local = "rtsps://bblp:12345678@127.0.0.1:322/streaming/live/1";

// Real JPEGs from the real ffmpeg's test pattern, made once.
class RtspsStream : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const auto real = FakeFfmpeg::real_ffmpeg();
        if (!real) {
            return;
        }
        jpegs_ =
            new std::string(std::filesystem::temp_directory_path() /
                            ("plumtide-test-pattern-" + std::to_string(::getpid()) + ".mjpeg"));
        ASSERT_TRUE(test::make_test_pattern(*real, *jpegs_, 4));
        std::ifstream in(*jpegs_, std::ios::binary);
        const proto::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        expected_ = new std::vector<proto::Bytes>(proto::split_jpeg_frames(bytes).pictures);
        ASSERT_EQ(expected_->size(), 4u);
    }

    static void TearDownTestSuite() {
        if (jpegs_ != nullptr) {
            std::filesystem::remove(*jpegs_);
        }
        delete jpegs_;
        delete expected_;
    }

    void SetUp() override {
        if (jpegs_ == nullptr) {
            GTEST_SKIP() << "the real ffmpeg is needed to make the test pictures";
        }
    }

    static Timings timings(Duration read_limit = 10s) {
        Timings t;
        t.rtsps_read_limit = read_limit;
        return t;
    }

    test::StreamResult run(std::string address, std::string code, Timings t) {
        auto transport = [address, code, t](FrameSender frames) {
            return stream_rtsps(address, code, std::move(frames), t);
        };
        return test::Task(runtime_, test::stream_and_collect(transport)).get();
    }

    static std::string* jpegs_;
    static std::vector<proto::Bytes>* expected_;
    Runtime runtime_{2};
};

std::string* RtspsStream::jpegs_ = nullptr;
std::vector<proto::Bytes>* RtspsStream::expected_ = nullptr;

TEST_F(RtspsStream, EndsAsTheTableSays) {
    struct Case {
        std::string mode;
        bool short_limit;
        CameraState state;
        bool pictures;  // all four test pictures, in order, or none
    };
    const std::vector<Case> cases = {
        {"pictures", false, CameraState::error, true},
        {"pictures-then-stall", true, CameraState::unreachable, true},
        {"stall", true, CameraState::unreachable, false},
        {"exit", false, CameraState::auth_failed, false},
        {"garbage", false, CameraState::auth_failed, false},
        // Without the pending limit the first "picture" would span the 5 MB run.
        {"unterminated", false, CameraState::error, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        FakeFfmpeg ffmpeg;
        ffmpeg.set(c.mode, url_of_local, *jpegs_);
        const auto result = run("127.0.0.1", "12345678", timings(c.short_limit ? 2s : 10s));
        EXPECT_EQ(result.state, c.state);
        EXPECT_EQ(result.pictures, c.pictures ? *expected_ : std::vector<proto::Bytes>{});
        const auto log = ffmpeg.log();
        EXPECT_NE(std::ranges::find(log, "args ok"), log.end()) << ::testing::PrintToString(log);
        EXPECT_NE(std::ranges::find(log, "stderr /dev/null"), log.end());
        // Never the Link's own: FFmpeg would take over a terminal there.
        EXPECT_NE(std::ranges::find(log, "stdin /dev/null"), log.end());
        EXPECT_TRUE(test::child_processes().empty());
    }
}

TEST_F(RtspsStream, FfmpegGetsNothingOfTheLinkButItsStandardStreams) {
    // Libraries in the Link open descriptors without close-on-exec (the web engine does), and
    // the Link's worker threads block all signals.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 0);
    // The Link's standard input is something other than /dev/null here (a terminal, at worst).
    int own_input[2];
    ASSERT_EQ(::pipe(own_input), 0);
    const int saved_stdin = ::dup(STDIN_FILENO);
    ASSERT_GE(saved_stdin, 0);
    ASSERT_GE(::dup2(own_input[0], STDIN_FILENO), 0);
    FakeFfmpeg ffmpeg;
    ffmpeg.set("exit", url_of_local, *jpegs_);
    EXPECT_EQ(run("127.0.0.1", "12345678", timings()).state, CameraState::auth_failed);
    ::dup2(saved_stdin, STDIN_FILENO);
    for (const int fd : {saved_stdin, own_input[0], own_input[1], inheritable}) {
        ::close(fd);
    }
    const auto log = ffmpeg.log();
    EXPECT_NE(std::ranges::find(log, "stdin /dev/null"), log.end())
        << ::testing::PrintToString(log);
    EXPECT_NE(std::ranges::find(log, "args ok"), log.end()) << ::testing::PrintToString(log);
    EXPECT_NE(std::ranges::find(log, "other descriptors:"), log.end())
        << ::testing::PrintToString(log);
    EXPECT_NE(std::ranges::find(log, "blocked signals 0000000000000000"), log.end())
        << ::testing::PrintToString(log);
}

// FFmpeg starts on one worker thread while another resolves printer addresses: every resolve
// still ends (starting a child once stopped the shared resolver under the other threads' feet).
TEST_F(RtspsStream, StartingFfmpegLeavesNameResolutionWorking) {
    FakeFfmpeg ffmpeg;
    ffmpeg.set("exit", url_of_local, *jpegs_);
    constexpr int rounds = 40;
    std::atomic<bool> starting{true};
    std::atomic<int> resolves{0};
    std::thread resolver([&] {
        while (starting) {
            // Port 9 is closed on loopback: resolved, then refused at once.
            test::Task(runtime_, is_reachable("localhost", 9, 5s)).get();
            ++resolves;
        }
    });
    for (int i = 0; i < rounds; ++i) {
        EXPECT_EQ(run("127.0.0.1", "12345678", timings()).state, CameraState::auth_failed);
    }
    starting = false;
    resolver.join();
    EXPECT_GT(resolves.load(), 0);
    EXPECT_TRUE(test::child_processes().empty());
}

TEST_F(RtspsStream, CodeIsEncodedAndIpv6Bracketed) {
    FakeFfmpeg ffmpeg;
    ffmpeg.set("pictures", "rtsps://bblp:a%40b%3A%2F%3F%23@[::1]:322/streaming/live/1", *jpegs_);
    const auto result = run("::1", "a@b:/?#", timings());
    EXPECT_EQ(result.pictures.size(), 4u);
    const auto log = ffmpeg.log();
    EXPECT_NE(std::ranges::find(log, "args ok"), log.end()) << ::testing::PrintToString(log);
}

TEST_F(RtspsStream, AddressThatIsNotAPlainHostIsRefusedBeforeFfmpeg) {
    FakeFfmpeg ffmpeg;
    ffmpeg.set("pictures", url_of_local, *jpegs_);
    for (const std::string address : {"evil.example/x?y=", "a@evil.example", "h:1", ""}) {
        EXPECT_EQ(run(address, "12345678", timings()).state, CameraState::not_found) << address;
    }
    EXPECT_TRUE(ffmpeg.log().empty());
}

TEST_F(RtspsStream, MissingFfmpegIsUnsupported) {
    FakeFfmpeg none(false);
    EXPECT_EQ(run("127.0.0.1", "12345678", timings()).state, CameraState::unsupported);
}

TEST_F(RtspsStream, ClosedChannelIsAnError) {
    FakeFfmpeg ffmpeg;
    ffmpeg.set("pictures-then-stall", url_of_local, *jpegs_);
    auto frames = std::make_shared<FrameChannel>(runtime_.executor(), 1);
    frames->close();
    EXPECT_EQ(test::Task(runtime_, stream_rtsps("127.0.0.1", "12345678", frames, timings())).get(),
              CameraState::error);
    EXPECT_TRUE(test::child_processes().empty());
}

TEST_F(RtspsStream, AbortKillsAndReapsFfmpegAtOnce) {
    FakeFfmpeg ffmpeg;
    ffmpeg.set("pictures-then-stall", url_of_local, *jpegs_);
    auto transport = [](FrameSender frames) {
        return stream_rtsps("127.0.0.1", "12345678", std::move(frames), timings(600s));
    };
    test::Task task(runtime_, test::stream_and_collect(transport));
    const auto pid = ffmpeg.wait_for_pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(test::process_exists(*pid));
    task.cancel();
    ASSERT_TRUE(task.finished_within(test::patience));
    // Killed and reaped before the task ended: no zombie, no orphan.
    EXPECT_FALSE(test::process_exists(*pid));
    EXPECT_TRUE(test::child_processes().empty());
}

TEST_F(RtspsStream, FfmpegDiesWhenTheLinkIsKilled) {
    FakeFfmpeg ffmpeg;
    ffmpeg.set("stall", url_of_local, *jpegs_);
    const pid_t link = ::fork();
    ASSERT_GE(link, 0);
    if (link == 0) {
        // The "Link": starts FFmpeg, then is killed without any chance to clean up.
        asio::io_context io;
        auto frames = std::make_shared<FrameChannel>(io.get_executor(), 1);
        asio::co_spawn(io, stream_rtsps("127.0.0.1", "12345678", frames, timings(600s)),
                       TaskDone{});
        io.run();
        ::_exit(0);
    }
    const auto pid = ffmpeg.wait_for_pid();
    ::kill(link, SIGKILL);
    ::waitpid(link, nullptr, 0);
    ASSERT_TRUE(pid);
    // Gone, or at most a zombie waiting for whoever adopted it: no longer running.
    const auto deadline = std::chrono::steady_clock::now() + test::patience;
    auto running = [&] {
        std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
        std::string content((std::istreambuf_iterator<char>(stat)), {});
        const auto close = content.rfind(')');
        return close != std::string::npos && content.size() > close + 2 &&
               content[close + 2] != 'Z' && content[close + 2] != 'X';
    };
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(running());
}

}  // namespace
}  // namespace plumtide::camera

namespace plumtide::camera {
namespace {

// Takes `count` pictures, then closes the channel as an aborted cycle would.
asio::awaitable<std::vector<proto::Bytes>> take_pictures(std::shared_ptr<FrameChannel> frames,
                                                         std::size_t count) {
    std::vector<proto::Bytes> pictures;
    while (pictures.size() < count) {
        auto [ec, picture] = co_await frames->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            break;
        }
        pictures.push_back(std::move(picture));
    }
    frames->close();
    co_return pictures;
}

asio::awaitable<test::StreamResult> stream_some(std::string code, Timings t) {
    const auto executor = co_await asio::this_coro::executor;
    auto frames = std::make_shared<FrameChannel>(executor, frame_channel_capacity);
    // An early end closes the channel too, so the taker stops waiting.
    auto stream = [](std::string access_code, std::shared_ptr<FrameChannel> channel,
                     Timings limits) -> asio::awaitable<proto::CameraState> {
        const auto state =
            co_await stream_rtsps("127.0.0.1", std::move(access_code), channel, limits);
        channel->close();
        co_return state;
    };
    auto [order, stream_error, state, take_error, pictures] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, stream(std::move(code), frames, t), asio::deferred),
            asio::co_spawn(executor, take_pictures(frames, 3), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_return test::StreamResult{state, std::move(pictures)};
}

// The real ffmpeg against a real RTSP-over-TLS server (GStreamer's, on loopback).
TEST(RealRtsps, RealFfmpegDeliversPicturesAndRefusedLoginIsAuthFailed) {
    if (!test::FakeFfmpeg::real_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    test::ChildProcess server(
        "/usr/bin/python3",
        {std::string(PLUMTIDE_SOURCE_DIR) + "/tests/camera/rtsps-server.py", "--code", "12345678"});
    const auto listening = server.wait_for_line("listening ");
    if (!listening) {
        GTEST_SKIP() << "GStreamer's RTSP server is not available";
    }
    Timings t;
    t.rtsps_port = static_cast<std::uint16_t>(std::stoul(listening->substr(10)));
    t.rtsps_read_limit = 20s;
    Runtime runtime(2);

    const auto good = test::Task(runtime, stream_some("12345678", t)).get();
    ASSERT_EQ(good.state, proto::CameraState::error);  // the channel was closed
    ASSERT_EQ(good.pictures.size(), 3u);
    for (const auto& picture : good.pictures) {
        EXPECT_TRUE(proto::is_complete_jpeg(picture));
        EXPECT_GT(picture.size(), 1000u);
    }

    const auto refused = test::Task(runtime, stream_some("wrong-code", t)).get();
    EXPECT_EQ(refused.state, proto::CameraState::auth_failed);
    EXPECT_TRUE(refused.pictures.empty());
    EXPECT_TRUE(test::child_processes().size() == 1u);  // only the server
}

}  // namespace
}  // namespace plumtide::camera
