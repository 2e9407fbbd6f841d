/*
 * Turns the argument list into a TestRelayArgs in one pass from left to right, then checks the
 * TURN options as a group, since they may come in any order. The first fault ends the parse with
 * its error text, so a --help after it is not reached.
 */
#include "tests/tools/test_relay/options.h"

#include <cstdlib>
#include <cstring>

namespace talvir::tests {

Result<TestRelayArgs, std::string> parse_test_relay_args(int argc, const char* const* argv) {
  TestRelayArgs a;
  std::optional<std::string> user, pass;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--help") {
      a.help = true;
    } else if (arg == "--log") {
      a.log = true;
    } else if (arg == "--no-wake") {
      a.no_wake = true;
    } else if (arg == "--hold") {
      if (!has_value) return err(std::string("--hold takes whole seconds, 0 to 3600"));
      const char* text = argv[++i];
      char* end = nullptr;
      // strtoull skips leading blanks and accepts a minus sign, so the first character must be a
      // digit; that also refuses an empty string. "5s" stops at the s and leaves *end non-zero,
      // and a number too large for the type comes back as its maximum, above 3600.
      unsigned long long secs = std::strtoull(text, &end, 10);
      if (!(*text >= '0' && *text <= '9') || !end || *end != '\0' || secs > 3600)
        return err(std::string("--hold takes whole seconds, 0 to 3600"));
      a.hold = std::chrono::seconds(secs);
    } else if (arg == "--turn" || arg == "--turn-user" || arg == "--turn-pass") {
      if (!has_value) return err(arg + " takes a value");
      std::string v = argv[++i];
      if (arg == "--turn") {
        // The call service hands these to clients as they are; only the
        // scheme is checked, so that a slip of the test shows here.
        if (v.rfind("turn:", 0) != 0 && v.rfind("turns:", 0) != 0)
          return err("--turn takes a turn: or turns: URL, not " + v);
        urls.push_back(std::move(v));
      } else if (arg == "--turn-user") {
        user = std::move(v);
      } else {
        pass = std::move(v);
      }
    } else {
      return err("unknown argument " + arg);
    }
  }
  // Without a URL both user and password must be absent; with one, both must be present.
  if (urls.empty() != !user.has_value() || urls.empty() != !pass.has_value())
    return err(std::string("--turn, --turn-user and --turn-pass go together"));
  if (!urls.empty()) a.turn = TurnSettings{std::move(urls), std::move(*user), std::move(*pass)};
  return a;
}

}  // namespace talvir::tests
