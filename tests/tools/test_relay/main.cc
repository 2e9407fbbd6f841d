// talvir-test-relay: the loopback test relay, with its wake and call
// services, as a program of its own, for tests that drive the real window.
// Prints the relay's base URL on a line of its own and serves until standard
// input closes. --log prints one line per request on standard error; an
// outbox post's line names its recipient, length and first byte (the frame
// kind); a parcel request's names its sizes, part length or range, never a
// capability; a call service request's names the generation stated, the
// caller's mailbox and a check's mailboxes and answer. --hold SECONDS holds
// an inbox read without "wait" until an item arrives or the seconds pass (30
// unless given, as the real relay does; 0 answers an empty read at once).
// --no-wake serves no wake service: its requests are answered 404. --turn URL (once per
// URL) with --turn-user and --turn-pass is the call service's TURN answer,
// e.g. a coturn the test runs; without them it has none.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/servers/call_service.h"
#include "tests/servers/wake.h"
#include "tests/tools/test_relay/options.h"

namespace {

std::mutex g_log_mu;
// Set once the relay is made, before it serves.
const talvir::tests::TestRelay* g_relay = nullptr;

void log_line(const std::string& line) {
  std::lock_guard<std::mutex> g(g_log_mu);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// One line per reply: method, target and status, and what the wake service
// was asked or answered.
std::string request_line(const httplib::Request& req, const httplib::Response& res) {
  std::string line = req.method + " " + req.target + " " + std::to_string(res.status);
  if (req.path == "/wake/token") {
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_object() && j.contains("proofs") && j["proofs"].is_array()) {
      line += " proofs=" + std::to_string(j["proofs"].size());
      // The mailboxes, so that a post by hand can reach one.
      for (const auto& p : j["proofs"])
        if (p.is_object() && p.contains("handle") && p["handle"].is_string())
          line += " " + p["handle"].get<std::string>();
    }
  } else if (req.path == "/outbox") {
    line += " recipient=" + req.get_header_value("X-TALVIR-Recipient") + " length=" + std::to_string(req.body.size()) +
            " first_byte=" +
            (req.body.empty() ? std::string("-1") : std::to_string(static_cast<unsigned char>(req.body[0])));
  } else if (req.path == "/mailbox/revoke") {
    // The mailbox revoked, to compare with the one a code names.
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_object() && j.contains("handle") && j["handle"].is_string())
      line += " handle=" + j["handle"].get<std::string>();
  } else if (req.path == "/parcel" && req.method == "POST") {
    line += " sizes=" + req.body;
    // The handle only: the rest of the reply is capabilities.
    if (res.status == 201) line += " handle=" + res.body.substr(0, res.body.find(','));
  } else if (req.path.rfind("/parcel/", 0) == 0) {
    if (req.method == "PUT") line += " length=" + std::to_string(req.body.size());
    if (req.has_header("Range")) line += " range=" + req.get_header_value("Range");
    if (req.method == "GET") line += " length=" + std::to_string(res.body.size());
  } else if (req.path.rfind("/realtime/v1/", 0) == 0) {
    // What decides compatibility: the generation each side states.
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_object() && j.contains("membership_generation") && j["membership_generation"].is_string())
      line += " generation=" + j["membership_generation"].get<std::string>();
    const std::string auth = req.get_header_value("Authorization");
    if (g_relay && auth.rfind("Bearer ", 0) == 0)
      line += " caller=" + g_relay->mailbox_of_token(auth.substr(7)).value_or("-");
    if (req.path == "/realtime/v1/capabilities/check") {
      if (j.is_object() && j.contains("mailboxes")) line += " mailboxes=" + j["mailboxes"].dump();
      line += " reply=" + res.body.substr(0, res.body.find(','));
    }
  } else if (req.path == "/wake") {
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    if (j.is_object() && j.contains("cells")) line += " cells=" + j["cells"].dump();
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = talvir::tests::parse_test_relay_args(argc, argv);
  if (!args.ok() || args.value().help) {
    if (!args.ok()) std::fprintf(stderr, "%s: %s\n", argv[0], args.error().c_str());
    std::fprintf(stderr, "usage: %s %s\n", argv[0], talvir::tests::kTestRelayUsage);
    return args.ok() ? 0 : 2;
  }
  const bool log = args.value().log;
  talvir::tests::TestRelay::Options relay_options;
  relay_options.hold = args.value().hold;
  talvir::tests::WakeService::Options wake_options;
  if (log) {
    relay_options.on_reply = [](const httplib::Request& q, const httplib::Response& r) {
      log_line(request_line(q, r));
    };
    wake_options.on_hold = [](const httplib::Request& q) { log_line(q.method + " " + q.target + " held"); };
  }
  talvir::tests::TestCallService calls;
  calls.mount_on(relay_options);
  calls.set_turn(args.value().turn);
  // Without the wake service its paths are routes no one serves: 404.
  std::unique_ptr<talvir::tests::RelayWithWake> with_wake;
  std::unique_ptr<talvir::tests::TestRelay> alone;
  if (args.value().no_wake)
    alone = std::make_unique<talvir::tests::TestRelay>(std::move(relay_options));
  else
    with_wake = std::make_unique<talvir::tests::RelayWithWake>(std::move(relay_options), std::move(wake_options));
  talvir::tests::TestRelay& relay = alone ? *alone : with_wake->relay;
  calls.attach(relay);
  g_relay = &relay;
  if (!relay.start()) {
    std::fputs("talvir-test-relay: could not start the relay\n", stderr);
    return 1;
  }
  std::printf("%s\n", relay.base_url().c_str());
  std::fflush(stdout);
  talvir::tests::wait_until_stdin_closes();
  std::fprintf(stderr, "talvir-test-relay: %zu requests served\n", relay.total_requests());
  return 0;
}
