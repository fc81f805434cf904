// The TLS picture stream against the simulated printer on loopback: every outcome of the stream,
// the login as the printer checks it, and the connection closed at once on abort.
#include <gtest/gtest.h>

#include "camera/camera.hpp"
#include "camera/test_support.hpp"

namespace plumtide::camera {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using proto::CameraState;
using test::SimPrinter;

constexpr auto printer_address = "127.0.0.2";

Timings stream_timings(std::uint16_t port) {
    Timings t;
    t.tls_camera_port = port;
    t.tls_connect_limit = 10s;
    t.tls_read_limit = 10s;
    t.tls_login_limit = 10s;
    return t;
}

test::StreamResult run_tls(Runtime& runtime, std::string address, std::string code, Timings t) {
    auto transport = [address, code, t](FrameSender frames) {
        return stream_tls_jpeg(address, code, std::move(frames), t);
    };
    return test::Task(runtime, test::stream_and_collect(transport)).get();
}

struct Case {
    std::string name;
    std::vector<std::string> printer;
    std::string code = "12345678";
    bool short_limits = false;  // for the cases that end by a time limit
    CameraState state;
    std::size_t pictures;
};

TEST(TlsStream, EndsAsTheFailureTableSays) {
    const std::vector<Case> cases = {
        {"closes after three pictures",
         {"--pictures", "3"},
         "12345678",
         false,
         CameraState::error,
         3},
        {"closes right after login",
         {"--close-after-login"},
         "12345678",
         false,
         CameraState::auth_failed,
         0},
        {"wrong access code: printer hangs up",
         {"--access-code", "87654321"},
         "12345678",
         false,
         CameraState::auth_failed,
         0},
        {"wrong access code: printer stays silent",
         {"--access-code", "87654321", "--wrong-code", "silent"},
         "12345678",
         true,
         CameraState::unreachable,
         0},
        {"stalls after two pictures",
         {"--stall-after", "2"},
         "12345678",
         true,
         CameraState::unreachable,
         2},
        {"never answers the handshake",
         {"--stall-handshake"},
         "12345678",
         true,
         CameraState::unreachable,
         0},
        {"length 0 after a picture",
         {"--pictures", "1", "--bad-length", "0"},
         "12345678",
         false,
         CameraState::error,
         1},
        {"length above the bound",
         {"--pictures", "0", "--bad-length", "2097089"},
         "12345678",
         false,
         CameraState::error,
         0},
        {"stream ends inside a payload",
         {"--pictures", "1", "--bad-length", "5000", "--cut-payload", "100"},
         "12345678",
         false,
         CameraState::error,
         1},
        {"connection reset inside a header",
         {"--pictures", "2", "--reset-in-header"},
         "12345678",
         false,
         CameraState::unreachable,
         2},
        {"announced payload never comes",
         {"--pictures", "0", "--bad-length", "100"},
         "12345678",
         true,
         CameraState::unreachable,
         0},
        {"expired certificate",
         {"--cert", "expired", "--pictures", "1"},
         "12345678",
         false,
         CameraState::error,
         1},
        {"certificate for another name",
         {"--cert", "wrong-name", "--pictures", "1"},
         "12345678",
         false,
         CameraState::error,
         1},
    };
    Runtime runtime(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimPrinter printer(printer_address, c.printer);
        Timings t = stream_timings(printer.port());
        if (c.short_limits) {
            t.tls_read_limit = 2s;
            t.tls_login_limit = 2s;
        }
        const auto result = run_tls(runtime, printer_address, c.code, t);
        EXPECT_EQ(result.state, c.state);
        EXPECT_EQ(result.pictures.size(), c.pictures);
        for (const auto& picture : result.pictures) {
            EXPECT_TRUE(proto::is_complete_jpeg(picture));
        }
    }
}

TEST(TlsStream, NobodyListeningIsUnreachable) {
    Runtime runtime(1);
    const auto port = test::free_tcp_port(printer_address);
    EXPECT_EQ(run_tls(runtime, printer_address, "12345678", stream_timings(port)).state,
              CameraState::unreachable);
}

TEST(TlsStream, ConnectTimeLimitGivesUnreachable) {
    // A listener whose backlog is full leaves further connects unanswered.
    asio::io_context io;
    asio::ip::tcp::acceptor full(io, {asio::ip::make_address(printer_address), 0});
    full.listen(0);
    const auto port = full.local_endpoint().port();
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
    for (int i = 0; i < 4; ++i) {
        // Started, never completed: the io_context is not run.
        auto s = std::make_unique<asio::ip::tcp::socket>(io);
        s->async_connect({asio::ip::make_address(printer_address), port}, [](auto) {});
        fillers.push_back(std::move(s));
    }
    Runtime runtime(1);
    Timings t = stream_timings(port);
    t.tls_connect_limit = 1s;
    EXPECT_EQ(run_tls(runtime, printer_address, "12345678", t).state, CameraState::unreachable);
}

TEST(TlsStream, PayloadsThatAreNotWholePicturesAreSkipped) {
    Runtime runtime(1);
    SimPrinter printer(printer_address, {"--payload-hex", "FFD8FFD9",        // not longer than 4
                                         "--payload-hex", "FFD80011223344",  // no end marker
                                         "--payload-hex", "00D8AAFFD9",      // no start marker
                                         "--payload-hex", "FFD800FFD9",      // the smallest picture
                                         "--pictures", "0"});
    const auto result =
        run_tls(runtime, printer_address, "12345678", stream_timings(printer.port()));
    EXPECT_EQ(result.state, CameraState::error);  // the end came after a picture
    ASSERT_EQ(result.pictures.size(), 1u);
    EXPECT_EQ(result.pictures[0], (proto::Bytes{0xFF, 0xD8, 0x00, 0xFF, 0xD9}));
}

TEST(TlsStream, LargestPayloadIsReadWhole) {
    Runtime runtime(1);
    SimPrinter printer(
        printer_address,
        {"--picture-bytes", std::to_string(proto::max_picture_payload), "--pictures", "1"});
    const auto result =
        run_tls(runtime, printer_address, "12345678", stream_timings(printer.port()));
    EXPECT_EQ(result.state, CameraState::error);
    ASSERT_EQ(result.pictures.size(), 1u);
    EXPECT_EQ(result.pictures[0].size(), proto::max_picture_payload);
}

TEST(TlsStream, PrinterChecksTheLoginByteForByte) {
    struct Login {
        std::string link_code;
        std::string printer_code;
        std::string line;
    };
    const std::string long_code = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 characters
    const std::vector<Login> logins = {
        {"12345678", "12345678", "login ok"},
        {long_code, long_code.substr(0, 32), "login ok"},  // only the first 32 bytes go
        {"1234567", "12345678", "login bad"},
        {"", "12345678", "login bad"},
    };
    Runtime runtime(1);
    for (const auto& login : logins) {
        SCOPED_TRACE(login.link_code);
        SimPrinter printer(printer_address,
                           {"--access-code", login.printer_code, "--pictures", "1"});
        run_tls(runtime, printer_address, login.link_code, stream_timings(printer.port()));
        EXPECT_TRUE(printer.output().wait_for_line(login.line));
    }
}

TEST(TlsStream, ClosedChannelIsAnError) {
    Runtime runtime(1);
    SimPrinter printer(printer_address, {});
    auto transport = [&](FrameSender frames) {
        frames->close();
        return stream_tls_jpeg(printer_address, "12345678", frames, stream_timings(printer.port()));
    };
    EXPECT_EQ(
        test::Task(runtime, transport(std::make_shared<FrameChannel>(runtime.executor(), 1))).get(),
        CameraState::error);
}

TEST(TlsStream, AbortClosesThePrinterConnectionAtOnce) {
    Runtime runtime(2);
    SimPrinter printer(printer_address, {"--stall-after", "1"});
    Timings t = stream_timings(printer.port());
    t.tls_read_limit = 600s;  // only the abort can end it in time
    auto transport = [t](FrameSender frames) {
        return stream_tls_jpeg(printer_address, "12345678", std::move(frames), t);
    };
    test::Task task(runtime, test::stream_and_collect(transport));
    ASSERT_TRUE(printer.output().wait_for_line("picture 1"));
    task.cancel();
    EXPECT_TRUE(printer.output().wait_for_line("closed", 20s));
    EXPECT_TRUE(task.finished_within(test::patience));
}

}  // namespace
}  // namespace plumtide::camera
