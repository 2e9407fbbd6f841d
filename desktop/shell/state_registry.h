#pragma once
// Shared states of the running application, registered once by type (the
// setup step does this) and looked up by the commands and handlers.
#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace talvir::desktop::shell {

class StateRegistry {
 public:
  // Returns false (and keeps the first) when a state of this type exists.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // Lets go of every state; the shell's end does it while the shell is
  // still whole, so that a state that joins its thread (the camera) does so
  // before the dispatcher its channels send through goes.
  void clear() {
    std::unordered_map<std::type_index, std::any> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(states_);
    }
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace talvir::desktop::shell
