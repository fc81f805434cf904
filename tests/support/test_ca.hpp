// A certificate authority made at test time, and server certificates it issues, so TLS tests
// run against real, verifiable chains without any file kept in the repository.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace plumtide::test {

struct IssuedCertificate {
    std::string certificate_pem;
    std::string private_key_pem;
};

class TestCa {
  public:
    // A fresh self-signed authority (P-256, SHA-256).
    explicit TestCa(const std::string& common_name = "Plumtide Test CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& certificate_pem() const { return certificate_pem_; }
    // Writes the authority's certificate, for clients that take a CA file.
    void write_certificate(const std::filesystem::path& file) const;

    // A server certificate for the given DNS names and IP addresses (subjectAltName).
    IssuedCertificate issue(const std::vector<std::string>& dns_names,
                            const std::vector<std::string>& ip_addresses = {}) const;

  private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string certificate_pem_;
};

}  // namespace plumtide::test
