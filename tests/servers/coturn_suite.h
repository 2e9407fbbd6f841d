#pragma once
// A GoogleTest suite whose tests share one coturn, started once per suite.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "tests/servers/coturn.h"

namespace talvir::tests {

template <class Suite>
class CoturnSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // A named options object: GCC 12 crashes on a braced default argument in a template here.
    CoturnOptions options;
    server_ = Coturn::start(std::move(options), &why);
    if (!server_) FAIL() << why;
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_TRUE(server_); }

  static inline std::unique_ptr<Coturn> server_;
};

}  // namespace talvir::tests
