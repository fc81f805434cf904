/*
 * Creates a self-signed P-256 authority with OpenSSL and signs server certificates with it at run
 * time. OpenSSL objects are owned by unique_ptrs that carry their free functions, and Keys keeps
 * those types out of the header. Every OpenSSL failure goes through check() and becomes a
 * std::runtime_error prefixed "TestCa: ". new_certificate fills in the fields both kinds of
 * certificate share. The constructor and issue() then add the issuer, the extensions and the
 * signature, in that order.
 */
#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace plumtide::test {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("TestCa: ") + what);
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

KeyPtr new_key() {
    // Generates a new key pair on the P-256 named curve; the result is null on failure.
    KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer and subject are passed so that extensions like the key identifiers can read their
    // keys.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    const int added = X509_add_ext(cert, ext, -1);
    // X509_add_ext keeps its own copy, so ext is freed before the result is checked, and nothing
    // leaks when the check throws.
    X509_EXTENSION_free(ext);
    check(added == 1, "adding an extension");
}

CertPtr new_certificate(EVP_PKEY* subject_key, const std::string& common_name) {
    CertPtr cert(X509_new(), &X509_free);
    check(cert != nullptr, "certificate");
    unsigned char serial_bytes[8];
    check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "serial");
    // Clearing the top bit keeps the leading byte below 0x80, so the random serial is a positive
    // integer that fits in 8 encoded bytes.
    serial_bytes[0] &= 0x7F;
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    check(serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())),
          "serial");
    BN_free(serial);
    // Version numbers count from zero, so 2 means X.509 v3, which extensions need.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    // Valid from one hour ago until seven days ahead, so small clock differences don't make a new
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    // A length of -1 means the name is read up to its terminating NUL.
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                     -1, -1, 0) == 1,
          "subject");
    // Returned without issuer or signature; the caller must set both, signing last.
    return cert;
}

std::string pem_of(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied into the string before the BIO is
    // freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // The null cipher arguments write the key unencrypted, which the TLS context can load without
    // a passphrase.
    check(
        bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Holds the authority's key and certificate for the lifetime of the TestCa, for signing issued
// certificates.
struct TestCa::Keys {
    KeyPtr key{nullptr, &EVP_PKEY_free};
    CertPtr cert{nullptr, &X509_free};
};

TestCa::TestCa(const std::string& common_name) : keys_(std::make_unique<Keys>()) {
    keys_->key = new_key();
    keys_->cert = new_certificate(keys_->key.get(), common_name);
    X509* cert = keys_->cert.get();
    // Issuer set to its own subject makes it self-signed.
    check(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "issuer");
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The subject key identifier is what "keyid:always" in issue() copies into each issued
    // certificate.
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    // Signing comes after every field and extension, because the signature covers them all.
    check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "signing");
    certificate_pem_ = pem_of(cert);
}

TestCa::~TestCa() = default;

void TestCa::write_certificate(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << certificate_pem_;
    // The stream state after the write is what reveals a failed open or write.
    check(static_cast<bool>(out), "writing the CA file");
}

IssuedCertificate TestCa::issue(const std::vector<std::string>& dns_names,
                                const std::vector<std::string>& ip_addresses) const {
    const KeyPtr key = new_key();
    // The common name is the first DNS name, or the first IP when there are none; with both lists
    // empty, at(0) throws std::out_of_range.
    const std::string common_name = dns_names.empty() ? ip_addresses.at(0) : dns_names.front();
    const CertPtr cert = new_certificate(key.get(), common_name);
    X509* issuer = keys_->cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1, "issuer");
    std::string names;
    for (const auto& dns : dns_names) {
        names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    }
    for (const auto& ip : ip_addresses) {
        names += (names.empty() ? "IP:" : ",IP:") + ip;
    }
    add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), issuer, NID_subject_alt_name, names);
    // Needs the authority's subject key identifier, which the constructor added.
    add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    // Signed with the authority's key, so a client that trusts certificate_pem() can verify the
    // chain.
    check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing");
    return IssuedCertificate{pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace plumtide::test
