// Relay benchmark: simulated printers (1280x720 JPEGs, 30 per second, over TLS) into the Link's
// real service connection, whose frames go out through its TLS WebSocket to a loopback sink that
// reads and discards them. For each printer count, in one run:
//  - the Link side runs in a process of its own, so only its work is counted: CPU seconds per
//    megabyte the printers sent, and its resident memory;
//  - the added latency of each forwarded frame, from the printer writing a picture's last byte
//    to the sink reading the frame's last byte (p50, p99, max);
//  - the practical floor, in a process of its own too: one epoll thread with SSL_read and
//    read-ahead into large buffers over the same printers' streams, plus what it costs to
//    encrypt the forwarded output onto a socket; and OpenSSL alone in memory as a second line.
// It ends with one `relay:` line per printer count, in a fixed form, so runs can be compared.
//
// Usage: relay_bench [seconds measured per side (default $BENCH_SECONDS, else 8)] [counts...]
// (printer counts default to 1 10 50). The same executable plays the Link side and the floor
// side when started with --link-side or --floor-side; the coordinator does that itself.
#include "relay_bench.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/timings.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace plumtide;
using namespace plumtide::bench;
using namespace std::chrono_literals;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr auto start_limit = 60s;   // printers connected and forwarding; only a fault waits long
constexpr auto answer_limit = 30s;  // a side's answer to a command
constexpr auto settle = 1s;         // after the first frames, before measuring

// --- child processes --------------------------------------------------------------------------

// A process of ours with its standard input and output on pipes.
class Child {
  public:
    Child(const std::string& program, const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        const int rc =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) {
            throw std::runtime_error("cannot start " + program);
        }
    }

    ~Child() { end(0s); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void send(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] const auto n = ::write(in_, text.data(), text.size());
    }

    // The next whole line of its output, or nothing by the limit or at its end.
    std::optional<std::string> read_line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Output read but not yet taken as lines; whoever reads the pipe from now on starts here.
    std::string take_pending() { return std::exchange(pending_, {}); }
    int output_fd() const { return out_; }

    // Closes its input (which ends our sides), waits up to `grace`, then kills it.
    void end(std::chrono::milliseconds grace) {
        if (pid_ <= 0) {
            return;
        }
        ::close(in_);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        ::close(out_);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

std::string own_executable() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// --- the printers -----------------------------------------------------------------------------

// One picture as its printer logged it.
struct Sent {
    std::uint32_t connection = 0;
    std::uint32_t number = 0;
    std::size_t bytes = 0;
    long long at_ns = 0;  // when its last byte was written
};

// Simulated printers on 127.0.0.10, .11, ..., all on one port (the Link uses one camera port),
// and a thread that reads their logs.
class Fleet {
  public:
    explicit Fleet(int count) {
        printers_.push_back(start(0, 0));
        const auto first = printers_[0]->read_line(start_limit);
        if (!first || !first->starts_with("listening ")) {
            throw std::runtime_error("the simulated printer did not start");
        }
        port_ = static_cast<std::uint16_t>(std::stoul(first->substr(first->rfind(' ') + 1)));
        for (int i = 1; i < count; ++i) {
            printers_.push_back(start(i, port_));
        }
        for (int i = 1; i < count; ++i) {
            const auto line = printers_[static_cast<std::size_t>(i)]->read_line(start_limit);
            if (!line || !line->starts_with("listening ")) {
                throw std::runtime_error("simulated printer " + std::to_string(i) +
                                         " did not start");
            }
        }
        sent_.resize(printers_.size());
        reader_ = std::thread([this] { read_logs(); });
    }

    ~Fleet() {
        stop_ = true;
        reader_.join();
    }

    static std::string address(int index) { return "127.0.0." + std::to_string(10 + index); }
    std::uint16_t port() const { return port_; }

    // Everything the first `count` printers logged so far.
    std::vector<std::vector<Sent>> sent(int count) {
        std::lock_guard lock(mutex_);
        return {sent_.begin(), sent_.begin() + count};
    }

  private:
    static std::unique_ptr<Child> start(int index, std::uint16_t port) {
        return std::make_unique<Child>(
            PLUMTIDE_SIM_PRINTER,
            std::vector<std::string>{"--listen", address(index), "--port", std::to_string(port),
                                     "--no-announce", "--serial", printer_serial(index), "--width",
                                     "1280", "--height", "720", "--fps", "30", "--pregenerate",
                                     "15", "--stamp"});
    }

    void read_logs() {
        std::vector<pollfd> fds;
        std::vector<std::string> partial;
        for (auto& printer : printers_) {
            fds.push_back({printer->output_fd(), POLLIN, 0});
            partial.push_back(printer->take_pending());
        }
        char chunk[16384];
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 100) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                    continue;
                }
                const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
                if (n <= 0) {
                    fds[i].fd = -1;  // ended: poll skips it
                    continue;
                }
                partial[i].append(chunk, static_cast<std::size_t>(n));
                std::size_t start = 0;
                for (std::size_t end; (end = partial[i].find('\n', start)) != std::string::npos;
                     start = end + 1) {
                    take(i, std::string_view(partial[i]).substr(start, end - start));
                }
                partial[i].erase(0, start);
            }
        }
    }

    // "picture N BYTES conn C at T"; other lines are events this benchmark does not need.
    void take(std::size_t printer, std::string_view line) {
        if (!line.starts_with("picture ")) {
            return;
        }
        Sent s;
        unsigned long long at = 0;
        const std::string text(line);
        if (std::sscanf(text.c_str(), "picture %u %zu conn %u at %llu", &s.number, &s.bytes,
                        &s.connection, &at) != 4) {
            return;
        }
        s.at_ns = static_cast<long long>(at);
        std::lock_guard lock(mutex_);
        sent_[printer].push_back(s);
    }

    std::vector<std::unique_ptr<Child>> printers_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::vector<Sent>> sent_;
    std::thread reader_;
};

// --- the sink ---------------------------------------------------------------------------------

// One frame as the sink read it.
struct Arrival {
    int printer = -1;
    std::uint32_t connection = 0;
    std::uint32_t number = 0;
    std::size_t bytes = 0;
    long long at_ns = 0;  // when its last byte was read
};

// The service's side on loopback: a TLS WebSocket endpoint that names the printers, asks for
// their cameras and reads every frame, keeping only when it came and whose picture it carries;
// and a plain TLS endpoint that drains whatever the floor side encrypts. Runs on its own thread.
class Sink {
  public:
    explicit Sink(const ServerIdentity& identity)
        : tls_(ssl::context::tls_server),
          service_(runtime_.context(), {asio::ip::make_address("127.0.0.1"), 0}),
          drain_(runtime_.context(), {asio::ip::make_address("127.0.0.1"), 0}) {
        if (!use_identity(tls_.native_handle(), identity)) {
            throw std::runtime_error("cannot use the sink's certificate");
        }
        asio::co_spawn(runtime_.executor(), accept_links(), TaskDone{});
        asio::co_spawn(runtime_.executor(), accept_drains(), TaskDone{});
    }
    ~Sink() { runtime_.stop(); }

    std::uint16_t service_port() const { return service_.local_endpoint().port(); }
    std::uint16_t drain_port() const { return drain_.local_endpoint().port(); }

    // The next connection gets `printers` printers, all wanted; what came before is forgotten.
    void expect(int printers) {
        std::lock_guard lock(mutex_);
        printers_ = printers;
        arrivals_.clear();
        seen_.clear();
    }

    std::size_t printers_seen() const {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

    std::vector<Arrival> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

  private:
    asio::awaitable<void> accept_links() {
        for (;;) {
            auto [error, socket] = co_await service_.async_accept(as_result);
            if (error) {
                co_return;
            }
            asio::co_spawn(runtime_.executor(), serve_link(std::move(socket)), TaskDone{});
        }
    }

    asio::awaitable<void> serve_link(tcp::socket socket) {
        websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), tls_);
        auto [tls_error] =
            co_await ws.next_layer().async_handshake(ssl::stream_base::server, as_result);
        if (tls_error) {
            co_return;
        }
        auto [accept_error] = co_await ws.async_accept(as_result);
        if (accept_error) {
            co_return;
        }
        int count = 0;
        {
            std::lock_guard lock(mutex_);
            count = printers_;
        }
        std::string printers = R"({"type":"printers","printers":[)";
        std::string demand = R"({"type":"demand","printerIds":[)";
        for (int i = 0; i < count; ++i) {
            const std::string comma = i > 0 ? "," : "";
            printers += comma + R"({"printerId":")" + printer_id(i) + R"(","serial":")" +
                        printer_serial(i) + R"(","accessCode":")" + access_code + R"(","model":")" +
                        printer_model + R"("})";
            demand += comma + "\"" + printer_id(i) + "\"";
        }
        printers += "]}";
        demand += "]}";
        ws.text(true);
        for (const auto& text : {printers, demand}) {
            auto [write_error, n] = co_await ws.async_write(asio::buffer(text), as_result);
            if (write_error) {
                co_return;
            }
        }
        beast::flat_buffer buffer;
        for (;;) {
            auto [read_error, n] = co_await ws.async_read(buffer, as_result);
            if (read_error) {
                co_return;
            }
            const long long at = steady_ns();
            if (!ws.got_text()) {
                record(static_cast<const std::uint8_t*>(buffer.cdata().data()),
                       buffer.cdata().size(), at);
            }
            buffer.consume(buffer.size());
        }
    }

    // A frame is the printer id's length, the id, then the picture; the printer's stamp follows
    // the picture's start marker.
    void record(const std::uint8_t* frame, std::size_t size, long long at) {
        if (size < 1 || size < 1u + frame[0] + 18u) {
            return;
        }
        const std::string id(reinterpret_cast<const char*>(frame + 1), frame[0]);
        const std::uint8_t* picture = frame + 1 + frame[0];
        if (!id.starts_with("printer-") || picture[2] != 0xFF || picture[3] != 0xFE ||
            std::memcmp(picture + 6, "PTS1", 4) != 0) {
            return;
        }
        Arrival a;
        a.printer = std::stoi(id.substr(8));
        for (int i = 0; i < 4; ++i) {
            a.connection |= static_cast<std::uint32_t>(picture[10 + i]) << (8 * i);
            a.number |= static_cast<std::uint32_t>(picture[14 + i]) << (8 * i);
        }
        a.bytes = size;
        a.at_ns = at;
        std::lock_guard lock(mutex_);
        arrivals_.push_back(a);
        seen_.insert(a.printer);
    }

    asio::awaitable<void> accept_drains() {
        for (;;) {
            auto [error, socket] = co_await drain_.async_accept(as_result);
            if (error) {
                co_return;
            }
            asio::co_spawn(runtime_.executor(), drain(std::move(socket)), TaskDone{});
        }
    }

    asio::awaitable<void> drain(tcp::socket socket) {
        ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        auto [tls_error] = co_await stream.async_handshake(ssl::stream_base::server, as_result);
        if (tls_error) {
            co_return;
        }
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), as_result);
            if (error) {
                co_return;
            }
        }
    }

    Runtime runtime_{1};
    ssl::context tls_;
    tcp::acceptor service_;
    tcp::acceptor drain_;
    mutable std::mutex mutex_;
    int printers_ = 0;
    std::vector<Arrival> arrivals_;
    std::set<int> seen_;
};

// --- measuring --------------------------------------------------------------------------------

struct Sample {
    Usage usage;
    std::size_t bytes = 0;  // the floor side's count of bytes read
};

Sample sample(Child& side) {
    side.send("sample");
    const auto line = side.read_line(answer_limit);
    Sample s;
    if (!line || std::sscanf(line->c_str(), "sample %lld %ld %ld %zu", &s.usage.cpu_ns,
                             &s.usage.rss_kib, &s.usage.peak_kib, &s.bytes) < 3) {
        throw std::runtime_error("a side did not answer");
    }
    return s;
}

// What the printers sent between two instants.
struct Input {
    std::size_t pictures = 0;
    std::size_t bytes = 0;
};

Input input_between(const std::vector<std::vector<Sent>>& sent, long long from, long long to) {
    Input in;
    for (const auto& printer : sent) {
        for (const auto& s : printer) {
            if (s.at_ns >= from && s.at_ns < to) {
                ++in.pictures;
                in.bytes += s.bytes;
            }
        }
    }
    return in;
}

struct LinkRun {
    double seconds = 0;
    Input in;
    std::size_t frames_out = 0;
    std::size_t bytes_out = 0;
    double cpu_s = 0;
    Usage end;
    std::vector<double> added_ms;  // sorted
    std::size_t unmatched = 0;     // frames whose picture's log line was not found
};

LinkRun run_link(int count, Fleet& fleet, Sink& sink, const std::string& ca_file, Duration span) {
    sink.expect(count);
    std::vector<std::string> args{"--link-side",
                                  "https://127.0.0.1:" + std::to_string(sink.service_port()),
                                  ca_file, std::to_string(fleet.port())};
    for (int i = 0; i < count; ++i) {
        args.push_back(Fleet::address(i));
    }
    Child link(own_executable(), args);
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (sink.printers_seen() < static_cast<std::size_t>(count)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("the Link did not forward every printer's pictures");
        }
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(settle);

    const long long t0 = steady_ns();
    const Sample s0 = sample(link);
    std::this_thread::sleep_for(span);
    const long long t1 = steady_ns();
    const Sample s1 = sample(link);
    link.end(5s);
    std::this_thread::sleep_for(200ms);  // the printers' last log lines come in

    LinkRun run;
    run.seconds = static_cast<double>(t1 - t0) / 1e9;
    run.cpu_s = static_cast<double>(s1.usage.cpu_ns - s0.usage.cpu_ns) / 1e9;
    run.end = s1.usage;
    const auto sent = fleet.sent(count);
    run.in = input_between(sent, t0, t1);

    std::unordered_map<std::uint64_t, long long> written;
    for (std::size_t p = 0; p < sent.size(); ++p) {
        for (const auto& s : sent[p]) {
            written[(std::uint64_t{p} << 48) | (std::uint64_t{s.connection} << 32) | s.number] =
                s.at_ns;
        }
    }
    for (const auto& a : sink.arrivals()) {
        if (a.at_ns < t0 || a.at_ns >= t1) {
            continue;
        }
        ++run.frames_out;
        run.bytes_out += a.bytes;
        const auto it = written.find((static_cast<std::uint64_t>(a.printer) << 48) |
                                     (std::uint64_t{a.connection} << 32) | a.number);
        if (it == written.end()) {
            ++run.unmatched;
            continue;
        }
        run.added_ms.push_back(static_cast<double>(a.at_ns - it->second) / 1e6);
    }
    std::ranges::sort(run.added_ms);
    return run;
}

struct FloorRun {
    double read_s_per_mb = 0;     // the reader's CPU per input MB
    double encrypt_s_per_mb = 0;  // encrypting the Link's output, per the Link's input MB
    double seconds = 0;
    Input in;
    std::size_t bytes_read = 0;  // by the reader's own count, to compare with what was sent
};

FloorRun run_floor(int count, Fleet& fleet, Sink& sink, const LinkRun& link, Duration span) {
    std::vector<std::string> args{"--floor-side", std::to_string(fleet.port())};
    for (int i = 0; i < count; ++i) {
        args.push_back(Fleet::address(i));
    }
    Child floor(own_executable(), args);
    const auto ready = floor.read_line(start_limit);
    if (!ready || *ready != "ready") {
        throw std::runtime_error("the floor side did not read every printer");
    }
    std::this_thread::sleep_for(settle);
    const long long t0 = steady_ns();
    const Sample s0 = sample(floor);
    std::this_thread::sleep_for(span);
    const long long t1 = steady_ns();
    const Sample s1 = sample(floor);

    FloorRun run;
    run.seconds = static_cast<double>(t1 - t0) / 1e9;
    // Counted from the printers' logs, as for the Link.
    run.in = input_between(fleet.sent(count), t0, t1);
    run.bytes_read = s1.bytes - s0.bytes;
    const double mb = static_cast<double>(run.in.bytes) / 1e6;
    run.read_s_per_mb =
        mb > 0 ? static_cast<double>(s1.usage.cpu_ns - s0.usage.cpu_ns) / 1e9 / mb : 0;

    if (link.frames_out > 0 && link.in.bytes > 0) {
        const std::size_t chunk = link.bytes_out / link.frames_out;
        floor.send("encrypt " + std::to_string(sink.drain_port()) + " " +
                   std::to_string(link.bytes_out) + " " + std::to_string(chunk));
        const auto answer = floor.read_line(answer_limit);
        long long ns = -1;
        if (!answer || std::sscanf(answer->c_str(), "encrypted %lld", &ns) != 1 || ns < 0) {
            throw std::runtime_error("the floor side could not encrypt the output");
        }
        run.encrypt_s_per_mb =
            static_cast<double>(ns) / 1e9 / (static_cast<double>(link.in.bytes) / 1e6);
    }
    floor.end(5s);
    return run;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    // Nearest rank.
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Prints one printer count's figures and returns its `relay:` line.
std::string report(int count, const LinkRun& link, const FloorRun& floor,
                   const InMemoryCost& memory) {
    const double in_mb = static_cast<double>(link.in.bytes) / 1e6;
    const double out_mb = static_cast<double>(link.bytes_out) / 1e6;
    const double link_per_mb = in_mb > 0 ? link.cpu_s / in_mb : 0;
    const double floor_per_mb = floor.read_s_per_mb + floor.encrypt_s_per_mb;
    const double memory_per_mb =
        in_mb > 0
            ? (in_mb * memory.decrypt_per_byte + out_mb * memory.encrypt_per_byte) * 1e6 / in_mb
            : 0;
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const double p50 = percentile(link.added_ms, 0.50);
    const double p99 = percentile(link.added_ms, 0.99);
    const double max = link.added_ms.empty() ? 0 : link.added_ms.back();
    const double rss_mib = static_cast<double>(link.end.rss_kib) / 1024;

    std::printf("%d printers, %.1f s measured per side (load average %s)\n", count, link.seconds,
                load_average().c_str());
    std::printf("  in:  %.1f pictures/s per printer, %.2f MB/s in all\n",
                static_cast<double>(link.in.pictures) / link.seconds / count, in_mb / link.seconds);
    std::printf("  out: %.2f frames/s per printer, %.2f MB/s in all\n",
                static_cast<double>(link.frames_out) / link.seconds / count, out_mb / link.seconds);
    std::printf(
        "  Link (own process): %.3f CPU s/s, %.4f s per input MB; RSS %.0f MiB, peak %.0f MiB\n",
        link.cpu_s / link.seconds, link_per_mb, rss_mib,
        static_cast<double>(link.end.peak_kib) / 1024);
    std::printf(
        "  practical floor: read %.4f + encrypt out %.4f = %.4f s/MB (ratio %.2f); it read "
        "%.1f of %.1f MB sent\n",
        floor.read_s_per_mb, floor.encrypt_s_per_mb, floor_per_mb, ratio(link_per_mb, floor_per_mb),
        static_cast<double>(floor.bytes_read) / 1e6, static_cast<double>(floor.in.bytes) / 1e6);
    std::printf("  in-memory floor: %.4f s/MB (ratio %.2f)\n", memory_per_mb,
                ratio(link_per_mb, memory_per_mb));
    std::printf("  added latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms over %zu frames", p50, p99,
                max, link.added_ms.size());
    if (link.unmatched > 0) {
        std::printf(" (%zu not matched to a picture)", link.unmatched);
    }
    std::printf("\n");
    std::fflush(stdout);

    char line[256];
    std::snprintf(line, sizeof line,
                  "relay: printers=%d link_cpu_s_per_mb=%.4f floor_cpu_s_per_mb=%.4f ratio=%.1f "
                  "p50_added_ms=%.1f p99_added_ms=%.1f rss_mib=%.0f",
                  count, link_per_mb, floor_per_mb, ratio(link_per_mb, floor_per_mb), p50, p99,
                  rss_mib);
    return line;
}

int coordinate(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);  // a side that died shows as a missing answer
    double seconds = 8;
    if (const char* env = std::getenv("BENCH_SECONDS"); env != nullptr && *env != '\0') {
        seconds = std::atof(env);
    }
    if (argc > 1) {
        seconds = std::atof(argv[1]);
    }
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) {
        counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty()) {
        counts = {1, 10, 50};
    }
    if (seconds <= 0 || std::ranges::any_of(counts, [](int n) { return n < 1 || n > 240; })) {
        std::cerr << "usage: relay_bench [seconds] [printer counts, 1 to 240...]\n";
        return 2;
    }
    const auto span = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));

    std::printf("load average at start: %s\n", load_average().c_str());
    const InMemoryCost memory = in_memory_cost(128u << 20);
    std::printf("OpenSSL in memory (%s): decrypt %.4f s/MB, encrypt %.4f s/MB\n",
                memory.cipher.c_str(), memory.decrypt_per_byte * 1e6,
                memory.encrypt_per_byte * 1e6);
    std::fflush(stdout);

    const ServerIdentity identity = make_server_identity();
    const auto dir = std::filesystem::temp_directory_path() /
                     ("plumtide-relay-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto ca_file = dir / "sink.pem";
    std::ofstream(ca_file) << identity.certificate_pem;

    std::vector<std::string> results;
    int failures = 0;
    {
        Fleet fleet(*std::ranges::max_element(counts));
        Sink sink(identity);
        for (const int count : counts) {
            try {
                const LinkRun link = run_link(count, fleet, sink, ca_file.string(), span);
                const FloorRun floor = run_floor(count, fleet, sink, link, span);
                results.push_back(report(count, link, floor, memory));
            } catch (const std::exception& e) {
                std::printf("%d printers: not measured: %s\n", count, e.what());
                std::fflush(stdout);
                ++failures;
            }
        }
    }
    std::filesystem::remove_all(dir);
    std::printf("load average at end: %s\n", load_average().c_str());
    for (const auto& line : results) {
        std::printf("%s\n", line.c_str());
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 1 && std::strcmp(argv[1], "--link-side") == 0) {
            return run_link_side(argc - 2, argv + 2);
        }
        if (argc > 1 && std::strcmp(argv[1], "--floor-side") == 0) {
            return run_floor_side(argc - 2, argv + 2);
        }
        return coordinate(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "relay_bench: " << e.what() << "\n";
        return 1;
    }
}
