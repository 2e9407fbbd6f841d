// talvir-update-feed DIR: serves a sample release description over TLS on
// 127.0.0.1 for trying talvir-updater by hand. Writes the feed's CA to
// DIR/ca.pem, prints the base URL, and serves until standard input closes.
//
//   /feed/linux/x86_64/deb.json   release 1.3.0 with a linux-x86_64-deb entry
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/servers/test_pki.h"
#include "tests/servers/update_feed.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: talvir-update-feed DIR\n", stderr);
    return 2;
  }
  auto ca = talvir::tests::TestCa::create("talvir-update-feed CA");
  auto id = ca ? ca->issue({"localhost"}, {"127.0.0.1"}) : std::nullopt;
  if (!id) return 1;
  std::ofstream(std::string(argv[1]) + "/ca.pem") << ca->cert_pem();
  talvir::tests::TestUpdateFeed feed(talvir::tests::TlsIdentity{id->cert_pem, id->key_pem});
  if (!feed.start()) return 1;
  feed.serve("/feed/linux/x86_64/deb.json",
             talvir::tests::FeedReply::json(
                 R"({"version":"1.3.0","notes":"Fixes","pub_date":"2024-05-01T10:00:00Z",)"
                 R"("platforms":{"linux-x86_64-deb":{"url":"https://dl.example/t.deb","signature":"c2ln"}}})"));
  std::printf("%s\n", feed.base_url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
