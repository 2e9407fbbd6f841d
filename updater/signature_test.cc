/*
 * Runs the signature rule against keys and signatures made by the real minisign program. A fixture
 * creates a fresh key for each test and passes signatures through check_update_signature with that
 * key. The cases cover the signed version against the announced one, both signature forms, edited
 * comments, a foreign key and malformed base64, and they check the kind of error as well as the
 * refusal, because the kind shows which step refused. The strict base64 decoder is also tested by
 * itself.
 */
#include "updater/signature.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "updater/minisign.h"
#include "updater/testing/test_signer.h"

namespace talvir::updater {
namespace signature_test {

using K = UpdaterErrorKind;
using testing::TestSigner;

constexpr std::string_view kData = "the package bytes\n";

class SignatureRule : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a machine without minisign
  // reports this message and not a series of signature errors.
  void SetUp() override { ASSERT_TRUE(signer_.ok()) << "minisign must be installed"; }
  Result<void, UpdaterError> check(const std::string& sig, std::string_view announced, bool require = false,
                                   std::string_view data = kData) {
    return check_update_signature(as_bytes(data), sig, signer_.pubkey_text(), announced, require);
  }
  TestSigner signer_;
};

// Each row is a trusted comment, the announced version, whether a signed version is required, and
// the expected error, with nullopt for acceptance. The first field that begins exactly with
// "version:" decides, so a later matching one does not rescue "version:9.9.9". "Version:" or a
// leading space makes the field count as absent, which is an error only when it is required, while
// an empty value is present and mismatches.
TEST_F(SignatureRule, SignedVersionAgainstAnnounced) {
  struct Case {
    std::string comment;
    std::string announced;
    bool require;
    std::optional<K> kind;
  } cases[] = {
      {"timestamp:1\tversion:1.2.3", "1.2.3", false, std::nullopt},
      {"version:v1.2.3", "1.2.3", true, std::nullopt},
      {"version:vv1.2.3", "1.2.3", true, std::nullopt},
      {"version:1.2.3-rc.1", "1.2.3-rc.1", true, std::nullopt},
      {"version:1.2.3+build5", "1.2.3", false, K::SignedVersionMismatch},
      {"version:1.2.4", "1.2.3", false, K::SignedVersionMismatch},
      {"version:1.2", "1.2.3", false, K::SignedVersionMismatch},
      {"version:1.2", "1.2", false, std::nullopt},
      {"version:", "1.2.3", false, K::SignedVersionMismatch},
      {"version:1.2.3 ", "1.2.3", false, K::SignedVersionMismatch},
      {"timestamp:1\tversion:1.2.3\tversion:9.9.9", "1.2.3", true, std::nullopt},
      {"version:9.9.9\tversion:1.2.3", "1.2.3", true, K::SignedVersionMismatch},
      {"timestamp:1\tfile:f", "1.2.3", false, std::nullopt},
      {"timestamp:1\tfile:f", "1.2.3", true, K::SignedVersionMissing},
      {"Version:1.2.3", "1.2.3", true, K::SignedVersionMissing},
      {" version:1.2.3", "1.2.3", true, K::SignedVersionMissing},
  };
  for (const auto& c : cases) {
    std::string sig = signer_.sign(kData, c.comment);
    ASSERT_FALSE(sig.empty());
    auto r = check(sig, c.announced, c.require);
    if (!c.kind) {
      EXPECT_TRUE(r.ok()) << c.comment << " / " << c.announced << ": " << describe_updater_error(r.error());
    } else {
      // This must be an ASSERT, because the next line reads the error, which a successful result
      // does not hold.
      ASSERT_FALSE(r.ok()) << c.comment << " / " << c.announced;
      EXPECT_EQ(r.error().kind, *c.kind) << c.comment;
    }
  }
}

TEST_F(SignatureRule, MismatchTextNamesBothVersions) {
  auto r = check(signer_.sign(kData, "version:1.2.4"), "1.2.3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(describe_updater_error(r.error()),
            "The update was signed for version 1.2.4 but the update endpoint announced version 1.2.3. The endpoint "
            "response may have been tampered with to force installing a different release.");
}

TEST_F(SignatureRule, LegacyAndPrehashedBothVerify) {
  EXPECT_TRUE(check(signer_.sign(kData, "version:1.2.3", true), "1.2.3").ok());
  EXPECT_TRUE(check(signer_.sign(kData, "version:1.2.3", false), "1.2.3").ok());
  for (bool legacy : {true, false}) {
    // The last byte changes from a newline to "!", so the data keeps its length of 18 and only its
    // content can cause the refusal.
    auto r = check(signer_.sign(kData, "version:1.2.3", legacy), "1.2.3", false, "the package bytes!");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, K::SignatureInvalid);
    EXPECT_EQ(r.error().text, kMinisignVerifyFailed);
  }
}

TEST_F(SignatureRule, EditedTrustedCommentIsRefused) {
  auto raw = base64_decode(signer_.sign(kData, "timestamp:1\tversion:1.2.3"));
  ASSERT_TRUE(raw);
  std::string text(raw->begin(), raw->end());
  size_t at = text.find("version:1.2.3");
  ASSERT_NE(at, std::string::npos);
  // "version:1.2.3" is 13 characters long. The new version is also the one announced below, so the
  // version comparison would pass and only the signature over the trusted comment can refuse the
  // edit.
  text.replace(at, 13, "version:1.2.4");
  auto r = check(base64_encode(as_bytes(text)), "1.2.4");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::SignatureInvalid);
  EXPECT_EQ(r.error().text, kMinisignVerifyFailed);
}

TEST_F(SignatureRule, AnotherKeyIsRefusedBeforeTheVersion) {
  TestSigner other;
  ASSERT_TRUE(other.ok());
  // Both the key and the version are wrong here. Getting SignatureInvalid and not a mismatch shows
  // that the comment of a foreign signature is not consulted.
  auto r = check(other.sign(kData, "version:9.9.9"), "1.2.3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::SignatureInvalid);
  EXPECT_EQ(r.error().text, kMinisignOtherKey);
}

TEST_F(SignatureRule, BadTextsOfKeyAndSignature) {
  std::string good = signer_.sign(kData, "version:1.2.3");
  // The bytes 0xff and 0xfe never occur in UTF-8, so this is valid base64 that fails at the text
  // step.
  std::string not_utf8 = base64_encode(Bytes{0xff, 0xfe, 0x41});
  struct Case {
    std::string key, sig;
    K kind;
    std::string text;
  } cases[] = {
      {"RW*z", good, K::BadBase64, "Invalid symbol 42, offset 2."},
      {signer_.pubkey_text(), good.substr(0, good.size() - 4) + "a$==", K::BadBase64, ""},
      {signer_.pubkey_text(), "abcde", K::BadBase64, "Invalid input length: 5"},
      {signer_.pubkey_text(), "abc", K::BadBase64, "Invalid padding"},
      {signer_.pubkey_text(), "ab==", K::BadBase64, "Invalid last symbol 98, offset 1."},
      {not_utf8, good, K::SignatureNotText, ""},
      {signer_.pubkey_text(), base64_encode(as_bytes(std::string_view("just text\n"))), K::SignatureInvalid,
       std::string(kMinisignBadEncoding)},
      {base64_encode(as_bytes(std::string_view("untrusted comment: x\nAAAA\n"))), good, K::SignatureInvalid,
       std::string(kMinisignBadEncoding)},
  };
  // Symbols are reported by character code and zero-based offset: "*" is 42 at offset 2 of "RW*z".
  // In "ab==" the "b" is 98, and it is refused because its unused low bits are not zero.
  for (const auto& c : cases) {
    auto r = check_update_signature(as_bytes(kData), c.sig, c.key, "1.2.3", false);
    ASSERT_FALSE(r.ok()) << c.key << " " << c.sig;
    EXPECT_EQ(r.error().kind, c.kind) << c.key;
    // An empty expected text means that only the kind is checked, as where the message depends on
    // the generated signature.
    if (!c.text.empty()) {
      EXPECT_EQ(describe_updater_error(r.error()), c.text);
    }
  }
  auto r = check_update_signature(as_bytes(kData), good, not_utf8, "1.2.3", false);
  ASSERT_FALSE(r.ok());
  // The message quotes the text that failed to decode, which here is the key passed in and not the
  // good signature.
  EXPECT_NE(describe_updater_error(r.error()).find("The signature " + not_utf8 + " could not be decoded"),
            std::string::npos);
}

TEST(StrictBase64, DecodesCanonicalForms) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"YWJjZA==", "abcd"}};
  for (const auto& c : cases) {
    auto r = decode_base64_strict(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
    EXPECT_EQ(std::string(r->begin(), r->end()), c.out);
  }
  // "YR==" would give the same "a" as "YQ==" if the leftover bits were ignored, so accepting it
  // would allow two spellings of one value. The others have wrong or misplaced padding, or a
  // trailing newline.
  for (std::string bad : {"YQ", "YQ=", "YQ===", "Y===", "YR==", "YW=I", "YWJj\n"})
    EXPECT_FALSE(decode_base64_strict(bad).ok()) << bad;
}

}  // namespace signature_test
}  // namespace talvir::updater
