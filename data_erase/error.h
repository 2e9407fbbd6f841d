#pragma once
#include <string>

namespace talvir::data_erase {

// The error of every journal and guard operation. The texts never reach the
// user; callers turn each error into a local-key code.
struct EraseError {
  enum class Kind {
    Message,          // an operating-system failure, or a fixed text
    Corrupt,          // a journal that does not parse or whose MAC does not verify
    NotAbsolute,      // text names which path
    ParentComponent,  // the target holds a ".." component
    Refused,          // text names why
    OutsideRoot,      // the target does not lie inside the data root
  };
  Kind kind = Kind::Message;
  std::string text;
  int os_code = 0;  // errno of an operating-system failure, else 0

  static EraseError message(std::string t) { return {Kind::Message, std::move(t)}; }
  static EraseError corrupt() { return {Kind::Corrupt, {}}; }
  bool operator==(const EraseError&) const = default;
};

}  // namespace talvir::data_erase
