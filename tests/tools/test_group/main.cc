// talvir-test-group DIR N: makes DIR/1 ... DIR/N, N persistent clients in one
// group (member 1 owns it), and prints one JSON line per member with what
// opens it (talvir-core-harness --data-dir DIR/i --key-hex KEY).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/peers/peers.h"

int main(int argc, char** argv) {
  if (argc != 3 || !std::strcmp(argv[1], "--help")) {
    std::fprintf(stderr, "usage: %s DIR N   (N members of one group in DIR/1 ... DIR/N)\n", argv[0]);
    return argc == 2 && !std::strcmp(argv[1], "--help") ? 0 : 2;
  }
  char* end = nullptr;
  unsigned long n = std::strtoul(argv[2], &end, 10);
  if (!end || *end || n < 1 || n > 255) {
    std::fprintf(stderr, "N: 1..255\n");
    return 2;
  }
  talvir::tests::PeerBench::Options o;
  o.members = n;
  o.root = argv[1];
  o.relay = false;
  o.fake_clock = false;
  auto made = talvir::tests::PeerBench::create(o);
  if (!made.ok()) {
    std::fprintf(stderr, "talvir-test-group: %s\n", made.error().c_str());
    return 1;
  }
  auto& bench = **made;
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
