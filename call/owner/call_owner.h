#pragma once
// What the shell's commands need of the call owner: posting an overlay action
// and reading the published view. Kept apart from the shell so that the owner
// builds without the toolkit.
#include <chrono>
#include <optional>
#include <string>

#include "core/bridge/records/events.h"

namespace talvir::desktop {

class CallOwner {
 public:
  virtual ~CallOwner() = default;
  // Queues the action; never waits for the owner.
  virtual void post(core::records::CallOverlayAction action, std::optional<std::string> call_id) = 0;
  // The view the owner last published.
  virtual core::records::CallStateView snapshot() = 0;
  // The process is ending: queues the owner's process-lost job, never waits.
  virtual void process_lost() = 0;
  // The same, then waits up to `limit` until the owner has run the job; true
  // when it has.
  virtual bool process_lost_and_wait(std::chrono::milliseconds limit) {
    (void)limit;
    process_lost();
    return false;
  }
};

}  // namespace talvir::desktop
