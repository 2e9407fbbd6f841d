// talvir-invite-tool: what both sides of an invitation, and the relay,
// compute from a code, through the functions the client calls.
//   talvir-invite-tool labels
//   talvir-invite-tool derive CODE [PARTICIPANT_HEX...]
//   talvir-invite-tool proof CODE ISSUED_AT
//   talvir-invite-tool revocation CODE
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/labels.h"
#include "base/text.h"
#include "core/bridge/net/relay_api.h"
#include "core/lifecycle/rendezvous.h"
#include "qr/invite_code.h"

using namespace talvir;
namespace lc = talvir::core::lifecycle;

namespace {

// Returns 2, the same status as refuse(), and writes only to stderr, so stdout carries nothing but
// results.
int usage() {
  std::fprintf(stderr,
               "usage: talvir-invite-tool labels\n"
               "       talvir-invite-tool derive CODE [PARTICIPANT_HEX...]\n"
               "       talvir-invite-tool proof CODE ISSUED_AT\n"
               "       talvir-invite-tool revocation CODE\n");
  return 2;
}

int refuse(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return 2;
}

// The relay contexts end in the NUL that the signed messages carry after them.
std::string without_nul(std::string_view label) {
  // At most one trailing NUL is dropped; a label without one comes back unchanged.
  if (!label.empty() && label.back() == '\0') label.remove_suffix(1);
  return std::string(label);
}

void print(const nlohmann::ordered_json& j) {
  // Indent -1 keeps the object on one line, and the replace handler substitutes U+FFFD for invalid
  // UTF-8, where the default handler would throw.
  std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

int labels_command() {
  nlohmann::ordered_json j;
  j["rendezvous_key"] = std::string(labels::kRendezvousKeyLabel);
  j["mailbox_proof"] = without_nul(labels::kMailboxProofLabel);
  j["mailbox_revocation"] = without_nul(labels::kMailboxRevokeLabel);
  j["membership_hint"] = std::string(labels::kMembershipHintLabel);
  j["join_participant"] = std::string(labels::kJoinParticipantLabel);
  print(j);
  return 0;
}

// argc and argv cover only the participant ids after CODE. Nothing is printed until every id has
// passed, so one bad id leaves stdout empty.
int derive_command(const std::string& code, int argc, char** argv) {
  // Made an array explicitly so that no ids prints as [], where a default-constructed value would
  // print null.
  nlohmann::ordered_json hints = nlohmann::ordered_json::array();
  for (int i = 0; i < argc; ++i) {
    auto bytes = hex_decode(argv[i]);
    // An id is exactly 16 bytes, 32 hex digits; this check also keeps the copy below inside the
    // array.
    if (!bytes || bytes->size() != 16) return refuse("invalid participant id");
    std::array<uint8_t, 16> id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    auto hint = lc::invite_membership_hint(code, ParticipantId(id));
    hints.push_back(hex_encode(ByteView(hint.data(), hint.size())));
  }
  Bytes pub = lc::rendezvous_public_key(code);
  auto join = lc::join_participant_digest(code);
  nlohmann::ordered_json j;
  j["code"] = code;
  // The mailbox name is computed from the public key, not from the code directly.
  j["mailbox"] = lc::rendezvous_mailbox_name(pub);
  j["public_key"] = hex_encode(pub);
  // Only the first 16 bytes of the digest form the join id.
  j["join_id"] = hex_encode(ByteView(join.data(), 16));
  j["hints"] = std::move(hints);
  print(j);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  if (cmd == "labels") return argc == 2 ? labels_command() : usage();
  // An unknown command gets the usage text before its code is looked at.
  if (argc < 3 || (cmd != "derive" && cmd != "proof" && cmd != "revocation")) return usage();
  auto code = qr::validate_invite_code(argv[2]);
  if (!code) return refuse("invalid invitation code");
  // With "derive CODE A B" argc is 5, so two ids are passed, starting at argv[3].
  if (cmd == "derive") return derive_command(*code, argc - 3, argv + 3);
  if (cmd == "proof") {
    if (argc != 4) return usage();
    auto issued_at = parse_decimal_u64(argv[3]);
    if (!issued_at) return refuse("invalid issued_at");
    std::printf("%s\n", core::net::token_request_body(lc::sign_rendezvous_mailbox_proof(*code, *issued_at)).c_str());
    return 0;
  }
  // Only revocation gets this far, and it takes nothing after the code.
  if (argc != 3) return usage();
  std::printf("%s\n", core::net::revocation_body(lc::build_mailbox_revocation(*code)).c_str());
  return 0;
}
