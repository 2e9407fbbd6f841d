/*
 * Runs the two start-up commands through a test shell over the states of different starts and
 * compares the answers as exact JSON text. The test app counts restarts instead of ending the
 * process, so a case can check both the answer and whether a restart was asked for.
 */
#include "desktop/commands/cmd_startup.h"

#include <gtest/gtest.h>

#include "core/routing/routing.h"
#include "desktop/testing/test_fixture.h"

namespace talvir::desktop {
namespace cmd_startup_test {

using test::Shell;

// The states of a start with the given start-up code (none: persistent).
void register_start(Shell& s, std::optional<LocalKeyError> code, bool keyring_locked = false,
                    std::optional<std::string> damaged_file = std::nullopt) {
  PreparedCore p;
  core::BridgeOptions o;
  o.start_threads = false;
  p.bridge = core::new_bridge_state(o);
  // Without a code the status stays unset, which the commands read as a store that opened.
  if (code) p.key_owner->startup_status = startup_code(*code);
  p.key_owner->keyring_locked = keyring_locked;
  p.key_owner->damaged_file = std::move(damaged_file);
  register_shared_states(s.app, p);
}

TEST(StartupCommands, NameTheProblemAndRestartOnlyAnInMemoryStart) {
  struct Case {
    std::optional<LocalKeyError> code;
    bool keyring_locked;
    const char* problem;
    const char* retry;
    int restarts;
  };
  // The first row is the persistent start: no problem and a refused retry. The two
  // kKeyringUnavailable rows differ only in the locked flag, which changes the cause and leaves
  // the code as it was.
  const Case cases[] = {
      {std::nullopt, false, "null", R"(ERR:"unavailable")", 0},
      {LocalKeyError::kDataDirBusy, false, R"({"code":"data_dir_busy","cause":"data_dir_busy"})", "null", 1},
      {LocalKeyError::kKeyringUnavailable, false, R"({"code":"keyring_unavailable","cause":"keyring_unavailable"})",
       "null", 1},
      {LocalKeyError::kKeyringUnavailable, true, R"({"code":"keyring_unavailable","cause":"keyring_locked"})", "null",
       1},
      {LocalKeyError::kKeyMissingWithData, false, R"({"code":"key_missing_with_data","cause":"key_missing_with_data"})",
       "null", 1},
  };
  for (const Case& c : cases) {
    Shell s;
    register_start(s, c.code, c.keyring_locked);
    EXPECT_EQ(s.answer("startup_problem"), c.problem);
    EXPECT_EQ(s.app.restarts, 0) << "asking restarts nothing";
    EXPECT_EQ(s.answer("startup_retry"), c.retry) << c.problem;
    EXPECT_EQ(s.app.restarts, c.restarts) << c.problem;
  }
}

// A store that stayed shut at one damaged file names it; the code stays the
// unreadable data's.
TEST(StartupCommands, ADamagedFileIsTheCauseAndIsNamed) {
  Shell s;
  // The keyring flag is false here, so the damaged file decides the cause; the path is passed on
  // unchanged.
  register_start(s, LocalKeyError::kCorpusUnreadable, false, "parcel/0a/MANIFEST");
  EXPECT_EQ(s.answer("startup_problem"),
            R"({"code":"corpus_unreadable","cause":"damaged_file","file":"parcel/0a/MANIFEST"})");
}

TEST(StartupCommands, WithoutTheKeyOwnerStateTheShellNamesIt) {
  // No state is registered, so both commands fail before their bodies can read a status or
  // restart.
  Shell s;
  EXPECT_EQ(s.answer("startup_problem"), "ERR:\"state `slot` is not registered for command `startup_problem`\"");
  EXPECT_EQ(s.answer("startup_retry"), "ERR:\"state `slot` is not registered for command `startup_retry`\"");
  EXPECT_EQ(s.app.restarts, 0);
}

}  // namespace cmd_startup_test
}  // namespace talvir::desktop
