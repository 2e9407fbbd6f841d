/*
 * Pins the exact strings and reply numbers that MlsError and PersistError values turn into. Each
 * test walks a table of cases, building every value with a factory and comparing its rendered
 * forms, so a change in wording, spacing or redaction fails here.
 */
#include <gtest/gtest.h>

#include "base/test_ids.h"
#include "mls/engine.h"
#include "mls/file_store.h"

namespace talvir::mls {
namespace errors_test {
using test_ids::gid;
using test_ids::pid;

TEST(MlsErrors, DebugFormRedactsIds) {
  struct Case {
    MlsError e;
    std::string debug;
    uint8_t reply_kind;
  };
  // One row for each of the eight MlsErrorKind values. The last text holds quotes and a newline to
  // exercise the escaping.
  const Case cases[] = {
      {MlsError::group_not_found(gid(1)), "GroupNotFound(GroupId(<redacted>))", 7},
      {MlsError::group_already_exists(gid(1)), "GroupAlreadyExists(GroupId(<redacted>))", 7},
      {MlsError::epoch_mismatch(3, 4), "EpochMismatch { expected: 3, got: 4 }", 6},
      {MlsError::decryption_failed(gid(1), DecryptionFailureReason::AuthenticationFailed),
       "DecryptionFailed { group_id: GroupId(<redacted>), reason: AuthenticationFailed }", 5},
      {MlsError::key_package_invalid(KeyPackageRejection::Expired), "KeyPackageInvalid { reason: Expired }", 6},
      {MlsError::member_not_found(gid(1), pid(2)),
       "MemberNotFound { group_id: GroupId(<redacted>), member: ParticipantId(<redacted>) }", 7},
      {MlsError::stale_welcome(1, 9), "StaleWelcome { expected_epoch: 1, welcome_epoch: 9 }", 6},
      {MlsError::provider("hydrate: \"x\"\n"), "ProviderError(\"hydrate: \\\"x\\\"\\n\")", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mls_error_debug(c.e), c.debug);
    // The debug string is added to the failure message to tell which row broke.
    EXPECT_EQ(failure_kind_of(c.e), c.reply_kind) << c.debug;
  }
  // Redacted output cannot show whether a factory kept the right id, so these two checks compare
  // the ids themselves.
  EXPECT_EQ(MlsError::member_not_found(gid(1), pid(2)).member, pid(2));
  EXPECT_NE(MlsError::group_not_found(gid(1)), MlsError::group_not_found(gid(2)));
}

TEST(PersistErrors, TextsAndDebugForms) {
  struct Case {
    PersistError e;
    std::string text, debug;
  };
  // The first row depends on the system's wording for ENOENT. The "disk io: " and "codec: "
  // prefixes belong to text(), while debug() names the variant.
  const Case cases[] = {
      {PersistError::from_io(IoError{ENOENT, "open"}), "disk io: open: No such file or directory",
       "Io(\"open: No such file or directory\")"},
      {PersistError::io_text("nested MLS transaction"), "disk io: nested MLS transaction",
       "Io(\"nested MLS transaction\")"},
      {PersistError::crypto(), "seal/open failed", "Crypto"},
      {PersistError::codec("call hpke blob"), "codec: call hpke blob", "Codec(\"call hpke blob\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

}  // namespace errors_test
}  // namespace talvir::mls
