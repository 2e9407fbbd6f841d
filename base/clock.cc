#include "base/clock.h"

namespace talvir {

int64_t SystemClock::wall_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
MonoTime SystemClock::mono() const { return std::chrono::steady_clock::now(); }
SystemClock& SystemClock::instance() {
  static SystemClock c;
  return c;
}

}  // namespace talvir
