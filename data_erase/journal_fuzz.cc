// The erase journal parser on arbitrary text: it must refuse or accept without
// crashing, and anything it accepts must format back to a text it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data_erase/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvir::data_erase;
  static const std::string kInst(32, 'a');
  static const std::string kScope(64, 'b');
  static const talvir::Bytes kSecret(32, 0x42);
  std::string text(reinterpret_cast<const char*>(data), size);
  auto r = parse_erase_record(text, kInst, kScope, kSecret);
  if (r.ok()) {
    auto again = parse_erase_record(append_record_mac(format_erase_record(*r), kSecret), kInst, kScope, kSecret);
    if (!again.ok() || !(*again == *r)) std::abort();
  }
  // The same text with a valid MAC appended to its first eight lines reaches
  // the checks behind the MAC.
  auto cut = text.find("mac=");
  if (cut != std::string::npos) {
    std::string body = text.substr(0, cut);
    auto forged = parse_erase_record(append_record_mac(body, kSecret), kInst, kScope, kSecret);
    if (forged.ok()) {
      auto again = parse_erase_record(append_record_mac(format_erase_record(*forged), kSecret), kInst, kScope, kSecret);
      if (!again.ok() || !(*again == *forged)) std::abort();
    }
  }
  return 0;
}
