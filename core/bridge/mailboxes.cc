/*
 * Turns engine answers into the values that relay requests carry: a member's mailbox name, an
 * ownership proof, a join mailbox's revocation and the id of a new parcel. The first three make
 * one engine call through the handle and pass an empty answer on as nullopt. Only the name is
 * checked for form here; proofs and revocations are moved across field by field.
 */
#include "core/bridge/mailboxes.h"

#include <cstdio>

#include "core/bridge/bridge.h"

namespace talvir::core {

std::optional<std::string> lookup_member_mailbox(TalvirBridge& b, const GroupId& group, const ParticipantId& member) {
  auto name = b.mls->with([&](mls::MlsEngine& e) { return e.member_mailbox(group, member); });
  // The name becomes a request header: nothing but the relay's own form passes.
  if (!name || !is_mailbox_name(*name)) return std::nullopt;
  return name;
}

bool is_mailbox_name(std::string_view name) {
  // The size test comes first: 2 + 64 = 66, so substr(2) below is in range and the loop sees
  // exactly 64 characters.
  if (name.size() != 66 || !name.starts_with("p_")) return false;
  for (char c : name.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<net::MailboxProof> prove_contour_mailbox(TalvirBridge& b, const GroupId& group) {
  // The relay judges the stamp by its own clock, so the proof follows it.
  const uint64_t stamp = b.net_auth.server_now_unix();
  auto p = b.mls->with([&](mls::MlsEngine& e) { return e.contour_mailbox_proof(group, stamp); });
  if (!p) return std::nullopt;
  return net::MailboxProof{std::move(p->mailbox), std::move(p->public_key), std::move(p->signature), p->stamp};
}

std::optional<net::MailboxRevocation> build_join_mailbox_revocation(mls::MlsHandle& engine, const mls::JoinId& join) {
  auto r = engine.with([&](mls::MlsEngine& e) { return e.join_mailbox_revocation(join); });
  if (!r) return std::nullopt;
  return net::MailboxRevocation{std::move(r->mailbox), std::move(r->public_key), std::move(r->signature)};
}

std::string parcel_creation_id(const AttachmentId& attachment, uint64_t generation) {
  // Room for 16 digits and the closing NUL; zero padding keeps the length fixed, so generation 0
  // gives sixteen zeros.
  char gen[17];
  std::snprintf(gen, sizeof gen, "%016llx", static_cast<unsigned long long>(generation));
  return attachment.to_hex() + "-" + gen;
}

}  // namespace talvir::core
