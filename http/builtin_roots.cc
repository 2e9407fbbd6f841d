// The public server roots of Debian's ca-certificates package, embedded at
// build time (public_roots.cmake).
#include <cstddef>

extern "C" const unsigned char talvir_builtin_roots[] = {
#include "builtin_roots.inc"
};
extern "C" const size_t talvir_builtin_roots_size = sizeof(talvir_builtin_roots);
