#pragma once
// Confirmed and interim transcript hashes, and the confirmation tag that
// binds a commit to the epoch it creates (cipher suite 1: SHA-256, HMAC).
#include "base/bytes.h"
#include "mls/protocol/codec.h"
#include "mls/protocol/messages.h"

namespace talvir::mls::protocol {

// Hash(interim_before || ConfirmedTranscriptHashInput) over the commit's
// wire format, content and signature. Non-commit content is refused.
CodecResult<Bytes> confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& commit);
// Hash(confirmed || InterimTranscriptHashInput{confirmation_tag}).
CodecResult<Bytes> interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);
// MAC(confirmation_key, confirmed_transcript_hash).
Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash);
// Constant-time comparison against the expected tag.
bool verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash, ByteView tag);

}  // namespace talvir::mls::protocol
