// talvir-test-relay: the loopback test relay as a program of its own, for
// tests that drive the real window. Prints the relay's base URL on a line of
// its own and serves until standard input closes. The loopback call service
// answers on the same base URL. With --log it also prints, on standard error,
// one line per stored outbox post: recipient, length and first byte (the
// frame kind).
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tests/servers/call_service.h"
#include "tests/servers/relay.h"

int main(int argc, char** argv) {
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--log")) {
      log = true;
      continue;
    }
    std::fprintf(stderr, "usage: %s [--log]   (serves on 127.0.0.1 until standard input closes)\n", argv[0]);
    return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
  }
  talvir::tests::TestCallService calls;
  talvir::tests::TestRelay::Options options;
  calls.mount_on(options);
  talvir::tests::TestRelay relay(std::move(options));
  calls.attach(relay);
  static std::mutex log_mu;
  if (log)
    relay.on_outbox_post([](const std::string& recipient, const std::string& frame) {
      std::lock_guard<std::mutex> g(log_mu);
      std::fprintf(stderr, "outbox recipient=%s length=%zu first_byte=%d\n", recipient.c_str(), frame.size(),
                   frame.empty() ? -1 : static_cast<unsigned char>(frame[0]));
      std::fflush(stderr);
    });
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
