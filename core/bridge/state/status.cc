/*
 * Reads and writes the status cells, locking each cell just for the one access, so two cells read
 * in a row need not belong to the same moment.
 */
#include "core/bridge/state/status.h"

namespace talvir::core::state {

void set_last_error(Status& s, LastError code) {
  // Runs before the cell is locked, so a reporter that reads last_error still gets the previous
  // code.
  if (code != LastError::None && s.reporter()) s.reporter()(code);
  s.last_error.with([&](LastError& e) { e = code; });
}

LastError last_error(Status& s) {
  return s.last_error.with([](LastError& e) { return e; });
}

void set_offline_notice(Status& s, OfflineNotice code) {
  s.offline_notice.with([&](OfflineNotice& n) { n = code; });
}

OfflineNotice offline_notice(Status& s) {
  return s.offline_notice.with([](OfflineNotice& n) { return n; });
}

void set_termination_delivery_failed(Status& s, bool failed) {
  s.termination_delivery_failed.with([&](bool& f) { f = failed; });
}

bool termination_delivery_failed(Status& s) {
  return s.termination_delivery_failed.with([](bool& f) { return f; });
}

}  // namespace talvir::core::state
