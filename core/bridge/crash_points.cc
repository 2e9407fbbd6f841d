/*
 * Holds one process-wide hook behind a mutex and calls it with the name of each point reached.
 */
#include "core/bridge/crash_points.h"

#include <mutex>
#include <utility>

namespace talvir::core {

namespace testing {
namespace {
std::mutex g_hook_mu;
InboxPointHook g_hook;
}  // namespace

InboxPointHook set_inbox_point_hook(InboxPointHook hook) {
  std::lock_guard<std::mutex> g(g_hook_mu);
  return std::exchange(g_hook, std::move(hook));
}

void reach_point(std::string_view point) {
  InboxPointHook hook;
  {
    // Copied under the lock and called outside it, so a hook may call set_inbox_point_hook without
    // deadlock.
    std::lock_guard<std::mutex> g(g_hook_mu);
    hook = g_hook;
  }
  if (hook) hook(point);
}
}  // namespace testing

}  // namespace talvir::core
