#pragma once
// A throw-away certificate authority made at test time, and server
// certificates it signs, for TLS tests against loopback servers.
#include <optional>
#include <string>
#include <vector>

namespace talvir::tests {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // A fresh P-256 CA; nullopt when OpenSSL fails.
  static std::optional<TestCa> create(const std::string& common_name = "TALVIR test CA");
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;
  ~TestCa();

  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for these DNS names and IP addresses (subjectAltName).
  std::optional<TestCertificate> issue(const std::vector<std::string>& dns_names,
                                       const std::vector<std::string>& ip_addresses) const;

 private:
  TestCa() = default;
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
  std::string cert_pem_;
};

}  // namespace talvir::tests
