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
    explicit Discovery(std::uint16_t port, std::size_t capacity = discovery_table_capacity)
        : port_(port),
          table_(std::make_shared<DiscoveryTable>(capacity)),
          strand_(asio::make_strand(runtime_.executor())) {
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
    std::shared_ptr<DiscoveryTable> table_;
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
        std::string sender;
        std::string serial;
    };
    const std::string longest_serial(max_serial_length, 'S');
    const std::vector<Case> cases = {
        {"typical NOTIFY",
         "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nLocation: 127.0.0.20\r\n"
         "NT: urn:bambulab-com:device:3dprinter:1\r\nUSN: 01P00A000000001\r\n\r\n",
         "127.0.0.20", "01P00A000000001"},
        {"no Location: the sender",
         "NOTIFY * HTTP/1.1\nUSN: 01P00A000000002\nDevModel.bambu.com: C11\n", "127.0.0.9",
         "01P00A000000002"},
        {"names in any case, spaces before the colon",
         "M-SEARCH\r\nLOCATION : 127.0.0.7\r\nUsn :  Serial With Spaces  \r\nX: BAMBU\r\n",
         "127.0.0.7", "Serial With Spaces"},
        {"last header wins, no final line feed",
         "bambu\nUSN: first\nLocation: 10.0.0.1\nLocation: 127.0.0.5\nUSN: 01P00A000000005",
         "127.0.0.5", "01P00A000000005"},
        {"invalid UTF-8 around the headers",
         "\xff\xfe bambu\nUSN: 01P00A000000006\nLocation: 127.0.0.6\n\xc3", "127.0.0.6",
         "01P00A000000006"},
        {"longest serial", "bambu\nUSN: " + longest_serial + "\n", "127.0.0.9", longest_serial},
    };
    Discovery discovery(free_udp_port());
    discovery.wait_until_listening();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        discovery.send(c.datagram, c.sender);
        EXPECT_EQ(discovery.wait_for(c.serial), c.sender);
    }
}

TEST(Discovery, IgnoresWhatIsNotAPrinterAnnouncement) {
    Discovery discovery(free_udp_port());
    discovery.wait_until_listening();
    discovery.send(
        "NOTIFY * HTTP/1.1\r\nUSN: uuid:tv-1\r\nLocation: 127.0.0.1\r\n\r\n");  // no marker
    discovery.send("NOTIFY bambu\r\nLocation: 127.0.0.1\r\n\r\n");              // no USN
    discovery.send("NOTIFY bambu\r\nUSN:   \r\nLocation: 127.0.0.1\r\n\r\n");   // empty USN
    discovery.send("bambu\nUSN: marker\n");
    // Datagrams on one socket are handled in order: once the last is in, the others were seen.
    ASSERT_TRUE(discovery.wait_for("marker"));
    EXPECT_FALSE(discovery.table().lookup("uuid:tv-1"));
    EXPECT_FALSE(discovery.table().lookup(""));
}

// Anyone on the network can send announcements: only a printer's own address is recorded, so
// no datagram can lead the Link (and its login with the access code) to another host.
TEST(Discovery, IgnoresAnnouncementsThatPointAwayFromTheirSender) {
    struct Case {
        std::string name;
        std::string location;
        std::string serial = "01P00A000000001";
    };
    const std::vector<Case> cases = {
        {"another address: a forgery for a known printer", "127.0.0.66"},
        {"a host name", "localhost"},
        {"a host name for the sender itself", "sender.invalid"},
        {"empty", ""},
        {"address with a port", "127.0.0.9:6000"},
        {"URL", "http://127.0.0.9/"},
        {"address with spaces inside", "127.0.0. 9"},
        {"IPv4 address in IPv6 form", "::ffff:127.0.0.9"},
        {"serial too long", "127.0.0.9", std::string(max_serial_length + 1, 'S')},
    };
    Discovery discovery(free_udp_port());
    discovery.wait_until_listening();
    discovery.send("bambu\nUSN: 01P00A000000001\nLocation: 127.0.0.8\n", "127.0.0.8");
    ASSERT_EQ(discovery.wait_for("01P00A000000001"), "127.0.0.8");
    for (const auto& c : cases) {
        discovery.send("bambu\nUSN: " + c.serial + "\nLocation: " + c.location + "\n", "127.0.0.9");
    }
    discovery.send("bambu\nUSN: marker\n");
    ASSERT_TRUE(discovery.wait_for("marker"));
    EXPECT_EQ(discovery.table().lookup("01P00A000000001"), "127.0.0.8");
    EXPECT_FALSE(discovery.table().lookup(std::string(max_serial_length + 1, 'S')));
    EXPECT_EQ(discovery.table().size(), 3u);  // the printer and the two markers
}

TEST(Discovery, LaterAnnouncementReplacesTheAddressAndSilentPrintersStay) {
    Discovery discovery(free_udp_port());
    discovery.wait_until_listening();
    discovery.send("bambu\nUSN: A\nLocation: 127.0.0.31\n", "127.0.0.31");
    discovery.send("bambu\nUSN: B\nLocation: 127.0.0.32\n", "127.0.0.32");
    ASSERT_EQ(discovery.wait_for("B"), "127.0.0.32");
    discovery.send("bambu\nUSN: A\nLocation: 127.0.0.33\n", "127.0.0.33");
    EXPECT_TRUE(discovery.wait_for_value("A", "127.0.0.33"));
    EXPECT_EQ(discovery.table().lookup("B"), "127.0.0.32");
    EXPECT_FALSE(discovery.table().lookup("a"));  // keys are case sensitive
}

// A stream of announcements with ever new serials: the table stays at its capacity, and a
// printer that keeps announcing among them stays in it.
TEST(Discovery, FloodOfNewSerialsKeepsTheTableBoundedAndTheRealPrinter) {
    constexpr std::size_t capacity = 64;
    Discovery discovery(free_udp_port(), capacity);
    discovery.wait_until_listening();
    for (int i = 0; i < 2000; ++i) {
        if (i % 40 == 0) {
            discovery.send("bambu\nUSN: real\nLocation: 127.0.0.40\n", "127.0.0.40");
        }
        const std::string serial = "flood-" + std::to_string(i);
        discovery.send("bambu\nUSN: " + serial + "\n", "127.0.0.41");
        // Now and then waits until the socket has caught up, so that none is dropped unheard.
        if (i % 25 == 24) {
            ASSERT_TRUE(discovery.wait_for(serial)) << serial;
        }
    }
    EXPECT_EQ(discovery.table().size(), capacity);
    EXPECT_EQ(discovery.table().lookup("real"), "127.0.0.40");
    EXPECT_TRUE(discovery.table().lookup("flood-1999"));
    EXPECT_FALSE(discovery.table().lookup("flood-0"));
    EXPECT_FALSE(discovery.table().lookup("listening"));
}

TEST(DiscoveryTable, ForgetsThePrinterHeardFromLongestAgo) {
    DiscoveryTable table(3);
    table.insert("A", "127.0.0.1");
    table.insert("B", "127.0.0.2");
    table.insert("C", "127.0.0.3");
    table.insert("A", "127.0.0.11");  // heard again: now the freshest
    EXPECT_TRUE(table.lookup("B"));   // looking is not hearing
    table.insert("D", "127.0.0.4");
    EXPECT_EQ(table.size(), 3u);
    EXPECT_FALSE(table.lookup("B"));
    EXPECT_EQ(table.lookup("A"), "127.0.0.11");
    EXPECT_EQ(table.lookup("C"), "127.0.0.3");
    EXPECT_EQ(table.lookup("D"), "127.0.0.4");
    table.insert("E", "127.0.0.5");
    EXPECT_FALSE(table.lookup("C"));
    EXPECT_TRUE(table.lookup("A"));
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
