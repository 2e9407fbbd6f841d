#include "base/lazy_library.h"

#include <dlfcn.h>

namespace talvir {

void* LazyLibrary::symbol(const char* name) {
  // Local: the library's names stay out of the program's lookups, so no
  // stand-in ever resolves to itself and no library binds to another's.
  std::call_once(once_, [this] { handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL); });
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace talvir
