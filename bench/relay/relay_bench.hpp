// What the relay benchmark's processes share: the roles one executable plays, how a side reports
// its own usage to the coordinator, and the TLS material made at start.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

namespace plumtide::bench {

// A process's own usage: CPU of all its threads, resident memory now and at its peak.
struct Usage {
    long long cpu_ns = 0;
    long rss_kib = 0;
    long peak_kib = 0;
};

Usage own_usage();
// "sample CPU_NS RSS_KIB PEAK_KIB", then `extra` when given.
std::string usage_line(const Usage& usage, const std::string& extra = "");
long long steady_ns();

// The printers' access code and model: a model that streams JPEG over TLS.
inline constexpr const char* access_code = "12345678";
inline constexpr const char* printer_model = "C11";
inline std::string printer_id(int index) {
    return "printer-" + std::to_string(index);
}
inline std::string printer_serial(int index) {
    return "SERIAL" + std::to_string(index);
}

// The Link side: the Link's real service connection (TLS WebSocket, relays, send path), run in
// this process alone, so its CPU and memory are the Link's only. Answers "sample" on standard
// input with a usage line; ends when standard input closes.
// Arguments: SERVER CA_FILE PRINTER_PORT PRINTER_ADDRESS...
int run_link_side(int argc, char** argv);

// The practical floor: one thread, epoll, SSL_read with read-ahead into large buffers over the
// same printers' streams, nothing else. Prints "ready" once every stream delivers; answers
// "sample" with a usage line plus the bytes read, and "encrypt PORT BYTES CHUNK" by writing that
// many bytes in CHUNK-sized writes over TLS to PORT, answering "encrypted CPU_NS".
// Arguments: PRINTER_PORT PRINTER_ADDRESS...
int run_floor_side(int argc, char** argv);

// A self-signed certificate for 127.0.0.1 that is its own authority, and its key.
struct ServerIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};
ServerIdentity make_server_identity();
// Presents the identity on a server context.
bool use_identity(SSL_CTX* context, const ServerIdentity& identity);

// OpenSSL alone in memory (a BIO pair, no socket): CPU seconds per byte to decrypt and to
// encrypt, over `total` bytes in 64 KiB writes.
struct InMemoryCost {
    double decrypt_per_byte = 0;
    double encrypt_per_byte = 0;
    std::string cipher;
};
InMemoryCost in_memory_cost(std::size_t total);

}  // namespace plumtide::bench
