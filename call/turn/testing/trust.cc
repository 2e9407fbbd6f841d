#include "call/turn/testing/trust.h"

#include <mutex>

namespace talvir::turn::testing {
namespace {

// Tests may run clients on more than one thread.
std::mutex mu;
std::string anchors;

}  // namespace

void set_trust_anchors(std::string pem) {
  std::lock_guard<std::mutex> g(mu);
  anchors = std::move(pem);
}

std::string extra_trust_anchors_pem() {
  std::lock_guard<std::mutex> g(mu);
  return anchors;
}

}  // namespace talvir::turn::testing
