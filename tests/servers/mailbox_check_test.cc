/*
 * Has a protocol engine sign one proof and one revocation, posts them and altered copies to a
 * running test relay over HTTP, and compares the status codes. The altered copies change the
 * stamp, the key, the handle or the kind of statement, one case at a time, and the table's text
 * names the case that failed.
 */
#include "tests/servers/mailbox_check.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/test_ids.h"
#include "mls/protocol_engine.h"

namespace talvir::tests {
namespace mailbox_check_test {

std::string proof_body(const mls::MailboxProof& p) {
  return nlohmann::json{{"handle", p.mailbox},
                        {"issued_at", p.stamp},
                        {"public_key", base64_encode(p.public_key)},
                        {"signature", base64_encode(p.signature)}}
      .dump();
}
std::string revocation_body(const mls::MailboxRevocation& r) {
  return nlohmann::json{
      {"handle", r.mailbox}, {"public_key", base64_encode(r.public_key)}, {"signature", base64_encode(r.signature)}}
      .dump();
}

// The relay checks the engine's statements on its own: signed proofs and
// revocations pass, anything changed is refused.
TEST(MailboxCheck, RelayVerifiesTheEnginesStatements) {
  auto engine = mls::ProtocolEngine::open_ephemeral();
  const GroupId g = test_ids::gid(1);
  ASSERT_TRUE(engine->create_group(g, test_ids::pid(1)).ok());
  const auto proof = engine->mailbox_proof(g, 1'700'000'000).value();
  const auto revocation = engine->mailbox_revocation(g).value();

  TestRelay relay;
  ASSERT_TRUE(relay.start());
  httplib::Client http(relay.base_url());
  auto post = [&](const char* path, const std::string& body) {
    auto r = http.Post(path, body, "application/json");
    // -1 stands for no reply at all, so a transport failure cannot pass for an expected status.
    return r ? r->status : -1;
  };
  auto stamped_later = proof;
  // The stamp is part of the signed bytes, so adding 1 is enough to spoil the signature.
  stamped_later.stamp += 1;
  auto other_key = proof;
  other_key.public_key[0] ^= 1;
  // The handle is made to fit the changed key; otherwise the handle test would refuse it and the
  // signature would not be tried.
  other_key.mailbox = "p_" + hex_encode(other_key.public_key);
  auto other_handle = proof;
  other_handle.mailbox = "p_" + std::string(64, '0');
  // Key and handle still agree here; the label at the front of the signed bytes and the stamp are
  // what tell the two kinds apart.
  mls::MailboxProof revocation_as_proof{revocation.public_key, revocation.signature, revocation.mailbox, 0};

  struct Case {
    const char* what;
    const char* path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"a proof", "/auth/token", proof_body(proof), 200},
      {"a proof with another stamp", "/auth/token", proof_body(stamped_later), 401},
      {"a proof under another key", "/auth/token", proof_body(other_key), 401},
      {"a handle of another key", "/auth/token", proof_body(other_handle), 401},
      {"a revocation's signature as a proof", "/auth/token", proof_body(revocation_as_proof), 401},
      {"a proof's signature as a revocation", "/mailbox/revoke",
       revocation_body({proof.mailbox, proof.public_key, proof.signature}), 403},
      {"a revocation", "/mailbox/revoke", revocation_body(revocation), 204},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body), c.status) << c.what;

  relay.set_mailbox_check(nullptr);
  // This same body was answered with 401 in the table above.
  EXPECT_EQ(post("/auth/token", proof_body(other_key)), 200) << "switched off, every statement passes";
}

}  // namespace mailbox_check_test
}  // namespace talvir::tests
