#pragma once
// Installing failure reporting when the persistent core opens. The reporter
// itself lives in the failure-event component; the core reaches it through
// the services below so that this module does not depend on its internals.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace talvir::core::state {

template <class Reporter>
struct FailureReportingServices {
  // The process-wide reporter, or null before one is installed.
  std::function<std::shared_ptr<Reporter>()> reporter_get;
  // Creates a reporter over a spool folder and an endpoint (none: it stores
  // but never uploads) and starts its pump.
  std::function<std::shared_ptr<Reporter>(const std::filesystem::path& spool_dir,
                                          const std::optional<std::string>& endpoint)>
      reporter_start;
  // Only the first install in a process counts.
  std::function<void(std::shared_ptr<Reporter>)> reporter_install;
  // None when an override of the endpoint was refused.
  std::function<std::optional<std::string>()> failure_endpoint;
  // Records class internal, reason internal straight to the spool.
  std::function<void()> record_internal_failure_now;
};

inline constexpr const char* kFailureSpoolDir = "failures";

// Once per process: before the process ends on a fatal error, `record` runs
// (never recursively), then the hook installed before. Returns whether this
// call installed it.
bool install_fatal_failure_hook_once(std::function<void()> record);

// None without a data directory (the in-memory core). Otherwise the installed
// reporter, starting and installing one on "failures" inside the data
// directory when the process has none yet.
template <class Reporter>
std::shared_ptr<Reporter> install_failure_reporting(const std::optional<std::filesystem::path>& data_dir,
                                                    const FailureReportingServices<Reporter>& services) {
  if (!data_dir) return nullptr;
  if (auto installed = services.reporter_get()) return installed;
  auto started = services.reporter_start(*data_dir / kFailureSpoolDir, services.failure_endpoint());
  services.reporter_install(started);
  install_fatal_failure_hook_once(services.record_internal_failure_now);
  if (auto installed = services.reporter_get()) return installed;
  return started;
}

}  // namespace talvir::core::state
