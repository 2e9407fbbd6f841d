/*
 * Chains each commit into a running SHA-256 transcript. The confirmed hash covers the previous
 * interim hash and the commit, the confirmation tag is a MAC over that hash, and the interim hash
 * then absorbs the tag and becomes the input for the next commit.
 */
#include "mls/protocol/transcript.h"

#include "crypto/hash.h"

namespace talvir::mls::protocol {

CodecResult<Bytes> confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& commit) {
  if (commit.content.content_type() != ContentType::kCommit) {
    return codec_err(CodecErrc::kInvalidValue, "transcript content_type");
  }
  Writer w;
  w.raw(interim_before);
  w.u16(static_cast<uint16_t>(commit.wire_format));
  commit.content.encode(w);
  // The confirmation tag is left out because it is itself computed from this hash;
  // interim_transcript_hash adds it.
  w.opaque(commit.auth.signature);
  TALVIR_TRY(input, std::move(w).finish());
  auto digest = crypto::sha256(input);
  return Bytes(digest.begin(), digest.end());
}

CodecResult<Bytes> interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  TALVIR_TRY(input, std::move(w).finish());
  auto digest = crypto::sha256(input);
  return Bytes(digest.begin(), digest.end());
}

Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  auto mac = crypto::hmac_sha256(confirmation_key, confirmed_transcript_hash);
  return Bytes(mac.begin(), mac.end());
}

bool verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash, ByteView tag) {
  auto mac = crypto::hmac_sha256(confirmation_key, confirmed_transcript_hash);
  return crypto::constant_time_equal(mac, tag);
}

}  // namespace talvir::mls::protocol
