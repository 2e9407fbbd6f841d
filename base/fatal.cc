/*
 * Reports a fatal message and aborts, unless the installed hook throws first.
 */
#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace talvir {
namespace {
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
FatalHook& hook_slot() {
  static FatalHook h;
  return h;
}
}  // namespace

FatalHook set_fatal_hook(FatalHook hook) {
  std::lock_guard<std::mutex> g(hook_mutex());
  FatalHook old = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return old;
}

void fatal(std::string_view message) {
  FatalHook h;
  {
    std::lock_guard<std::mutex> g(hook_mutex());
    // Copied out so that the hook runs without the mutex and may itself call set_fatal_hook().
    h = hook_slot();
  }
  if (h) h(message);
  // The precision bounds the output, as a string_view need not end in a zero byte.
  std::fprintf(stderr, "[TALVIR] fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace talvir
