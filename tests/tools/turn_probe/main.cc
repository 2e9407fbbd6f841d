// talvir-turn-probe: allocates a relayed address on a TURN server with the
// desktop's TURN client, optionally bounces one datagram off a peer through
// it, and releases the allocation.
//
//   talvir-turn-probe --url URL --user U --pass P [--ca FILE] [--peer IP:PORT --send TEXT]
//
// Prints "relayed IP:PORT local IP:PORT lifetime S", then with --peer one
// "data IP:PORT TEXT" line per Data indication received within 2 s. A
// failure prints "error: TEXT" and exits 1. --ca adds a trust anchor for
// this run (test servers only; the desktop program has no such option).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "call/turn/client.h"
#include "call/turn/testing/trust.h"

namespace {

using namespace talvir;
using namespace talvir::turn;
using namespace std::chrono_literals;

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s --url URL --user U --pass P [--ca FILE] [--peer IP:PORT --send TEXT]\n", self);
  return 2;
}

int fail(const std::string& text) {
  std::printf("error: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> url_text, user, pass, ca, peer_text, send_text;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::optional<std::string>* slot = a == "--url"    ? &url_text
                                       : a == "--user" ? &user
                                       : a == "--pass" ? &pass
                                       : a == "--ca"   ? &ca
                                       : a == "--peer" ? &peer_text
                                       : a == "--send" ? &send_text
                                                       : nullptr;
    if (!slot || i + 1 >= argc) return usage(argv[0]);
    *slot = argv[++i];
  }
  if (!url_text || !user || !pass || peer_text.has_value() != send_text.has_value()) return usage(argv[0]);

  auto url = parse_turn_url(*url_text);
  if (!url) return fail("not a TURN URL: " + *url_text);
  std::optional<SocketAddress> peer;
  if (peer_text) {
    peer = SocketAddress::parse(*peer_text);
    if (!peer) return fail("not an IP:PORT: " + *peer_text);
  }
  if (ca) {
    std::ifstream in(*ca);
    std::stringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty()) return fail("cannot read " + *ca);
    testing::set_trust_anchors(pem.str());
  }

  // The media session's allocation timeout.
  auto client = turn_allocate(*url, *user, *pass, 10s);
  if (!client) return fail(client.error());
  TurnClient& c = **client;
  std::printf("relayed %s local %s lifetime %lld\n", c.relayed_addr.to_string().c_str(),
              c.local_addr.to_string().c_str(), static_cast<long long>(c.lifetime.count()));
  std::fflush(stdout);

  if (peer) {
    auto sent = turn_send(c, *peer, as_bytes(*send_text));
    if (!sent) return fail(sent.error());
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto got = turn_poll(c, left);
      if (!got) return fail(got.error());
      for (const auto& p : *got) std::printf("data %s %s\n", p.peer.to_string().c_str(), to_string(p.data).c_str());
      std::fflush(stdout);
    }
  }
  turn_close(c);
  return 0;
}
