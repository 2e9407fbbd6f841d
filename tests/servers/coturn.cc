/*
 * Runs a turnserver child process on behalf of a Coturn object. start() issues a certificate,
 * makes a temporary folder, then tries up to three times to launch() on newly picked ports and
 * wait_ready() until they answer. pid_ ties the steps together: above zero it names a child still
 * to be reaped, which launch(), wait_ready() and the destructor rely on. The child's output goes
 * to a log in the folder, which also supplies the text of startup errors.
 */
#include "tests/servers/coturn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace talvir::tests {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A port free for both TCP and UDP right now.
uint16_t free_port() {
  for (int tries = 0; tries < 50; ++tries) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(t);
      continue;
    }
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The address now holds the port the kernel gave the TCP socket, which stays open meanwhile,
    // so UDP is tried on the same number. If UDP has it taken, the loop picks another; after fifty
    // tries the result is 0.
    bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    ::close(t);
    if (ok) return ntohs(a.sin_port);
  }
  return 0;
}

// Only a completed connect counts; on the TLS port no handshake is tried.
bool tcp_answers(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A STUN Binding request answered within 200 ms.
bool udp_answers(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(port);
  // A bare 20-byte STUN header: type, zero length, magic cookie, then 12 random bytes as the
  // transaction id. A reply carries such a header too, hence the minimum of 20 below.
  uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  RAND_bytes(req + 8, 12);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::send(s, req, sizeof req, 0) == 20) {
    pollfd p{s, POLLIN, 0};
    uint8_t buf[512];
    ok = ::poll(&p, 1, 200) == 1 && ::recv(s, buf, sizeof buf, 0) >= 20;
  }
  ::close(s);
  return ok;
}

bool write_file(const fsys::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// turnserver's path, looked up before forking: the child only execs.
std::string find_turnserver() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fsys::path p = fsys::path(dir) / "turnserver";
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Twelve bytes become 24 hexadecimal characters, so no colon can upset the user:password argument.
std::string random_password() {
  uint8_t b[12];
  RAND_bytes(b, sizeof b);
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

}  // namespace

std::unique_ptr<Coturn> Coturn::start(CoturnOptions options, std::string* error) {
  std::string why;
  if (options.password.empty()) options.password = random_password();
  auto ca = TestCa::create();
  auto cert = ca ? ca->issue(options.tls_dns_names, options.tls_ip_addresses) : std::nullopt;
  if (!cert) {
    if (error) *error = "test CA failed";
    return nullptr;
  }
  std::unique_ptr<Coturn> c(new Coturn());
  c->options_ = std::move(options);
  c->ca_pem_ = ca->cert_pem();
  std::string t = (fsys::temp_directory_path() / "talvir-coturn-XXXXXX").string();
  if (!::mkdtemp(t.data())) {
    if (error) *error = "no temporary folder";
    return nullptr;
  }
  // mkdtemp has put the real name into t. Setting dir_ only now means the destructor removes
  // nothing but a folder that was made.
  c->dir_ = t;
  if (!write_file(c->dir_ / "cert.pem", cert->cert_pem) || !write_file(c->dir_ / "key.pem", cert->key_pem)) {
    if (error) *error = "cannot write the certificate";
    return nullptr;
  }
  // Ports found free may be taken before the server binds them: try again
  // with others.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Both calls write through the pointer unchecked, so they get the local string; the caller's
    // may be null. It ends up with the last attempt's reason.
    if (c->launch(&why) && c->wait_ready(&why)) return c;
  }
  if (error) *error = why;
  return nullptr;
}

bool Coturn::launch(std::string* error) {
  // An attempt that timed out leaves its child running; it must be gone before pid_ is
  // overwritten.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  port_ = free_port();
  tls_port_ = free_port();
  // Relay ports: a block of 64 in the unprivileged range, away from the
  // kernel's ephemeral ports.
  uint16_t base;
  RAND_bytes(reinterpret_cast<uint8_t*>(&base), sizeof base);
  // The remainder is at most 11999, so base lies in 20000 to 31999 and the last relay port is at
  // most 32062. A raw 65535 gives 25535, with ports up to 25598.
  base = static_cast<uint16_t>(20000 + base % 12000);
  const std::string d = dir_.string();
  std::vector<std::string> args = {"turnserver",
                                   "-n",
                                   "-v",
                                   "--listening-ip=127.0.0.1",
                                   "--relay-ip=127.0.0.1",
                                   fmt::format("--listening-port={}", port_),
                                   fmt::format("--tls-listening-port={}", tls_port_),
                                   fmt::format("--min-port={}", base),
                                   fmt::format("--max-port={}", base + 63),
                                   "--lt-cred-mech",
                                   fmt::format("--user={}:{}", options_.user, options_.password),
                                   fmt::format("--realm={}", realm_),
                                   "--allow-loopback-peers",
                                   "--no-cli",
                                   "--no-dtls",
                                   fmt::format("--cert={}/cert.pem", d),
                                   fmt::format("--pkey={}/key.pem", d),
                                   fmt::format("--userdb={}/turndb", d),
                                   fmt::format("--pidfile={}/pid", d),
                                   "--log-file=stdout",
                                   "--simple-log"};
  // These pointers reach into the strings of args, so args must not change before the exec. execv
  // needs the closing null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = d + "/log";
  const std::string program = find_turnserver();
  if (program.empty()) {
    *error = "turnserver is not installed (scripts/setup.sh installs it)";
    return false;
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    *error = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(program.c_str(), argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and buffers copied from the
    // parent, which learns of the failure when wait_ready() reaps the child.
    _exit(127);
  }
  return true;
}

bool Coturn::wait_ready(std::string* error) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // Checked before the ports, so an early exit is reported at once instead of after ten seconds.
    // The child is reaped here, and clearing pid_ keeps later code from signalling a number the
    // system may reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "turnserver ended: " + log();
      return false;
    }
    if (tcp_answers(port_) && tcp_answers(tls_port_) && udp_answers(port_)) return true;
    std::this_thread::sleep_for(20ms);
  }
  *error = "turnserver never answered: " + log();
  return false;
}

Coturn::~Coturn() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  // The server has exited by now, so it no longer writes here. The error code overload keeps a
  // failed removal from throwing out of the destructor.
  if (!dir_.empty()) fsys::remove_all(dir_, ec);
}

std::string Coturn::log() const {
  std::ifstream in(dir_ / "log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace talvir::tests
