// A simulated printer for development, tests and demos: it announces itself on the discovery
// port and serves the TLS picture stream with a moving test pattern and a clock.
//
// The first line printed is `listening ADDRESS PORT` (the picture stream; port 0 picks a free
// one); later lines are a log of events, one per line: `accepted`, `login ok`, `login bad`,
// `picture N BYTES`, `closed`. Several can run at once on distinct 127.0.0.x addresses.
// With --stamp every picture carries its connection and number in a comment segment right after
// the start marker, and its line becomes `picture N BYTES conn C at T`: C counts accepted
// connections from 1, T is the steady clock in nanoseconds when its last byte was written (sent
// without delay: Nagle's algorithm is off). The relay benchmark times each forwarded frame from
// these.
//
// It is written on its own, without the Link's encoders, so that the two check each other.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "sim-printer/picture.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// Printed to stderr after any exception caught in main, parse errors and startup failures alike,
// before the program exits with status 2.
constexpr std::string_view usage = R"(usage: plumtide-sim-printer [options]
  --serial S             serial announced as USN (default 01S00C000000001)
  --model M              model announced (default C11)
  --access-code C        access code the picture stream accepts (default 12345678)
  --listen ADDR          address of the picture stream (default 127.0.0.1)
  --port N               its port (default 6000; 0 picks a free one)
  --no-stream            announce only
  --announce-to ADDR     where announcements go (default 127.0.0.1); they come from the
                         listen address, as a printer's come from its own
  --announce-port N      (default 2021)
  --announce-every MS    (default 1000)
  --location TEXT        Location header (default the listen address; "-" leaves it out)
  --no-announce          serve the picture stream only
  --cert KIND            self-signed (default), expired or wrong-name
  --wrong-code WHAT      on a wrong login: close (default) or silent
  --close-after-login    hang up right after a good login
  --pictures N           send N pictures, then hang up (or send --bad-length)
  --bad-length L         after the pictures, send one header announcing L bytes, then stall
  --cut-payload N        with --bad-length: send N bytes of that payload, then hang up
  --reset-in-header      after the pictures, send half a header, then reset the connection
  --stall-after N        after N pictures keep the connection open and send nothing
  --stall-handshake      accept TCP and never answer the TLS handshake
  --payload-hex HEX      send this payload before the pictures (repeatable)
  --picture-bytes N      pad every picture to exactly N bytes
  --width W --height H   picture size (default 640 x 360)
  --fps F                pictures per second (default 10)
  --pregenerate K        encode K pictures at start and send them in turn (for load tests)
  --stamp                mark each picture with its connection and number, log when it went
)";

// Every field starts at the default the usage text names, and parse_options overwrites only the
// ones given. An empty optional means that behaviour is off; an empty pictures means the picture
// loop never ends on a count of its own.
struct Options {
    std::string serial = "01S00C000000001";
    std::string model = "C11";
    std::string access_code = "12345678";
    std::string listen = "127.0.0.1";
    std::uint16_t port = 6000;
    bool stream = true;
    std::string announce_to = "127.0.0.1";
    std::uint16_t announce_port = 2021;
    int announce_every_ms = 1000;
    std::optional<std::string> location;
    bool announce = true;
    std::string cert = "self-signed";
    std::string wrong_code = "close";
    bool close_after_login = false;
    std::optional<long> pictures;
    std::optional<std::uint32_t> bad_length;
    std::optional<long> stall_after;
    std::optional<std::size_t> cut_payload;
    bool reset_in_header = false;
    bool stall_handshake = false;
    std::vector<std::vector<std::uint8_t>> payloads;
    // Not read in this file except through the Options the picture source is built from, as are
    // width, height and pregenerate.
    std::size_t picture_bytes = 0;
    int width = 640;
    int height = 360;
    double fps = 10;
    int pregenerate = 0;
    bool stamp = false;
};

// Every event line goes to stdout through here, while main writes errors only to stderr, so stdout
// holds nothing but the listening line and events.
void log_line(const std::string& line) {
    std::cout << line << std::endl;  // flushed: tests read it as it comes
}

// Reads two digits per byte in order, so "0aFF" gives {0x0A, 0xFF}. An odd count is rejected
// before any digit is read, and a pair stoul cannot parse throws; both reach main's handler.
std::vector<std::uint8_t> parse_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits");
    }
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Walks argv once. The value lambda advances i past the argument it returns, so a flag and its
// value are consumed as a pair, and a flag at the end throws "needs a value". A repeated option
// overwrites the earlier one, except --payload-hex, which appends in order.
Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(name + " needs a value");
            }
            return argv[++i];
        };
        if (name == "--serial")
            o.serial = value();
        else if (name == "--model")
            o.model = value();
        else if (name == "--access-code")
            o.access_code = value();
        else if (name == "--listen")
            o.listen = value();
        else if (name == "--port")
            o.port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (name == "--no-stream")
            o.stream = false;
        else if (name == "--announce-to")
            o.announce_to = value();
        else if (name == "--announce-port")
            o.announce_port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (name == "--announce-every")
            o.announce_every_ms = std::stoi(value());
        else if (name == "--location")
            o.location = value();
        else if (name == "--no-announce")
            o.announce = false;
        else if (name == "--cert")
            o.cert = value();
        else if (name == "--wrong-code")
            o.wrong_code = value();
        else if (name == "--close-after-login")
            o.close_after_login = true;
        else if (name == "--pictures")
            o.pictures = std::stol(value());
        else if (name == "--bad-length")
            o.bad_length = static_cast<std::uint32_t>(std::stoul(value()));
        else if (name == "--cut-payload")
            o.cut_payload = std::stoul(value());
        else if (name == "--reset-in-header")
            o.reset_in_header = true;
        else if (name == "--stall-after")
            o.stall_after = std::stol(value());
        else if (name == "--stall-handshake")
            o.stall_handshake = true;
        else if (name == "--payload-hex")
            o.payloads.push_back(parse_hex(value()));
        else if (name == "--picture-bytes")
            o.picture_bytes = std::stoul(value());
        else if (name == "--width")
            o.width = std::stoi(value());
        else if (name == "--height")
            o.height = std::stoi(value());
        else if (name == "--fps")
            o.fps = std::stod(value());
        else if (name == "--pregenerate")
            o.pregenerate = std::stoi(value());
        else if (name == "--stamp")
            o.stamp = true;
        else
            throw std::invalid_argument("unknown option " + name);
    }
    // Only the three kinds install_certificate knows are accepted. --wrong-code is not checked
    // here: any value other than "silent" behaves as close.
    if (o.cert != "self-signed" && o.cert != "expired" && o.cert != "wrong-name") {
        throw std::invalid_argument("--cert must be self-signed, expired or wrong-name");
    }
    // fps must be positive because session divides 1.0 by it to get the picture period.
    if (o.fps <= 0 || o.width < 16 || o.height < 16) {
        throw std::invalid_argument("bad --fps, --width or --height");
    }
    return o;
}

// --- certificate -------------------------------------------------------------------------------

struct KeyFree {
    // Deleter, so unique_ptr frees the key through OpenSSL on every path out of
    // install_certificate, throws included.
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};

// A fresh key and a self-signed certificate; "expired" ended yesterday, "wrong-name" names
// another host.
void install_certificate(ssl::context& context, const Options& o) {
    // The key is generated at each start, so the certificate differs on every run.
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::unique_ptr<X509, CertFree> cert(X509_new());
    if (!key || !cert) {
        throw std::runtime_error("cannot make a key");
    }
    // The version field counts from zero, so 2 marks an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    // Shifting the random value right by one keeps it non-negative after the cast to long.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                     static_cast<long>(std::random_device{}() >> 1));
    // Validity is set relative to now: "expired" runs from 30 days ago to 1 day ago; the other
    // kinds run from a day ago to 365 days ahead.
    constexpr long day = 24 * 3600;
    if (o.cert == "expired") {
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30 * day);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), -1 * day);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -day);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365 * day);
    }
    // The common name is the serial, the same text announced as USN, unless the wrong-name kind
    // asks for another host.
    const std::string name = o.cert == "wrong-name" ? "not-this-printer.example" : o.serial;
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key, which makes it
    // self-signed.
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign the certificate");
    }
    // Installed into the one server context that every accepted connection's TLS stream is built
    // from.
    if (SSL_CTX_use_certificate(context.native_handle(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.native_handle(), key.get()) != 1) {
        throw std::runtime_error("cannot use the certificate");
    }
}

// --- picture stream ----------------------------------------------------------------------------

// What a client must send: a 16-byte header (64, 0x3000, 0, 0 as little-endian words), the user
// "bblp" in a 32-byte field and the access code in another, cut or zero-padded.
std::array<std::uint8_t, 80> expected_login(const std::string& access_code) {
    // Zero-initialised, so every byte not set below stays 0. p[0] = 0x40 is the first word, 64;
    // p[5] = 0x30 is byte 1 of the second word, giving 0x3000. With access code "12345678", bytes
    // 48..55 hold the code and 56..79 stay zero.
    std::array<std::uint8_t, 80> p{};
    p[0] = 0x40;
    p[5] = 0x30;
    std::memcpy(p.data() + 16, "bblp", 4);
    std::memcpy(p.data() + 48, access_code.data(), std::min<std::size_t>(access_code.size(), 32));
    return p;
}

// Bytes 0..3 hold the payload length and 4..7 the sequence, both little-endian; bytes 8..15 are
// filled from their own index. A length of 1000 (0x3E8) is written as E8 03 00 00.
std::array<std::uint8_t, 16> picture_header(std::uint32_t length, std::uint32_t sequence) {
    std::array<std::uint8_t, 16> h{};
    for (int i = 0; i < 4; ++i) {
        h[i] = static_cast<std::uint8_t>(length >> (8 * i));
        h[4 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));  // the Link ignores 4..15
    }
    for (std::size_t i = 8; i < 16; ++i) {
        h[i] = static_cast<std::uint8_t>(0xA5 ^ i);
    }
    return h;
}

// The comment segment --stamp puts after the start marker: FF FE, its length (14, big-endian),
// "PTS1", then the connection and the picture number as little-endian 32-bit words.
constexpr std::size_t stamp_size = 16;

// For connection 3 and number 7, bytes 8..11 become 03 00 00 00 and bytes 12..15 become 07 00 00
// 00.
std::array<std::uint8_t, stamp_size> picture_stamp(std::uint32_t connection, std::uint32_t number) {
    std::array<std::uint8_t, stamp_size> s{0xFF, 0xFE, 0x00, 0x0E, 'P', 'T', 'S', '1'};
    for (int i = 0; i < 4; ++i) {
        s[8 + i] = static_cast<std::uint8_t>(connection >> (8 * i));
        s[12 + i] = static_cast<std::uint8_t>(number >> (8 * i));
    }
    return s;
}

// Holds what all connections share: one TLS context, one picture source and the connection
// counter. serve, announce and every session run as coroutines on the single io_context that main
// runs on one thread, so they interleave rather than run in parallel.
class Printer {
  public:
    // Members are built in declaration order, so pictures_ sees o_ after the options have been
    // moved in. The certificate is installed before any connection can start, and its exceptions
    // leave the constructor for main.
    Printer(asio::io_context& io, Options options)
        : io_(io), o_(std::move(options)), tls_(ssl::context::tls_server), pictures_(o_) {
        install_certificate(tls_, o_);
    }

    // Accepts until an accept fails; the acceptor lives in this coroutine's frame, so after that
    // no client is accepted again. The pre-increment numbers connections from 1, and each one runs
    // as its own coroutine, so a stalled client does not block the next.
    asio::awaitable<void> serve(tcp::acceptor acceptor) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            log_line("accepted");
            asio::co_spawn(io_, connection(std::move(socket), ++connections_),
                           plumtide::TaskDone{});
        }
    }

    // Builds the text once and resends it forever. A failed send is ignored and the loop goes on.
    // The wait starts after each send, so the gap between sends is the send time plus
    // announce_every_ms.
    asio::awaitable<void> announce() {
        udp::socket socket(io_, udp::v4());
        socket.set_option(asio::socket_base::broadcast(true));
        boost::system::error_code ec;
        // Binds to the listen address only when it parses as IPv4; otherwise the system picks the
        // source address.
        if (const auto own = asio::ip::make_address_v4(o_.listen, ec); !ec) {
            socket.bind(udp::endpoint(own, 0));
        }
        const udp::endpoint to(asio::ip::make_address(o_.announce_to), o_.announce_port);
        std::string text =
            "NOTIFY * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1990\r\n"
            "Server: UPnP/1.0\r\n";
        // Defaults to the listen address. "-" leaves the header out entirely, and any other text
        // is used as given.
        const std::string location = o_.location.value_or(o_.listen);
        if (location != "-") {
            text += "Location: " + location + "\r\n";
        }
        text +=
            "NT: urn:bambulab-com:device:3dprinter:1\r\n"
            "USN: " +
            o_.serial +
            "\r\n"
            "Cache-Control: max-age=1800\r\n"
            "DevModel.bambu.com: " +
            o_.model +
            "\r\n"
            "DevName.bambu.com: Simulated " +
            o_.model +
            "\r\n"
            "DevConnect.bambu.com: lan\r\n"
            "DevBind.bambu.com: free\r\n\r\n";
        asio::steady_timer timer(io_);
        for (;;) {
            co_await socket.async_send_to(asio::buffer(text), to,
                                          asio::as_tuple(asio::use_awaitable));
            timer.expires_after(std::chrono::milliseconds(o_.announce_every_ms));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

  private:
    using Stream = ssl::stream<tcp::socket>;

    // Waits until the client goes away, sending nothing.
    static asio::awaitable<void> hold(tcp::socket& socket) {
        // Reads the raw TCP socket, below any TLS, and discards what arrives until an error, end
        // of stream included. It is called on the bare socket before a handshake and on
        // next_layer() after one.
        std::array<char, 256> sink{};
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink),
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
        }
    }

    asio::awaitable<bool> send(Stream& stream, std::span<const std::uint8_t> payload,
                               std::uint32_t sequence) {
        // Header and payload go as two buffers in one gathered write, so the payload is never
        // copied. Any write error returns false, and the caller ends the session on it.
        const auto header = picture_header(static_cast<std::uint32_t>(payload.size()), sequence);
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(header), asio::buffer(payload.data(), payload.size())};
        auto [ec, n] =
            co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    // A picture with its stamp after the start marker, sent without copying it.
    asio::awaitable<bool> send_stamped(Stream& stream, std::span<const std::uint8_t> picture,
                                       std::uint32_t sequence, std::uint32_t connection,
                                       std::uint32_t number) {
        // The header length counts the stamp: a 5000-byte picture is announced as 5016. The four
        // buffers put the 2-byte start marker first, then the stamp, then the rest. The caller
        // ensures the picture has at least 2 bytes.
        const auto header =
            picture_header(static_cast<std::uint32_t>(picture.size() + stamp_size), sequence);
        const auto stamp = picture_stamp(connection, number);
        const std::array<asio::const_buffer, 4> buffers{
            asio::buffer(header), asio::buffer(picture.data(), 2), asio::buffer(stamp),
            asio::buffer(picture.data() + 2, picture.size() - 2)};
        auto [ec, n] =
            co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    // Owns the socket; session borrows it. "closed" is logged once per accepted connection,
    // whichever return path session takes.
    asio::awaitable<void> connection(tcp::socket socket, std::uint32_t number) {
        co_await session(socket, number);
        log_line("closed");
    }

    // Runs in this order: an optional stall before TLS, the handshake, the 80-byte login, the
    // preamble payloads, then the paced picture loop with its end-of-count behaviours.
    asio::awaitable<void> session(tcp::socket& socket, std::uint32_t connection) {
        if (o_.stall_handshake) {
            co_await hold(socket);
            co_return;
        }
        if (o_.stamp) {
            // The time logged is when the bytes left: no small segment waits for an ACK here.
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
        }
        // The socket is moved into the stream. From here on the TCP layer is reached only through
        // stream.next_layer().
        Stream stream(std::move(socket), tls_);
        auto [hs_ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                       asio::as_tuple(asio::use_awaitable));
        // A client that rejects an expired or wrong-name certificate ends here.
        if (hs_ec) {
            log_line("handshake failed");
            co_return;
        }
        std::array<std::uint8_t, 80> login{};
        // Waits for exactly 80 bytes. A client that closes early ends the session without logging
        // a login result.
        auto [login_ec, login_n] = co_await asio::async_read(stream, asio::buffer(login),
                                                             asio::as_tuple(asio::use_awaitable));
        if (login_ec) {
            co_return;
        }
        // Compares all 80 bytes, so a wrong header, user, code or padding byte each counts as bad.
        if (login != expected_login(o_.access_code)) {
            log_line("login bad");
            if (o_.wrong_code == "silent") {
                co_await hold(stream.next_layer());
            }
            // Returning destroys the stream without a TLS close notify, which closes the TCP
            // connection.
            co_return;  // a real printer just hangs up
        }
        log_line("login ok");
        if (o_.close_after_login) {
            co_return;
        }
        // One counter spans the preamble and the pictures: after two --payload-hex payloads, the
        // first picture carries sequence 2.
        std::uint32_t sequence = 0;
        for (const auto& payload : o_.payloads) {
            if (!co_await send(stream, payload, sequence++)) {
                co_return;
            }
        }
        asio::steady_timer timer(io_);
        // At 10 fps the period is 100 ms; at 3 fps it is about 333.3 ms, in steady clock ticks.
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / o_.fps));
        // Deadlines are absolute, each one the previous plus the period, so the time spent sending
        // does not slow the rate. A late send makes the next wait end at once.
        auto next = std::chrono::steady_clock::now();
        for (long sent = 0;; ++sent) {
            // Checked before each picture, so --pictures 0 goes straight here after the preamble.
            // reset_in_header takes precedence over bad_length; with neither, the session just
            // hangs up.
            if (o_.pictures && sent >= *o_.pictures) {
                if (o_.reset_in_header) {
                    // Announces 1000 bytes but writes only the first 8 of the 16 header bytes.
                    const auto header = picture_header(1000, sequence);
                    co_await asio::async_write(stream, asio::buffer(header.data(), 8),
                                               asio::as_tuple(asio::use_awaitable));
                    // Closing with a zero linger time sends a reset instead of a FIN.
                    boost::system::error_code ignored;
                    stream.next_layer().set_option(tcp::socket::linger(true, 0), ignored);
                    stream.next_layer().close(ignored);
                    co_return;
                }
                // The full header promises bad_length bytes. Then either the cut part is sent
                // followed by a TLS shutdown, or nothing more is sent while the connection is
                // held. cut_payload has no effect without bad_length.
                if (o_.bad_length) {
                    const auto header = picture_header(*o_.bad_length, sequence);
                    co_await asio::async_write(stream, asio::buffer(header),
                                               asio::as_tuple(asio::use_awaitable));
                    if (o_.cut_payload) {
                        const std::vector<std::uint8_t> part(*o_.cut_payload, 0xFF);
                        co_await asio::async_write(stream, asio::buffer(part),
                                                   asio::as_tuple(asio::use_awaitable));
                        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
                        co_return;
                    }
                    co_await hold(stream.next_layer());
                }
                co_return;
            }
            // Checked after the picture count, so with --pictures 5 --stall-after 3 the session
            // stalls after 3 pictures; with --pictures 2 it takes the picture-count branch first.
            if (o_.stall_after && sent >= *o_.stall_after) {
                co_await hold(stream.next_layer());
                co_return;
            }
            const auto picture = pictures_.next();
            if (o_.stamp) {
                // Pictures are numbered from 1 on each connection, as in the unstamped log line.
                const auto number = static_cast<std::uint32_t>(sent + 1);
                // A picture shorter than 2 bytes cannot hold the start marker, so the session ends
                // instead of sending it.
                if (picture->size() < 2 ||
                    !co_await send_stamped(stream, *picture, sequence++, connection, number)) {
                    co_return;
                }
                // Read after the write completes, that is once the last byte has been handed to
                // the socket.
                const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
                // The size logged includes the stamp, so a 5000-byte picture logs 5016.
                log_line("picture " + std::to_string(number) + " " +
                         std::to_string(picture->size() + stamp_size) + " conn " +
                         std::to_string(connection) + " at " + std::to_string(at));
            } else {
                if (!co_await send(stream, *picture, sequence++)) {
                    co_return;
                }
                log_line("picture " + std::to_string(sent + 1) + " " +
                         std::to_string(picture->size()));
            }
            next += period;
            timer.expires_at(next);
            // Errors from the wait are ignored, and the loop sends the next picture.
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    // Must outlive the Printer; main keeps the io_context alive for as long as the printer is
    // used.
    asio::io_context& io_;
    Options o_;
    ssl::context tls_;
    sim::PictureSource pictures_;
    // Incremented only in serve, before each connection is spawned.
    std::uint32_t connections_ = 0;
};

}  // namespace

// The concurrency hint of 1 matches the single thread that calls run(). The listening line is
// printed before any client is accepted, and it reports the bound port, so port 0 shows the port
// the system chose.
int main(int argc, char** argv) {
    try {
        Options options = parse_options(argc, argv);
        asio::io_context io(1);
        auto printer = std::make_shared<Printer>(io, options);
        if (options.stream) {
            // Opens, binds and listens. A listen address that is not a literal, or a port already
            // in use, throws to the handler below.
            tcp::acceptor acceptor(
                io, tcp::endpoint(asio::ip::make_address(options.listen), options.port));
            log_line("listening " + options.listen + " " +
                     std::to_string(acceptor.local_endpoint().port()));
            asio::co_spawn(io, printer->serve(std::move(acceptor)), plumtide::TaskDone{});
        } else {
            // With no picture stream, the line still appears first, so readers can rely on it; the
            // port is 0.
            log_line("listening " + options.listen + " 0");
        }
        if (options.announce) {
            asio::co_spawn(io, printer->announce(), plumtide::TaskDone{});
        }
        // SIGINT or SIGTERM stops the io_context, run() returns, and main exits with 0.
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](auto, int) { io.stop(); });
        io.run();
        return 0;
    } catch (const std::exception& e) {
        // Every failure is reported the same way: the message, then the usage text, then exit
        // status 2.
        std::cerr << "plumtide-sim-printer: " << e.what() << "\n" << usage;
        return 2;
    }
}
