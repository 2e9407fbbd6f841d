#pragma once
// A shared library opened at its first use instead of at start-up: what only
// calls, the camera or an invitation's QR code need is not mapped, relocated
// and initialised before the window shows. The library's functions keep
// their names and declarations: a stand-in of each, defined beside the
// module that calls it, looks the real one up here and forwards to it, or
// answers with the library's own failure value when it cannot be had.
#include <mutex>

namespace talvir {

class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The named symbol of this library, or nullptr when the library cannot be
  // opened or does not have it. Safe from any thread.
  void* symbol(const char* name);

  template <class F>
  F* function(const char* name) {
    return reinterpret_cast<F*>(symbol(name));
  }

  const char* soname() const { return soname_; }

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
};

// `f` called with `args`, or `fallback` (as f's result) when `f` could not
// be had.
template <class R, class... P, class Fallback, class... A>
R call_or(R (*f)(P...), Fallback fallback, A... args) {
  return f ? f(args...) : static_cast<R>(fallback);
}

}  // namespace talvir

// Defines `name()`: the library of that soname, opened at its first use.
#define TALVIR_LAZY_LIBRARY(name, soname)   \
  talvir::LazyLibrary& name() {             \
    static talvir::LazyLibrary lib(soname); \
    return lib;                             \
  }

// The real function behind a stand-in of the same name, looked up once;
// nullptr when it cannot be had.
#define TALVIR_LAZY_FUNCTION(library, name)                                         \
  ([]() -> decltype(&name) {                                                        \
    static decltype(&name) const found = (library).function<decltype(name)>(#name); \
    return found;                                                                   \
  }())
