#pragma once
// The command line of talvir-test-relay.
#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "tests/servers/call_service.h"

namespace talvir::tests {

struct TestRelayArgs {
  bool help = false;
  bool log = false;
  // As a real relay holds an empty read; --hold 0 answers it at once.
  std::chrono::seconds hold{30};
  // Wake endpoints answer 404, as a relay without a wake service.
  bool no_wake = false;
  // What the call service answers for TURN; none: it has no TURN answer.
  std::optional<TurnSettings> turn;
};

inline constexpr const char* kTestRelayUsage =
    "[--log] [--hold SECONDS] [--no-wake] [--turn URL... --turn-user USER --turn-pass PASSWORD]"
    "   (serves on 127.0.0.1 until standard input closes)";

// A usage fault is an error text for standard error (exit 2).
Result<TestRelayArgs, std::string> parse_test_relay_args(int argc, const char* const* argv);

}  // namespace talvir::tests
