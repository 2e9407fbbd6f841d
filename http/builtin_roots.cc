// The build machine's ca-certificates bundle, embedded at build time.
#include <cstddef>

extern "C" const unsigned char talvir_builtin_roots[] = {
#include "builtin_roots.inc"
};
extern "C" const size_t talvir_builtin_roots_size = sizeof(talvir_builtin_roots);
