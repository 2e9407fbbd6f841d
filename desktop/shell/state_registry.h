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

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace talvir::desktop::shell
