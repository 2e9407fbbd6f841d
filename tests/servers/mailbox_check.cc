/*
 * Rebuilds the bytes a mailbox proof or revocation should have signed and verifies the Ed25519
 * signature over them. The handle must first spell out the key, so a valid signature ties the
 * statement to that very mailbox.
 */
#include "tests/servers/mailbox_check.h"

#include <openssl/evp.h>

#include <string>

#include "base/hex.h"

namespace talvir::tests {
namespace {

bool ed25519_ok(const Bytes& key, const Bytes& message, const Bytes& signature) {
  if (key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

bool handle_names_key(const MailboxStatement& s) { return s.handle == "p_" + hex_encode(s.public_key); }

Bytes label(const char* text) {
  std::string l(text);
  Bytes out(l.begin(), l.end());
  out.push_back(0);
  return out;
}

}  // namespace

bool verify_mailbox_proof(const MailboxStatement& s) {
  if (!s.issued_at || !handle_names_key(s)) return false;
  Bytes m = label("TALVIR relay mailbox proof v1");
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(*s.issued_at >> (8 * i)));
  m.insert(m.end(), s.handle.begin(), s.handle.end());
  // 30 bytes of label with its NUL, 8 of stamp and 66 of handle make 104; the sum holds only for a
  // 32-byte key.
  return m.size() == 104 && ed25519_ok(s.public_key, m, s.signature);
}

bool verify_mailbox_revocation(const MailboxStatement& s) {
  if (!handle_names_key(s)) return false;
  Bytes m = label("TALVIR relay mailbox revoke v1");
  m.insert(m.end(), s.handle.begin(), s.handle.end());
  // The label is one byte longer and there is no stamp: 31 + 66 = 97.
  return m.size() == 97 && ed25519_ok(s.public_key, m, s.signature);
}

}  // namespace talvir::tests
