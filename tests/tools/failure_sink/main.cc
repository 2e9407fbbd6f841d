// talvir-failure-sink: the loopback failure report endpoint as a program of
// its own, for checking the client's uploads by hand. Prints its URL on a
// line of its own, then every line of every upload it gets, until standard
// input closes.
//
//   talvir-failure-sink [--reply STATUS[:RETRY_AFTER]]...
//
// Each --reply answers one upload, in order (for example "--reply 503:1");
// the uploads after them are answered 200.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tests/servers/failure_sink.h"

namespace {
constexpr const char* kUsage =
    "usage: talvir-failure-sink [--reply STATUS[:RETRY_AFTER]]...\n"
    "  serves on 127.0.0.1 until standard input closes\n";
}

int main(int argc, char** argv) {
  talvir::tests::FailureSink sink;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--reply") != 0 || i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    std::string spec = argv[++i];
    std::optional<std::string> retry_after;
    if (auto colon = spec.find(':'); colon != std::string::npos) {
      retry_after = spec.substr(colon + 1);
      spec.resize(colon);
    }
    char* end = nullptr;
    long status = std::strtol(spec.c_str(), &end, 10);
    if (!end || *end || status < 100 || status > 599) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    sink.script(talvir::tests::RelayFault::with_status(static_cast<uint16_t>(status), retry_after));
  }
  std::mutex out;
  size_t uploads = 0;
  sink.on_post([&](const talvir::tests::SinkPost& p) {
    std::lock_guard<std::mutex> g(out);
    ++uploads;
    for (const auto& line : p.lines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  if (!sink.start()) {
    std::fputs("talvir-failure-sink: could not start the sink\n", stderr);
    return 1;
  }
  std::printf("%s\n", sink.url().c_str());
  std::fflush(stdout);
  talvir::tests::wait_until_stdin_closes();
  sink.stop();
  std::fprintf(stderr, "talvir-failure-sink: %zu uploads received\n", uploads);
  return 0;
}
