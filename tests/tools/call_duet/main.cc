// talvir-call-duet: two call owners back to back with scripted media on a
// fake clock, one JSON line per sent frame and per published view.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>

#include "call/owner/testing/duet.h"

namespace {

const char kHelp[] =
    "usage: talvir-call-duet [--grant-ttl-ms N] [--no-answer] [--hangup A|B] [--lose A|B]\n"
    "                        [--local-candidates K] [--retry-after MS]\n";

// Accepts only a complete decimal number: "12x" stops early, and a sign, a space or empty text
// fails. On failure out may already hold the digits read, so use it only after true.
bool number(const char* text, uint64_t& out) {
  std::string_view s(text);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool side(const char* text, char& out) {
  std::string_view s(text);
  if (s != "A" && s != "B") return false;
  out = s[0];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  talvir::desktop::call::testing::DuetOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option in last place has no value and falls through to the error branch.
    bool has_value = i + 1 < argc;
    uint64_t n = 0;
    char c = 0;
    if (a == "--no-answer") {
      o.no_answer = true;
    } else if (a == "--grant-ttl-ms" && has_value && number(argv[i + 1], n)) {
      // The index moves past the value only once the value was accepted. With "--hangup C" the
      // message therefore names --hangup, not C.
      o.grant_ttl_ms = n, ++i;
    } else if (a == "--local-candidates" && has_value && number(argv[i + 1], n) && n <= 1000) {
      // The limit is tested before the cast, so the number always fits in an int.
      o.local_candidates = static_cast<int>(n), ++i;
    } else if (a == "--retry-after" && has_value && number(argv[i + 1], n)) {
      o.retry_after_ms = n, ++i;
    } else if (a == "--hangup" && has_value && side(argv[i + 1], c)) {
      o.hangup = c, ++i;
    } else if (a == "--lose" && has_value && side(argv[i + 1], c)) {
      o.lose = c, ++i;
    } else {
      std::fprintf(stderr, "bad argument: %s\n%s", a.c_str(), kHelp);
      return 2;
    }
  }
  // The duet hands each finished line to this callback, which adds the line break.
  talvir::desktop::call::testing::Duet duet(o, [](const std::string& line) { std::cout << line << "\n"; });
  duet.run();
  return 0;
}
