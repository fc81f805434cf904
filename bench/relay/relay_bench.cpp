// Relay benchmark: N simulated printers, each sending 1280-pixel JPEGs at 30 per second over
// TLS, into the real camera relays; a sink drains the outgoing queue as the connection would.
// Prints per printer frames in and out per second, the Link's CPU seconds per forwarded frame
// and per input megabyte, peak memory, and the floor: what OpenSSL alone costs to decrypt the
// same input (and to encrypt the output, as a TLS WebSocket would), measured in this run.
//
// Usage: relay_bench [seconds per run (default 10)] [printer counts... (default 1 10 50)]
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <cstdio>
#include <map>

#include "agent/camera_relay.hpp"
#include "camera/test_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace plumtide;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long current_rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// --- the floor: OpenSSL alone, in memory ------------------------------------------------------

struct TlsPair {
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    SSL* client = nullptr;
    SSL* server = nullptr;

    TlsPair() {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* cert = X509_new();
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX_use_certificate(server_ctx, cert);
        SSL_CTX_use_PrivateKey(server_ctx, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        client = SSL_new(client_ctx);
        server = SSL_new(server_ctx);
        BIO *client_bio = nullptr, *server_bio = nullptr;
        BIO_new_bio_pair(&client_bio, 1 << 20, &server_bio, 1 << 20);
        SSL_set_bio(client, client_bio, client_bio);
        SSL_set_bio(server, server_bio, server_bio);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        for (int i = 0; i < 100 && (!SSL_is_init_finished(client) || !SSL_is_init_finished(server));
             ++i) {
            SSL_do_handshake(client);
            SSL_do_handshake(server);
        }
    }

    ~TlsPair() {
        SSL_free(client);
        SSL_free(server);
        SSL_CTX_free(client_ctx);
        SSL_CTX_free(server_ctx);
    }

    // CPU seconds per byte for the receiving side to decrypt (sender's cost excluded), and for
    // the sending side to encrypt, over `total` bytes in 64 KiB writes.
    std::pair<double, double> per_byte(std::size_t total) {
        std::vector<unsigned char> data(65'536, 0x5A);
        std::vector<unsigned char> sink(65'536);
        double encrypt = 0;
        double decrypt = 0;
        for (std::size_t done = 0; done < total; done += data.size()) {
            const double t0 = cpu_seconds();
            SSL_write(server, data.data(), static_cast<int>(data.size()));
            const double t1 = cpu_seconds();
            std::size_t got = 0;
            while (got < data.size()) {
                const int n = SSL_read(client, sink.data(), static_cast<int>(sink.size()));
                if (n <= 0) {
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            const double t2 = cpu_seconds();
            encrypt += t1 - t0;
            decrypt += t2 - t1;
        }
        return {decrypt / static_cast<double>(total), encrypt / static_cast<double>(total)};
    }
};

// --- one run ----------------------------------------------------------------------------------

struct Sink {
    std::mutex mutex;
    std::map<std::string, std::size_t> frames;
    std::size_t bytes = 0;
};

asio::awaitable<void> drain(agent::OutgoingSender outgoing, std::shared_ptr<Sink> sink) {
    for (;;) {
        auto result = co_await outgoing->async_receive(asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(result)) {
            co_return;
        }
        const auto& item = std::get<1>(result);
        if (const auto* frame = std::get_if<agent::Outgoing::Frame>(&item.item)) {
            const std::string id(frame->bytes.begin() + 1,
                                 frame->bytes.begin() + 1 + frame->bytes[0]);
            std::lock_guard lock(sink->mutex);
            ++sink->frames[id];
            sink->bytes += frame->bytes.size();
        }
    }
}

struct Counts {
    std::size_t pictures = 0;
    std::size_t bytes = 0;
};

Counts sent_by(test::ChildProcess& printer) {
    Counts c;
    for (const auto& line : printer.lines()) {
        if (line.starts_with("picture ")) {
            ++c.pictures;
            c.bytes += std::stoul(line.substr(line.rfind(' ') + 1));
        }
    }
    return c;
}

void run(int printers, Duration measured, std::pair<double, double> floor_per_byte) {
    std::vector<std::unique_ptr<test::SimPrinter>> sims;
    for (int i = 0; i < printers; ++i) {
        sims.push_back(std::make_unique<test::SimPrinter>(
            "127.0.0.1", std::vector<std::string>{"--width", "1280", "--height", "720", "--fps",
                                                  "30", "--pregenerate", "30"}));
    }
    Runtime runtime(2);
    auto roster = std::make_shared<agent::Roster>(runtime.executor());
    auto outgoing =
        std::make_shared<agent::OutgoingQueue>(runtime.executor(), agent::outgoing_queue_capacity);
    auto sink = std::make_shared<Sink>();
    auto hosts = std::make_shared<agent::HostsMap>();
    asio::co_spawn(runtime.executor(), drain(outgoing, sink), TaskDone{});
    std::vector<std::unique_ptr<test::Task<void>>> relays;
    for (int i = 0; i < printers; ++i) {
        const std::string id = "printer-" + std::to_string(i);
        const std::string serial = "SERIAL" + std::to_string(i);
        roster->printers[id] = proto::Printer{id, serial, "12345678", "C11"};
        (*hosts)[serial] = "127.0.0.1";
    }
    for (int i = 0; i < printers; ++i) {
        Timings t;
        t.tls_camera_port = sims[static_cast<std::size_t>(i)]->port();
        agent::RelayInputs inputs{"printer-" + std::to_string(i),
                                  roster,
                                  outgoing,
                                  std::make_shared<discovery::DiscoveryTable>(),
                                  hosts,
                                  t};
        relays.push_back(std::make_unique<test::Task<void>>(
            runtime, agent::run_camera_relay(std::move(inputs))));
    }
    std::this_thread::sleep_for(2s);  // connections up, pictures flowing

    auto totals = [&] {
        Counts in;
        for (auto& sim : sims) {
            const auto c = sent_by(sim->output());
            in.pictures += c.pictures;
            in.bytes += c.bytes;
        }
        std::lock_guard lock(sink->mutex);
        std::size_t out = 0;
        for (const auto& [id, n] : sink->frames) {
            out += n;
        }
        return std::tuple{in, out, sink->bytes};
    };
    const auto [in0, out0, out_bytes0] = totals();
    const double cpu0 = cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(measured);
    const double cpu = cpu_seconds() - cpu0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto [in1, out1, out_bytes1] = totals();
    const long rss_now = current_rss_kib();

    for (auto& relay : relays) {
        relay->cancel();
    }
    relays.clear();

    const double pictures_in = static_cast<double>(in1.pictures - in0.pictures);
    const double bytes_in = static_cast<double>(in1.bytes - in0.bytes);
    const double frames_out = static_cast<double>(out1 - out0);
    const double bytes_out = static_cast<double>(out_bytes1 - out_bytes0);
    const double floor_decrypt = bytes_in * floor_per_byte.first;
    const double floor_both = floor_decrypt + bytes_out * floor_per_byte.second;
    const double mb_in = bytes_in / 1e6;
    std::printf(
        "%3d printers | in %5.1f pictures/s/printer (%6.2f MB/s total) | out %4.1f "
        "frames/s/printer "
        "| CPU %.4f s/frame, %.4f s/MB in | floor %.4f s/MB (decrypt), %.4f s/MB (decrypt + "
        "encrypt out) | ratio %.2fx / %.2fx | RSS %ld MiB now, %ld MiB peak\n",
        printers, pictures_in / seconds / printers, mb_in / seconds,
        frames_out / seconds / printers, frames_out > 0 ? cpu / frames_out : 0.0,
        mb_in > 0 ? cpu / mb_in : 0.0, mb_in > 0 ? floor_decrypt / mb_in : 0.0,
        mb_in > 0 ? floor_both / mb_in : 0.0, floor_decrypt > 0 ? cpu / floor_decrypt : 0.0,
        floor_both > 0 ? cpu / floor_both : 0.0, rss_now / 1024, peak_rss_kib() / 1024);
    std::fflush(stdout);
    outgoing->close();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) {
        counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty()) {
        counts = {1, 10, 50};
    }
    TlsPair pair;
    const auto floor = pair.per_byte(256u << 20);
    std::printf("OpenSSL floor (%s): decrypt %.4f s/MB, encrypt %.4f s/MB\n",
                SSL_get_cipher(pair.client), floor.first * 1e6, floor.second * 1e6);
    for (const int n : counts) {
        run(n, std::chrono::seconds(seconds), floor);
    }
    return 0;
}
