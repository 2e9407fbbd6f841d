// talvir-test-relay: the loopback test relay as a program of its own, for
// tests that drive the real window. Prints the relay's base URL on a line of
// its own and serves until standard input closes. The loopback call service
// answers on the same base URL.
#include <cstdio>
#include <cstring>

#include "tests/servers/call_service.h"
#include "tests/servers/relay.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s   (serves on 127.0.0.1 until standard input closes)\n", argv[0]);
    return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  talvir::tests::TestCallService calls;
  talvir::tests::TestRelay::Options options;
  calls.mount_on(options);
  talvir::tests::TestRelay relay(std::move(options));
  calls.attach(relay);
  if (!relay.start()) {
    std::fputs("talvir-test-relay: could not start the relay\n", stderr);
    return 1;
  }
  std::printf("%s\n", relay.base_url().c_str());
  std::fflush(stdout);
  talvir::tests::wait_until_stdin_closes();
  std::fprintf(stderr, "talvir-test-relay: %zu requests served\n", relay.total_requests());
  relay.stop();
  return 0;
}
