// Stand-ins for the ZXing and qrencode functions the QR code reader and
// renderer call: both libraries are opened at the first code read or drawn
// (base/lazy_library.h). Each mangled name is the declaration's own below.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>
#include <qrencode.h>

#include <stdexcept>

#include "base/lazy_library.h"

namespace {

TALVIR_LAZY_LIBRARY(zxing, TALVIR_SONAME_ZXING)

TALVIR_LAZY_LIBRARY(qrencode, TALVIR_SONAME_QRENCODE)

}  // namespace

namespace ZXing {

Result ReadBarcode(const ImageView& buffer, const DecodeHints& hints) {
  using Read = Result(const ImageView&, const DecodeHints&);
  static Read* const read = zxing().function<Read>("_ZN5ZXing11ReadBarcodeERKNS_9ImageViewERKNS_11DecodeHintsE");
  // No Result can be made without the library; the reader takes a throw
  // as it takes the library's own: no code read.
  if (!read) throw std::runtime_error("the QR code reader's library cannot be opened");
  return read(buffer, hints);
}

std::string Result::utf8() const {
  // A const member function is called with the object as its first argument.
  using Utf8 = std::string(const Result*);
  static Utf8* const utf8 = zxing().function<Utf8>("_ZNK5ZXing6Result4utf8B5cxx11Ev");
  return utf8 ? utf8(this) : std::string();
}

}  // namespace ZXing

QRcode* QRcode_encodeString(const char* string, int version, QRecLevel level, QRencodeMode hint, int casesensitive) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(qrencode(), QRcode_encodeString), nullptr, string, version, level, hint,
                         casesensitive);
}

void QRcode_free(QRcode* qrcode) {
  if (auto* f = TALVIR_LAZY_FUNCTION(qrencode(), QRcode_free)) f(qrcode);
}
