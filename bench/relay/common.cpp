/*
 * Shared helpers for the relay benchmark's processes: clock readings, the process's own CPU and
 * memory use, the "sample" answer line, a self-signed P-256 server identity made in memory, and a
 * measure of OpenSSL's own encrypt and decrypt cost with no sockets. make_server_identity returns
 * PEM text, and use_identity parses it back into an SSL_CTX. in_memory_cost uses both to give its
 * server end a certificate. It then times a server and a client talking through a BIO pair.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "relay_bench.hpp"

namespace plumtide::bench {

namespace {

// Reads the given clock as one nanosecond count: tv_sec 2 and tv_nsec 5 give 2'000'000'005.
long long thread_or_process_ns(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

// Writes the certificate as PEM into a memory BIO and copies its bytes out.
std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The copy must happen before BIO_free, because `data` points into the BIO's own buffer.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase are given, so the key is written as unencrypted PEM.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject in the context, as it is self-signed.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        throw std::runtime_error("cannot make a certificate extension");
    }
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU time covers the whole process, not one thread. RSS and peak come from lines such as "VmRSS:
// 1234 kB": substr(6) keeps "   1234 kB", and stol skips the spaces and stops at " kB", giving
// 1234. A missing line leaves that field at its default.
Usage own_usage() {
    Usage usage;
    usage.cpu_ns = thread_or_process_ns(CLOCK_PROCESS_CPUTIME_ID);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            usage.rss_kib = std::stol(line.substr(6));
        } else if (line.starts_with("VmHWM:")) {
            usage.peak_kib = std::stol(line.substr(6));
        }
    }
    return usage;
}

// Gives "sample CPU_NS RSS_KIB PEAK_KIB [extra]", the form that sample() in the coordinator reads
// with sscanf. The floor side passes its byte count as `extra`.
std::string usage_line(const Usage& usage, const std::string& extra) {
    std::string line = "sample " + std::to_string(usage.cpu_ns) + " " +
                       std::to_string(usage.rss_kib) + " " + std::to_string(usage.peak_kib);
    if (!extra.empty()) {
        line += " " + extra;
    }
    return line;
}

ServerIdentity make_server_identity() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) {
        throw std::runtime_error("cannot make a key");
    }
    // The version is zero-based, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from one hour back to one day ahead of now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("relay bench sink"), -1, -1,
                               0);
    // Issuer equals subject, so the key below self-signs it. CA:TRUE lets this same certificate
    // serve as the coordinator's CA file, and the IP SAN matches the loopback address the sink
    // listens on.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1");
    if (X509_sign(cert, key, EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign the certificate");
    }
    ServerIdentity identity{pem_of(cert), pem_of(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return identity;
}

// Returns false if either PEM fails to parse or either install fails. The local certificate and
// key are freed on every path, and freeing a null pointer does nothing in OpenSSL.
bool use_identity(SSL_CTX* context, const ServerIdentity& identity) {
    BIO* cert_bio = BIO_new_mem_buf(identity.certificate_pem.data(),
                                    static_cast<int>(identity.certificate_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(identity.private_key_pem.data(),
                                   static_cast<int>(identity.private_key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    // Short-circuiting means nothing is installed unless both the certificate and the key parsed.
    const bool ok = cert != nullptr && key != nullptr &&
                    SSL_CTX_use_certificate(context, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(context, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    return ok;
}

InMemoryCost in_memory_cost(std::size_t total) {
    const ServerIdentity identity = make_server_identity();
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    use_identity(server_ctx, identity);
    SSL* client = SSL_new(client_ctx);
    SSL* server = SSL_new(server_ctx);
    BIO *client_bio = nullptr, *server_bio = nullptr;
    // Each direction of the pair buffers 1 MiB. Each SSL uses its own end for both reading and
    // writing.
    BIO_new_bio_pair(&client_bio, 1 << 20, &server_bio, 1 << 20);
    SSL_set_bio(client, client_bio, client_bio);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    // Alternates the two sides for up to 100 rounds. Each call advances as far as the data already
    // in the pair allows.
    for (int i = 0; i < 100 && (!SSL_is_init_finished(client) || !SSL_is_init_finished(server));
         ++i) {
        SSL_do_handshake(client);
        SSL_do_handshake(server);
    }

    // Server writes, client reads: each side's cost measured apart.
    std::vector<unsigned char> data(65'536, 0x5A);
    std::vector<unsigned char> sink(65'536);
    long long encrypt = 0;
    long long decrypt = 0;
    // Runs in whole 64 KiB chunks, so a `total` that is not a multiple is rounded up while the
    // divisor stays `total`. 128 << 20 gives exactly 2048 rounds.
    for (std::size_t done = 0; done < total; done += data.size()) {
        // Uses the thread's CPU clock, so only this thread's work is counted, not wall time.
        const long long t0 = thread_or_process_ns(CLOCK_THREAD_CPUTIME_ID);
        SSL_write(server, data.data(), static_cast<int>(data.size()));
        const long long t1 = thread_or_process_ns(CLOCK_THREAD_CPUTIME_ID);
        std::size_t got = 0;
        // Reads until the whole chunk has come through. A failed read ends this round early.
        while (got < data.size()) {
            const int n = SSL_read(client, sink.data(), static_cast<int>(sink.size()));
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        const long long t2 = thread_or_process_ns(CLOCK_THREAD_CPUTIME_ID);
        encrypt += t1 - t0;
        decrypt += t2 - t1;
    }
    InMemoryCost cost;
    // Seconds per byte: 0.5e9 ns of decrypting over 134'217'728 bytes is about 3.7e-9 s per byte,
    // which the coordinator multiplies by 1e6 to get about 0.0037 s/MB.
    cost.decrypt_per_byte = static_cast<double>(decrypt) / 1e9 / static_cast<double>(total);
    cost.encrypt_per_byte = static_cast<double>(encrypt) / 1e9 / static_cast<double>(total);
    cost.cipher = SSL_get_cipher(client);
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
    return cost;
}

}  // namespace plumtide::bench
