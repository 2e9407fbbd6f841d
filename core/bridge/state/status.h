#pragma once
// The user-visible status cells: the last error, the offline notice, and
// whether the last termination reached every member.
#include <functional>

#include "base/locked.h"
#include "core/bridge/state/codes.h"

namespace talvir::core::state {

// Records a user-visible error as a failure event before it is stored.
using UserErrorReporter = std::function<void(LastError)>;

class Status {
 public:
  explicit Status(UserErrorReporter report = {}) : report_(std::move(report)) {}

  Locked<bool> termination_delivery_failed{"status.termination_delivery_failed", 0, false};
  Locked<LastError> last_error{"status.last_error", 0, LastError::None};
  Locked<OfflineNotice> offline_notice{"status.offline_notice", 0, OfflineNotice::None};

  const UserErrorReporter& reporter() const { return report_; }

 private:
  UserErrorReporter report_;
};

// Every code but None is first recorded as a failure event.
void set_last_error(Status& s, LastError code);
LastError last_error(Status& s);
void set_offline_notice(Status& s, OfflineNotice code);
OfflineNotice offline_notice(Status& s);
void set_termination_delivery_failed(Status& s, bool failed);
bool termination_delivery_failed(Status& s);

}  // namespace talvir::core::state
