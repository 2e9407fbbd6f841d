/*
 * Reads the system's clocks for the Clock interface. Wall time may jump when the system time is
 * set, while mono() never goes back, which makes it the one for deadlines and spans.
 */
#include "base/clock.h"

#include <thread>

namespace talvir {

int64_t SystemClock::wall_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t SystemClock::wall_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
MonoTime SystemClock::mono() const { return std::chrono::steady_clock::now(); }
void SystemClock::sleep(std::chrono::milliseconds d) const { std::this_thread::sleep_for(d); }
SystemClock& SystemClock::instance() {
  static SystemClock c;
  return c;
}

}  // namespace talvir
