/*
 * Looks up present and absent symbols in the C library, then a symbol in a library that cannot be
 * opened.
 */
#include "base/lazy_library.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace talvir {
namespace lazy_library_test {

TEST(LazyLibrary, GivesTheLibrarysOwnSymbolsAndNothingItLacks) {
  LazyLibrary libc("libc.so.6");
  auto* real = libc.function<decltype(::getpid)>("getpid");
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real(), ::getpid());
  EXPECT_EQ(libc.symbol("talvir_no_such_function"), nullptr);
}

TEST(LazyLibrary, ALibraryThatCannotBeOpenedGivesNoSymbolEveryTime) {
  LazyLibrary missing("libtalvir-no-such-library.so.0");
  EXPECT_EQ(missing.symbol("getpid"), nullptr);
  // No second dlopen happens here: the first call used up the once flag and left the handle null.
  EXPECT_EQ(missing.symbol("getpid"), nullptr);
}

}  // namespace lazy_library_test
}  // namespace talvir
