// Whole replies of the wake service and of an inbox read, as the relay can
// make them: a status, headers and a body. The input is two bytes of status
// (big-endian), a byte whose low two bits say how the body came (whole, too
// large, broken), header lines
// ("name: value") up to an empty line, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/bridge/net/relay_api.h"
#include "core/bridge/net/wake_client.h"
#include "core/bridge/net/wake_http.h"

namespace {

using talvir::http::BodyState;
using talvir::http::HttpReply;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

HttpReply reply_of(std::string_view in) {
  HttpReply r;
  r.status = static_cast<uint16_t>((static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]));
  const BodyState states[] = {BodyState::Complete, BodyState::TooLarge, BodyState::Broken, BodyState::Complete};
  r.body_state = states[static_cast<uint8_t>(in[2]) & 3];
  in.remove_prefix(3);
  for (;;) {
    const size_t end = in.find('\n');
    const std::string_view line = in.substr(0, end);
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
    if (trimmed(line).empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trimmed(line.substr(0, colon)));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    r.headers.push_back({std::move(name), std::string(trimmed(line.substr(colon + 1)))});
    if (end == std::string_view::npos) break;
  }
  r.body.assign(in.begin(), in.end());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvir::core::net;
  if (size < 3) return 0;
  const HttpReply reply = reply_of(std::string_view(reinterpret_cast<const char*>(data), size));

  (void)wake_retry_after(reply.header("retry-after"));
  if (auto judged = judge_wake_reply(reply); judged.ok()) {
    // A token goes into a header: no control character is kept.
    if (auto t = read_wake_token_reply(*judged); t.ok()) check(talvir::http::header_value_ok(t->token));
    if (auto p = read_wake_poll_reply(*judged); p.ok())
      for (uint32_t c : p->cells) check(c >= 1 && c <= kMaxWakeCell);
  }

  HttpReply inbox = reply;
  const InboxFetch f = read_inbox_reply(inbox);
  if (f.kind == InboxFetchKind::Items) {
    check(reply.status == 200 && reply.body_state == BodyState::Complete && f.body == reply.body);
    if (f.ack) check(talvir::http::header_value_ok(*f.ack));
  }
  return 0;
}
