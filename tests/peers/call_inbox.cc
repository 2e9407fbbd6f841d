/*
 * Empties one mailbox through the relay: hand_call_items proves the mailbox and gets a token, then
 * hand_with fetches, hands on and acknowledges one item after another until the relay answers that
 * none is left.
 */
#include "tests/peers/call_inbox.h"

#include "core/bridge/call/service.h"
#include "core/bridge/inbox_step.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/net/relay_api.h"
#include "core/signalling/handlers.h"

namespace talvir::tests {
namespace {

std::optional<size_t> hand_with(core::TalvirBridge& b, const std::string& base, std::string_view token) {
  size_t calls = 0;
  for (;;) {
    core::net::InboxFetch f = core::net::fetch_inbox_now(base, token);
    if (f.kind == core::net::InboxFetchKind::Empty) return calls;
    if (f.kind != core::net::InboxFetchKind::Items) return std::nullopt;
    if (!f.body.empty() && f.body[0] == 12) {
      ++calls;
      auto step = core::receive_call_signal(b, f.body, core::state::InboxAck{});
      // A held signal returns before post_ack, so its item stays unacknowledged, and the count so
      // far is given up.
      if (std::holds_alternative<core::inbox_step::Hold>(step)) return std::nullopt;
    }
    if (core::net::post_ack(base, token, f.body, f.ack)) return std::nullopt;
  }
}

}  // namespace

std::optional<size_t> hand_call_items(core::TalvirBridge& b, const GroupId& group) {
  auto base = b.net_auth.relay_base_url();
  auto proof = core::prove_contour_mailbox(b, group);
  if (!base || !proof) return std::nullopt;
  auto token = b.net_auth.mailbox_token(*base, proof);
  if (!token.ok()) return std::nullopt;
  auto handed = hand_with(b, *base, token.value());
  // Wiped only after the drain, since hand_with reads the token through a view of this string.
  wipe_string(token.value());
  return handed;
}

}  // namespace talvir::tests
