#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace talvir {

// Starts a thread whose system name is `name` (Linux keeps 15 bytes of it).
std::thread spawn_named(std::string name, std::function<void()> body);
// Same, with an explicit stack size in bytes.
std::thread spawn_named(std::string name, size_t stack_bytes, std::function<void()> body);
std::string current_thread_name();

}  // namespace talvir
