// The discovery task with real datagrams sent to its bound socket on loopback.
#include "discovery/discovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/runtime.hpp"

namespace plumtide::discovery {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr auto patience = 30s;

std::uint16_t free_udp_port() {
    asio::io_context io;
    udp::socket probe(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

// The discovery task on a runtime, with a way to stop it and to see that it ended.
class Discovery {
  public:
    explicit Discovery(std::uint16_t port)
        : port_(port), strand_(asio::make_strand(runtime_.executor())) {
        asio::co_spawn(strand_, run_discovery(table_, port),
                       asio::bind_cancellation_slot(
                           signal_.slot(), [this](std::exception_ptr) { ended_.set_value(); }));
    }

    ~Discovery() {
        stop();
        ended_future_.wait_for(patience);
    }

    void stop() {
        std::promise<void> done;
        asio::post(strand_, [&] {
            signal_.emit(asio::cancellation_type::terminal);
            done.set_value();
        });
        done.get_future().wait();
    }

    bool ended_within(std::chrono::steady_clock::duration limit) {
        return ended_future_.wait_for(limit) == std::future_status::ready;
    }

    // Sends one datagram from `from` to the discovery port.
    void send(const std::string& text, const std::string& from = "127.0.0.1") {
        asio::io_context io;
        udp::socket socket(io, udp::endpoint(asio::ip::make_address_v4(from), 0));
        socket.send_to(asio::buffer(text), udp::endpoint(asio::ip::address_v4::loopback(), port_));
    }

    // The task binds its socket in its own time; until then datagrams are lost. Announces a
    // marker, as printers repeat theirs, until it is heard: later datagrams are heard in order.
    void wait_until_listening() {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!table_->lookup("listening") && std::chrono::steady_clock::now() < deadline) {
            send("bambu\nUSN: listening\n");
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(table_->lookup("listening"));
    }

    // Waits until the serial has an entry; the entry, or nothing after a long wait.
    std::optional<std::string> wait_for(const std::string& serial) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto address = table_->lookup(serial)) {
                return address;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    // Waits until the serial has this address.
    bool wait_for_value(const std::string& serial, const std::string& address) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (table_->lookup(serial) == address) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    DiscoveryTable& table() { return *table_; }

  private:
    std::uint16_t port_;
    std::shared_ptr<DiscoveryTable> table_ = std::make_shared<DiscoveryTable>();
    Runtime runtime_{1};
    asio::strand<asio::any_io_executor> strand_;
    asio::cancellation_signal signal_;
    std::promise<void> ended_;
    std::future<void> ended_future_ = ended_.get_future();
};

TEST(Discovery, EntersAnnouncementsOfEveryShape) {
    struct Case {
        std::string name;
        std::string datagram;
        std::string serial;
        std::string address;  // "sender" for the sender's address
    };
    const std::vector<Case> cases = {
        {"typical NOTIFY",
         "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nLocation: 192.168.1.20\r\n"
         "NT: urn:bambulab-com:device:3dprinter:1\r\nUSN: 01P00A000000001\r\n\r\n",
         "01P00A000000001", "192.168.1.20"},
        {"no Location: the sender",
         "NOTIFY * HTTP/1.1\nUSN: 01P00A000000002\nDevModel.bambu.com: C11\n", "01P00A000000002",
         "sender"},
        {"names in any case, spaces before the colon",
         "M-SEARCH\r\nLOCATION : 10.0.0.7\r\nUsn :  Serial With Spaces  \r\nX: BAMBU\r\n",
         "Serial With Spaces", "10.0.0.7"},
        {"empty Location stays empty", "bambu\nLocation:\nUSN: 01P00A000000004\n",
         "01P00A000000004", ""},
        {"last header wins, no final line feed",
         "bambu\nUSN: first\nLocation: 10.0.0.1\nLocation: 10.0.0.2\nUSN: 01P00A000000005",
         "01P00A000000005", "10.0.0.2"},
        {"invalid UTF-8 around the headers",
         "\xff\xfe bambu\nUSN: 01P00A000000006\nLocation: 10.0.0.6\xc3\n", "01P00A000000006",
         "10.0.0.6\xEF\xBF\xBD"},
    };
    const std::string sender = "127.0.0.9";
    Discovery discovery(free_udp_port());
    discovery.wait_until_listening();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        discovery.send(c.datagram, sender);
        EXPECT_EQ(discovery.wait_for(c.serial), c.address == "sender" ? sender : c.address);
    }
}

TEST(Discovery, IgnoresWhatIsNotAPrinterAnnouncement) {
    Discovery discovery(free_udp_port());
    discovery.wait_until_listening();
    discovery.send(
        "NOTIFY * HTTP/1.1\r\nUSN: uuid:tv-1\r\nLocation: 10.0.0.50\r\n\r\n");  // no marker
    discovery.send("NOTIFY bambu\r\nLocation: 10.0.0.51\r\n\r\n");              // no USN
    discovery.send("NOTIFY bambu\r\nUSN:   \r\nLocation: 10.0.0.52\r\n\r\n");   // empty USN
    discovery.send("bambu\nUSN: marker\n");
    // Datagrams on one socket are handled in order: once the last is in, the others were seen.
    ASSERT_TRUE(discovery.wait_for("marker"));
    EXPECT_FALSE(discovery.table().lookup("uuid:tv-1"));
    EXPECT_FALSE(discovery.table().lookup(""));
}

TEST(Discovery, LaterAnnouncementReplacesTheAddressAndSilentPrintersStay) {
    Discovery discovery(free_udp_port());
    discovery.wait_until_listening();
    discovery.send("bambu\nUSN: A\nLocation: 10.0.0.1\n");
    discovery.send("bambu\nUSN: B\nLocation: 10.0.0.2\n");
    ASSERT_EQ(discovery.wait_for("B"), "10.0.0.2");
    discovery.send("bambu\nUSN: A\nLocation: 10.0.0.3\n");
    EXPECT_TRUE(discovery.wait_for_value("A", "10.0.0.3"));
    EXPECT_EQ(discovery.table().lookup("B"), "10.0.0.2");
    EXPECT_FALSE(discovery.table().lookup("a"));  // keys are case sensitive
}

TEST(Discovery, PortTakenWithoutReuseEndsTheTaskWithAnEmptyTable) {
    asio::io_context io;
    udp::socket holder(io, udp::endpoint(asio::ip::address_v4::any(), 0));  // no reuse options
    const auto port = holder.local_endpoint().port();
    Discovery discovery(port);
    EXPECT_TRUE(discovery.ended_within(patience));
    holder.send_to(asio::buffer(std::string("bambu\nUSN: X\n")),
                   udp::endpoint(asio::ip::address_v4::loopback(), port));
    EXPECT_FALSE(discovery.table().lookup("X"));
}

TEST(Discovery, TwoTasksShareThePort) {
    const auto port = free_udp_port();
    Discovery first(port);
    Discovery second(port);
    first.wait_until_listening();
    second.wait_until_listening();
    EXPECT_FALSE(first.ended_within(0s));
    EXPECT_FALSE(second.ended_within(0s));
    asio::io_context io;
    EXPECT_TRUE(open_discovery_socket(io.get_executor(), port));
}

TEST(Discovery, CancelledTaskReleasesItsSocket) {
    const auto port = free_udp_port();
    Discovery discovery(port);
    discovery.wait_until_listening();
    discovery.send("bambu\nUSN: before\n");
    ASSERT_TRUE(discovery.wait_for("before"));
    discovery.stop();
    ASSERT_TRUE(discovery.ended_within(patience));
    // Only possible once the task's socket is closed: a bind without any reuse option.
    asio::io_context io;
    udp::socket plain(io, udp::v4());
    boost::system::error_code ec;
    plain.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(discovery.table().lookup("before"), "127.0.0.1");  // entries stay
}

}  // namespace
}  // namespace plumtide::discovery
