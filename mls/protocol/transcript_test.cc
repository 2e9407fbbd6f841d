/*
 * Runs one commit of each vector from the stored interim hash to the next one, and checks that
 * content other than a commit is refused.
 */
#include "mls/protocol/transcript.h"

#include <gtest/gtest.h>

#include "mls/protocol/testing/test_vectors.h"

namespace talvir::mls::protocol {
namespace transcript_test {

using testing::hex;
using testing::unhex;

TEST(Transcript, Vectors) {
  TALVIR_LOAD_MLS_VECTORS(cases, "transcript-hashes.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    ASSERT_EQ(c["cipher_suite"].get<int>(), 1);
    Bytes key = unhex(c["confirmation_key"]);
    Bytes content_bytes = unhex(c["authenticated_content"]);
    auto content = decode_all<AuthenticatedContent>(content_bytes);
    ASSERT_TRUE(content.ok()) << content.error().message();
    // The confirmed hash is taken over re-encoded content, so decoding and encoding must reproduce
    // the input byte for byte before the hashes below can match.
    EXPECT_EQ(hex(encode_all(*content).value()), hex(content_bytes));

    auto confirmed = confirmed_transcript_hash(unhex(c["interim_transcript_hash_before"]), *content);
    ASSERT_TRUE(confirmed.ok());
    EXPECT_EQ(hex(*confirmed), c["confirmed_transcript_hash_after"].get<std::string>());

    const Bytes& tag = content->auth.confirmation_tag;
    EXPECT_TRUE(verify_confirmation_tag(key, *confirmed, tag));
    EXPECT_EQ(hex(confirmation_tag(key, *confirmed)), hex(tag));
    Bytes wrong = tag;
    // One flipped bit keeps the length right, so the refusal shows that the tag's value is
    // compared.
    wrong[0] ^= 1;
    EXPECT_FALSE(verify_confirmation_tag(key, *confirmed, wrong));

    auto interim = interim_transcript_hash(*confirmed, tag);
    ASSERT_TRUE(interim.ok());
    EXPECT_EQ(hex(*interim), c["interim_transcript_hash_after"].get<std::string>());
  }
}

TEST(Transcript, RefusesNonCommitContent) {
  AuthenticatedContent a;
  a.content.content = ApplicationData{Bytes{1}};
  // The content type is checked before anything is hashed, so the interim value passed here plays
  // no part in the refusal.
  auto r = confirmed_transcript_hash(Bytes(32, 0), a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, CodecErrc::kInvalidValue);
}

}  // namespace transcript_test
}  // namespace talvir::mls::protocol
