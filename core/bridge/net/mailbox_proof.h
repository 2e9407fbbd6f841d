#pragma once
// A signing identity's proof of its relay mailbox, and the statement that
// revokes the mailbox. The MLS engine makes them; the relay client carries
// them.
#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace talvir::core::net {

struct MailboxProof {
  std::string mailbox;  // "p_" and 64 lower-case hex digits of the public key
  Bytes public_key;     // 32 bytes
  Bytes signature;      // 64 bytes
  uint64_t stamp = 0;   // Unix seconds
  bool operator==(const MailboxProof&) const = default;
};

struct MailboxRevocation {
  std::string mailbox;
  Bytes public_key;
  Bytes signature;
  bool operator==(const MailboxRevocation&) const = default;
};

}  // namespace talvir::core::net
