// Runs talvir-turn-probe against coturn on loopback and reads what it prints.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/servers/coturn.h"
#include "tests/servers/udp_echo.h"

namespace turn_probe_test {

namespace fsys = std::filesystem;

struct ProbeRun {
  int exit_code = -1;
  std::string out;
};

// The shell splits args, so a caller can pass several options in one string. Only standard output
// is collected; the code stays -1 when the pipe cannot be opened or the probe is ended by a
// signal.
ProbeRun probe(const std::string& args) {
  ProbeRun r;
  FILE* p = ::popen((std::string(TURN_PROBE) + " " + args).c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  // pclose waits for the probe, so it comes after the read loop has reached end of file.
  int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class TurnProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // One server serves the whole suite. release() gives up the smart pointer's ownership, and
    // TearDownTestSuite deletes the object.
    server_ = talvir::tests::Coturn::start({}, &why).release();
    if (!server_) FAIL() << why;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Stops a test before creds() or its body dereferences a null server.
  void SetUp() override { ASSERT_TRUE(server_); }
  static std::string creds(const std::string& pass = {}) {
    return " --user " + server_->user() + " --pass " + (pass.empty() ? server_->password() : pass);
  }
  static talvir::tests::Coturn* server_;
};
talvir::tests::Coturn* TurnProbe::server_ = nullptr;

TEST_F(TurnProbe, AllocatesAndBouncesTextOverUdpAndTls) {
  const fsys::path ca = fsys::temp_directory_path() / ("talvir-turn-probe-ca-" + std::to_string(::getpid()));
  std::ofstream(ca) << server_->ca_pem();
  // The TLS entry carries its --ca option in the same string, because the text is pasted straight
  // after "--url ".
  const std::string urls[] = {"turn:127.0.0.1:" + std::to_string(server_->port()),
                              "turns:127.0.0.1:" + std::to_string(server_->tls_port()) + " --ca " + ca.string()};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    talvir::tests::UdpEchoPeer peer;
    ProbeRun r = probe("--url " + url + creds() + " --peer " + peer.addr() + " --send hello");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::smatch m;
    // regex_match must cover the whole output, so a second data line or a trailing error would
    // fail here. The captured address shows that the datagram came back from the echo peer.
    ASSERT_TRUE(std::regex_match(r.out, m,
                                 std::regex("relayed 127\\.0\\.0\\.1:\\d+ local 127\\.0\\.0\\.1:\\d+ lifetime 600\n"
                                            "data (\\S+) hello\n")))
        << r.out;
    EXPECT_EQ(m[1], peer.addr());
  }
  fsys::remove(ca);
}

TEST_F(TurnProbe, FailuresPrintTheClientsText) {
  // The out texts are compared as prefixes, which leaves the end of the TLS error open.
  struct {
    std::string args;
    std::string out;
  } cases[] = {
      {"--url turn:127.0.0.1:" + std::to_string(server_->port()) + "?transport=tcp" + creds("wrong"),
       "error: allocate: auth loop\n"},
      // The test CA is not among the pinned roots.
      {"--url turns:127.0.0.1:" + std::to_string(server_->tls_port()) + creds(), "error: write: "},
      {"--url turn:[::1 --user u --pass p", "error: not a TURN URL: turn:[::1\n"},
  };
  for (const auto& c : cases) {
    ProbeRun r = probe(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args;
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
  }
  // The password is missing, so the probe gives its usage exit code before it parses the URL.
  EXPECT_EQ(probe("--url turn:h --user u").exit_code, 2);
}

}  // namespace turn_probe_test
