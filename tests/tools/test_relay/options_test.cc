/*
 * Checks parse_test_relay_args on argument lists given in the code: the defaults, the accepted
 * options and the refused ones. Each test goes through a helper that puts a program name in front,
 * then looks at the returned result, so the tests share no state.
 */
#include "tests/tools/test_relay/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvir::tests {
namespace options_test {

Result<TestRelayArgs, std::string> parse(std::vector<const char*> args) {
  // The parser starts at index 1, so without this entry it would skip the first real argument.
  args.insert(args.begin(), "talvir-test-relay");
  return parse_test_relay_args(static_cast<int>(args.size()), args.data());
}

TEST(TestRelayArgsTest, NoArgumentsServesWithoutTurn) {
  auto a = parse({});
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a.value().log);
  EXPECT_EQ(a.value().hold.count(), 30) << "an empty read is held, as a real relay holds it";
  EXPECT_FALSE(a.value().no_wake);
  EXPECT_FALSE(a.value().turn.has_value());
}

TEST(TestRelayArgsTest, NoWakeAndAnImmediateEmptyAnswer) {
  auto a = parse({"--no-wake", "--hold", "0"});
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a.value().no_wake);
  EXPECT_EQ(a.value().hold.count(), 0);
}

TEST(TestRelayArgsTest, TurnSettingsReachTheCallService) {
  // The two --turn options stand apart with --turn-user between them: URLs must add up in
  // command-line order, wherever the other options fall.
  auto a = parse({"--log", "--turn", "turn:127.0.0.1:3478?transport=udp", "--turn-user", "alice", "--turn",
                  "turns:h:5349", "--turn-pass", "secret", "--hold", "30"});
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a.value().log);
  EXPECT_EQ(a.value().hold.count(), 30);
  ASSERT_TRUE(a.value().turn.has_value());
  EXPECT_EQ(a.value().turn->urls, (std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp", "turns:h:5349"}));
  EXPECT_EQ(a.value().turn->username, "alice");
  EXPECT_EQ(a.value().turn->password, "secret");
}

TEST(TestRelayArgsTest, UsageFaultsAreRefused) {
  // 3601 is one past the limit, "-1" does not begin with a digit, and a lone "--turn" or "--hold"
  // has no value to take.
  const std::vector<std::vector<const char*>> cases = {
      {"--turn", "turn:h:3478", "--turn-user", "u"},  // no password
      {"--turn", "turn:h:3478", "--turn-pass", "p"},  // no user
      {"--turn-user", "u", "--turn-pass", "p"},       // no URL
      {"--turn", "stun:h:3478", "--turn-user", "u", "--turn-pass", "p"},
      {"--turn"},
      {"--hold"},
      {"--hold", "-1"},
      {"--hold", "3601"},
      {"--hold", "5s"},
      {"--port", "80"},
  };
  for (const auto& c : cases) {
    auto a = parse(c);
    EXPECT_FALSE(a.ok()) << c[0] << " " << (c.size() > 1 ? c[1] : "");
  }
}

}  // namespace options_test
}  // namespace talvir::tests
