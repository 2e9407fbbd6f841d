// talvir-update-feed DIR: a TLS update feed on 127.0.0.1 for trying
// talvir-updater by hand and for the window tests. Writes the feed's CA to
// DIR/ca.pem, prints the base URL, and serves until standard input closes.
//
//   /feed/linux/x86_64/deb.json   release 1.3.0 with a linux-x86_64-deb entry
//
// Standard input takes one command a line, each answered with one line:
//   serve TARGET FILE [TYPE]   TARGET ("path" or "path?query") answers with
//                              the bytes of FILE as TYPE (default
//                              application/octet-stream): "ok" or "error ..."
//   requests                   every request so far, "path[?query]" a line,
//                              then "end"
//
// talvir-update-feed --stubs DIR writes the installer's program stand-ins
// (pkexec, zenity, kdialog, sudo, apt-get, rpm) into DIR and ends.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/servers/test_pki.h"
#include "tests/servers/update_feed.h"
#include "updater/test_programs.h"

namespace {

using talvir::tests::FeedReply;

int write_stubs(const std::string& dir) {
  for (std::string_view name : talvir::updater::testing::ProgramStubs::kAll) {
    std::string path = dir + "/" + std::string(name);
    std::ofstream out(path);
    out << talvir::updater::testing::kProgramStub;
    out.close();
    if (!out || ::chmod(path.c_str(), 0755) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

std::string serve_command(talvir::tests::TestUpdateFeed& feed, std::istringstream& words) {
  std::string target, file, type = "application/octet-stream";
  words >> target >> file;
  if (target.empty() || file.empty()) return "error usage: serve TARGET FILE [TYPE]";
  words >> type;
  std::ifstream in(file, std::ios::binary);
  if (!in) return "error cannot read " + file;
  std::stringstream body;
  body << in.rdbuf();
  feed.serve(target, FeedReply::make(200, type, body.str()));
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--stubs") return write_stubs(argv[2]);
  if (argc != 2) {
    std::fputs("usage: talvir-update-feed DIR | talvir-update-feed --stubs DIR\n", stderr);
    return 2;
  }
  auto ca = talvir::tests::TestCa::create("talvir-update-feed CA");
  auto id = ca ? ca->issue({"localhost"}, {"127.0.0.1"}) : std::nullopt;
  if (!id) return 1;
  std::ofstream(std::string(argv[1]) + "/ca.pem") << ca->cert_pem();
  talvir::tests::TestUpdateFeed feed(talvir::tests::TlsIdentity{id->cert_pem, id->key_pem});
  if (!feed.start()) return 1;
  feed.serve(
      "/feed/linux/x86_64/deb.json",
      FeedReply::json(R"({"version":"1.3.0","notes":"Fixes","pub_date":"2024-05-01T10:00:00Z",)"
                      R"("platforms":{"linux-x86_64-deb":{"url":"https://dl.example/t.deb","signature":"c2ln"}}})"));
  std::printf("%s\n", feed.base_url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "serve") {
      std::printf("%s\n", serve_command(feed, words).c_str());
    } else if (command == "requests") {
      for (const auto& r : feed.requests())
        std::printf("%s%s%s\n", r.path.c_str(), r.query.empty() ? "" : "?", r.query.c_str());
      std::printf("end\n");
    } else if (!command.empty()) {
      std::printf("error unknown command %s\n", command.c_str());
    }
    std::fflush(stdout);
  }
  feed.stop();
  return 0;
}
