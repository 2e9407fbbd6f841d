#pragma once
// Test support: a failure-event sink that keeps every event, installed for
// the life of the object in place of the process's own.
#include <memory>
#include <vector>

#include "failure_event/trace.h"

namespace talvir::core::call::testing {

class RecordingSink : public failure_event::EventSink {
 public:
  std::vector<failure_event::FailureEvent> events;
  bool submit(failure_event::FailureEvent e) override {
    events.push_back(std::move(e));
    return true;
  }
  void submit_direct(failure_event::FailureEvent e) override { events.push_back(std::move(e)); }
};

class InstalledSink {
 public:
  InstalledSink() : old_(failure_event::testing::replace_installed(sink)) {}
  ~InstalledSink() { failure_event::testing::replace_installed(old_); }
  InstalledSink(const InstalledSink&) = delete;
  InstalledSink& operator=(const InstalledSink&) = delete;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

 private:
  std::shared_ptr<failure_event::EventSink> old_;
};

}  // namespace talvir::core::call::testing
