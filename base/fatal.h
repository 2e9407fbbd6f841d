#pragma once
// The one place that ends the process on a broken invariant (for example a
// poisoned lock). Tests may install a hook that throws instead of aborting.
#include <functional>
#include <string_view>

namespace talvir {

using FatalHook = std::function<void(std::string_view message)>;

[[noreturn]] void fatal(std::string_view message);
// Returns the previous hook. A hook that returns normally still ends in abort().
FatalHook set_fatal_hook(FatalHook hook);

}  // namespace talvir
