// The practical floor of the relay benchmark: what it takes at least to take the printers' TLS
// streams in (one thread, epoll, SSL_read with read-ahead into large buffers, nothing else) and
// to encrypt the forwarded output onto a socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "proto/proto.hpp"
#include "relay_bench.hpp"

namespace plumtide::bench {

namespace {

// Used both as OpenSSL's default read buffer length and as the size of the application's read
// buffer.
constexpr std::size_t read_size = 256 * 1024;
// Stream tags are indices 0, 1, … so the largest uint32 value marks standard input.
constexpr std::uint32_t stdin_tag = std::numeric_limits<std::uint32_t>::max();

// Makes a blocking connect to a dotted IPv4 address. Returns the connected descriptor, or -1 after
// closing any socket it made.
int connect_to(const std::string& address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

SSL_CTX* client_context() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Printer certificates are not checked. Read-ahead lets OpenSSL pull more than one record per
    // socket read into its buffer.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, read_size);
    return ctx;
}

long long thread_cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

// Writes `total` bytes in `chunk`-sized SSL_writes to a TLS sink on loopback; the CPU it took.
long long encrypt_out(SSL_CTX* ctx, std::uint16_t port, std::size_t total, std::size_t chunk) {
    // The socket stays blocking. Returns -1 if the connect, the handshake or any write fails.
    const int fd = connect_to("127.0.0.1", port);
    if (fd < 0) {
        return -1;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    long long spent = -1;
    if (SSL_connect(ssl) == 1) {
        // A chunk size of 0 becomes 1, so each SSL_write has data to send.
        const std::vector<unsigned char> data(std::max<std::size_t>(chunk, 1), 0x5A);
        const long long t0 = thread_cpu_ns();
        std::size_t done = 0;
        while (done < total) {
            const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // Time covers only the writes, not the handshake. It counts only when every byte went out.
        // With total 10'000'000 and chunk 300'000, 34 writes give 10'200'000 ≥ total.
        spent = done >= total ? thread_cpu_ns() - t0 : -1;
    }
    SSL_free(ssl);
    ::close(fd);
    return spent;
}

}  // namespace

// argv[0] is the printers' port and the rest are their addresses. Prints "ready" once every stream
// has read something. It then answers "sample" and "encrypt" lines read from standard input until
// that input closes.
int run_floor_side(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "floor side: PRINTER_PORT PRINTER_ADDRESS...\n";
        return 2;
    }
    // A printer that goes away shows as a failed read, not as a signal.
    ::signal(SIGPIPE, SIG_IGN);
    // stoul throws on a non-number, and main catches it.
    const auto port = static_cast<std::uint16_t>(std::stoul(argv[0]));
    SSL_CTX* ctx = client_context();
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);

    struct Stream {
        SSL* ssl = nullptr;
        bool delivered = false;
    };
    std::vector<Stream> streams;
    const auto login = proto::make_login_packet(access_code);
    for (int i = 1; i < argc; ++i) {
        const int fd = connect_to(argv[i], port);
        if (fd < 0) {
            std::cerr << "floor side: cannot connect to " << argv[i] << "\n";
            return 1;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1 ||
            SSL_write(ssl, login.data(), static_cast<int>(login.size())) <= 0) {
            std::cerr << "floor side: no stream from " << argv[i] << "\n";
            return 1;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The tag is taken before push_back, so it equals this stream's index in `streams`.
        ev.data.u32 = static_cast<std::uint32_t>(streams.size());
        ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &ev);
        streams.push_back({ssl});
    }
    epoll_event in{};
    in.events = EPOLLIN;
    in.data.u32 = stdin_tag;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, STDIN_FILENO, &in);

    // A single buffer serves every stream, because the data is thrown away and only its length is
    // counted.
    std::vector<unsigned char> buffer(read_size);
    std::size_t bytes = 0;
    std::size_t delivering = 0;
    std::string commands;
    std::vector<epoll_event> events(64);
    for (;;) {
        const int n = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), -1);
        for (int e = 0; e < n; ++e) {
            const std::uint32_t tag = events[static_cast<std::size_t>(e)].data.u32;
            if (tag != stdin_tag) {
                Stream& stream = streams[tag];
                bool read_some = false;
                // Reads until WANT_READ. With read-ahead, decrypted data can sit in OpenSSL's
                // buffer, where epoll cannot see it, so stopping early could leave it unread.
                for (;;) {
                    const int got =
                        SSL_read(stream.ssl, buffer.data(), static_cast<int>(buffer.size()));
                    if (got > 0) {
                        bytes += static_cast<std::size_t>(got);
                        read_some = true;
                        continue;
                    }
                    // A close (0) or any other error takes the descriptor out of epoll, so it is
                    // no longer polled.
                    if (SSL_get_error(stream.ssl, got) != SSL_ERROR_WANT_READ) {
                        std::cerr << "floor side: a printer's stream ended\n";
                        ::epoll_ctl(poller, EPOLL_CTL_DEL, SSL_get_fd(stream.ssl), nullptr);
                    }
                    break;
                }
                // `delivering` counts streams with at least one successful read. "ready" is
                // printed once, when that count reaches every stream.
                if (!stream.delivered && read_some) {
                    stream.delivered = true;
                    if (++delivering == streams.size()) {
                        std::cout << "ready" << std::endl;
                    }
                }
                continue;
            }
            char chunk[256];
            // End of input or a read error exits at once without cleanup; the coordinator closing
            // our input is what ends this side.
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got <= 0) {
                ::_exit(0);
            }
            commands.append(chunk, static_cast<std::size_t>(got));
            // Input is split into lines here. A partial line waits in `commands` for the next
            // read.
            for (std::size_t end; (end = commands.find('\n')) != std::string::npos;) {
                const std::string line = commands.substr(0, end);
                commands.erase(0, end + 1);
                if (line == "sample") {
                    // The extra field is the running total of bytes read from all printers.
                    std::cout << usage_line(own_usage(), std::to_string(bytes)) << std::endl;
                } else if (line.starts_with("encrypt ")) {
                    unsigned to = 0;
                    std::size_t total = 0, size = 0;
                    // Fields that fail to parse stay 0, and port 0 makes encrypt_out answer -1.
                    std::sscanf(line.c_str(), "encrypt %u %zu %zu", &to, &total, &size);
                    // encrypt_out blocks this loop, so the streams go unread while it runs.
                    std::cout << "encrypted "
                              << encrypt_out(ctx, static_cast<std::uint16_t>(to), total, size)
                              << std::endl;
                }
            }
        }
    }
}

}  // namespace plumtide::bench
