#pragma once
// The one error type of the group layer (ratchet tree, TreeKEM, key
// packages, Welcome, group state): a stable code and a detail text.
#include <cstdint>
#include <string>

#include "base/result.h"
#include "mls/protocol/cipher_suite.h"
#include "mls/protocol/codec.h"
#include "mls/protocol/framing/message_protection.h"

namespace talvir::mls::protocol {

enum class GroupErrc : uint8_t {
  kCodec,              // a structure did not decode or encode
  kCrypto,             // a primitive failed
  kStorage,            // the caller's storage failed
  kUnsupported,        // well-formed, but outside what this layer does (PSKs, ReInit, ...)
  kInvalidTree,        // a ratchet tree that fails validation
  kInvalidLeaf,        // a leaf node that fails validation
  kInvalidKeyPackage,  // a key package that fails validation
  kInvalidWelcome,     // a Welcome that cannot be opened or does not verify
  kWrongGroup,         // a message or Welcome of another group
  kWrongEpoch,         // a message of an epoch this member is not in
  kStaleEpoch,         // a message of an epoch no longer kept
  kUnknownSender,      // the sender is not a member
  kSignature,          // a signature does not verify
  kInvalidProposal,    // a proposal this group cannot apply
  kInvalidCommit,      // a commit that fails validation
  kConfirmationTag,    // the confirmation tag does not verify
  kDecrypt,            // a message does not decrypt
  kNoPendingCommit,    // apply without a pending commit
  kInvalidState,       // a stored state that does not decode or does not fit
};

struct GroupError {
  GroupErrc code = GroupErrc::kInvalidState;
  std::string detail;
  int io_errno = 0;  // kStorage: the system's error under it, when there was one
  std::string message() const;
  bool operator==(const GroupError&) const = default;
};

template <class T>
using GroupResult = Result<T, GroupError>;

inline Err<GroupError> group_err(GroupErrc code, std::string detail = {}) {
  return err(GroupError{code, std::move(detail)});
}

GroupError to_group_error(const CodecError& e);
GroupError to_group_error(const MlsCryptoError& e);
GroupError to_group_error(const ProtectionError& e);

// Runs a Result-returning expression of another layer and converts its error.
#define TALVIR_GTRY(var, expr)                                                                                     \
  auto var##_gresult_ = (expr);                                                                                    \
  if (!var##_gresult_.ok()) return ::talvir::err(::talvir::mls::protocol::to_group_error(var##_gresult_.error())); \
  auto var = std::move(var##_gresult_).value()

#define TALVIR_GTRY_VOID(expr)                                                                                       \
  do {                                                                                                               \
    auto talvir_gtry_r_ = (expr);                                                                                    \
    if (!talvir_gtry_r_.ok()) return ::talvir::err(::talvir::mls::protocol::to_group_error(talvir_gtry_r_.error())); \
  } while (0)

}  // namespace talvir::mls::protocol
