#pragma once
// A minisign signature verifier (Ed25519 keys; "Ed" signatures over the data,
// "ED" over its BLAKE2b-512 hash) and the strict base64 the updater reads its
// key and signature texts with.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace talvir::updater {

inline constexpr std::string_view kMinisignBadEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kMinisignVerifyFailed = "The signature verification failed";
inline constexpr std::string_view kMinisignOtherKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kMinisignUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kMinisignUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The .pub file's text (its comment line optional) or the bare key line.
Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// The .minisig file's text: comment, signature, trusted comment, global signature.
Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);
// Key id, then the data (or its hash), then the trusted comment.
Result<void, std::string> minisign_verify(const MinisignPublicKey& key, ByteView data, const MinisignSignature& sig,
                                          bool allow_legacy);

// Standard alphabet, "=" padding required and canonical, no stray trailing
// bits; the refusal names the offending byte and offset.
Result<Bytes, std::string> decode_base64_strict(std::string_view text);

}  // namespace talvir::updater
