#pragma once
// A real TURN server for tests: turnserver (coturn) started on 127.0.0.1 with
// free ports, long-term credentials for one user, realm "test", loopback
// peers allowed, and TLS with a certificate from a throw-away test CA.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/servers/test_pki.h"

namespace talvir::tests {

struct CoturnOptions {
  std::string user = "u";
  std::string password;  // empty: a random one
  // Names and addresses of the TLS certificate the CA issues.
  std::vector<std::string> tls_dns_names = {"localhost"};
  std::vector<std::string> tls_ip_addresses = {"127.0.0.1"};
};

class Coturn {
 public:
  // Starts and waits until UDP, TCP and TLS listeners answer; nullptr when
  // turnserver is missing or never became ready (the reason in `error`).
  static std::unique_ptr<Coturn> start(CoturnOptions options = {}, std::string* error = nullptr);
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  uint16_t port() const { return port_; }          // UDP and TCP
  uint16_t tls_port() const { return tls_port_; }  // TLS over TCP
  const std::string& realm() const { return realm_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  // The CA that issued the TLS certificate.
  const std::string& ca_pem() const { return ca_pem_; }
  // What the server logged so far.
  std::string log() const;
  // The server's process, for a test that stops it for a while.
  pid_t pid() const { return pid_; }

 private:
  Coturn() = default;
  bool launch(std::string* error);
  bool wait_ready(std::string* error);

  CoturnOptions options_;
  std::string realm_ = "test";
  std::string ca_pem_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
};

}  // namespace talvir::tests
