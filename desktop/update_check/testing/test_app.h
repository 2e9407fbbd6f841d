/*
 * Stands in for the application in tests: events and main-thread jobs are stored instead of
 * delivered, and restarts are only counted. The mutex covers those three, not the registry.
 */
#pragma once
// Test support: an application handle with a replaceable state registry
// that records emitted events.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/app_handle.h"

namespace talvir::desktop::testing {

class TestApp : public shell::AppHandle {
 public:
  shell::StateRegistry& states() override { return *registry; }
  bool emit(std::string_view event, std::string payload) override {
    std::lock_guard g(mu);
    events.emplace_back(std::string(event), std::move(payload));
    return true;
  }
  std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
  // Queued jobs are not run here; a test that needs their effect has to call them from
  // `main_jobs`.
  void run_on_main(std::function<void()> fn) override {
    std::lock_guard g(mu);
    main_jobs.push_back(std::move(fn));
  }
  void exit(int) override {}
  void restart() override {
    std::lock_guard g(mu);
    ++restarts;
  }
  std::string app_data_dir() const override { return {}; }

  // Returns a copy made under the lock, so a test can compare it while another thread emits.
  std::vector<std::pair<std::string, std::string>> emitted() {
    std::lock_guard g(mu);
    return events;
  }
  // Forgets every registered state (the update thread then ends).
  void drop_states() { registry = std::make_unique<shell::StateRegistry>(); }

  // Held by pointer so that it can be swapped whole; a reference taken from states() dangles after
  // drop_states().
  std::unique_ptr<shell::StateRegistry> registry = std::make_unique<shell::StateRegistry>();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::function<void()>> main_jobs;
  int restarts = 0;
};

}  // namespace talvir::desktop::testing
