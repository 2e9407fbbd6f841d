// talvir-test-group [--notes] DIR N: makes DIR/1 ... DIR/N, N persistent
// clients in one group (member 1 owns it), and prints one JSON line per member
// with what opens it (talvir-core-harness --data-dir DIR/i --key-hex KEY).
// --notes: member 1 then sends each line of standard input as a note to
// itself, through the dispatch the page's send goes through, so that a long
// chat is stored as the program stores it without a relay or a window.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/peers/peers.h"

namespace {

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--notes] DIR N   (N members of one group in DIR/1 ... DIR/N;\n"
               "       --notes: member 1 sends each line of standard input as a note to itself)\n",
               argv0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && !std::strcmp(argv[1], "--help")) {
    usage(argv[0]);
    return 0;
  }
  int arg = 1;
  const bool notes = argc > 1 && !std::strcmp(argv[1], "--notes");
  if (notes) ++arg;
  if (argc - arg != 2) {
    usage(argv[0]);
    return 2;
  }
  char* end = nullptr;
  unsigned long n = std::strtoul(argv[arg + 1], &end, 10);
  if (!end || *end || n < 1 || n > 255) {
    std::fprintf(stderr, "N: 1..255\n");
    return 2;
  }
  talvir::tests::PeerBench::Options o;
  o.members = n;
  o.root = argv[arg];
  o.relay = false;
  o.fake_clock = false;
  auto made = talvir::tests::PeerBench::create(o);
  if (!made.ok()) {
    std::fprintf(stderr, "talvir-test-group: %s\n", made.error().c_str());
    return 1;
  }
  auto& bench = **made;
  if (notes) {
    const auto t0 = std::chrono::steady_clock::now();
    size_t sent = 0;
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      bench.send_text(1, 1, std::move(line));
      ++sent;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "talvir-test-group: %zu notes in %lld ms\n", sent, static_cast<long long>(ms));
  }
  for (size_t i = 1; i <= bench.size(); ++i) {
    const auto& m = bench.member(i);
    nlohmann::ordered_json j;
    j["member"] = i;
    j["data_dir"] = m.data_dir.string();
    j["key_hex"] = m.key_hex;
    j["group_id"] = bench.group().to_uuid_text();
    j["pid"] = m.pid.to_uuid_text();
    j["slot"] = i;
    j["mailbox"] = m.mailbox;
    std::printf("%s\n", j.dump().c_str());
  }
  bench.release();
  return 0;
}
