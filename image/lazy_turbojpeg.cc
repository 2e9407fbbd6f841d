// Stand-ins for the libturbojpeg functions the camera and picture code call:
// the library is opened at the first JPEG read or written
// (base/lazy_library.h). Without it every handle fails to be made.
#include <turbojpeg.h>

#include "base/lazy_library.h"

namespace {

talvir::LazyLibrary& turbojpeg() {
  static talvir::LazyLibrary lib(TALVIR_SONAME_TURBOJPEG);
  return lib;
}

}  // namespace

tjhandle tjInitCompress() {
  auto* f = TALVIR_LAZY_FUNCTION(turbojpeg(), tjInitCompress);
  return f ? f() : nullptr;
}

tjhandle tjInitDecompress() {
  auto* f = TALVIR_LAZY_FUNCTION(turbojpeg(), tjInitDecompress);
  return f ? f() : nullptr;
}

// The ones below take a handle, which only a loaded library gives.
int tjCompress2(tjhandle handle, const unsigned char* srcBuf, int width, int pitch, int height, int pixelFormat,
                unsigned char** jpegBuf, unsigned long* jpegSize, int jpegSubsamp, int jpegQual, int flags) {
  auto* f = TALVIR_LAZY_FUNCTION(turbojpeg(), tjCompress2);
  return f ? f(handle, srcBuf, width, pitch, height, pixelFormat, jpegBuf, jpegSize, jpegSubsamp, jpegQual, flags) : -1;
}

int tjDecompressHeader3(tjhandle handle, const unsigned char* jpegBuf, unsigned long jpegSize, int* width, int* height,
                        int* jpegSubsamp, int* jpegColorspace) {
  auto* f = TALVIR_LAZY_FUNCTION(turbojpeg(), tjDecompressHeader3);
  return f ? f(handle, jpegBuf, jpegSize, width, height, jpegSubsamp, jpegColorspace) : -1;
}

int tjDecompress2(tjhandle handle, const unsigned char* jpegBuf, unsigned long jpegSize, unsigned char* dstBuf,
                  int width, int pitch, int height, int pixelFormat, int flags) {
  auto* f = TALVIR_LAZY_FUNCTION(turbojpeg(), tjDecompress2);
  return f ? f(handle, jpegBuf, jpegSize, dstBuf, width, pitch, height, pixelFormat, flags) : -1;
}

int tjDestroy(tjhandle handle) {
  auto* f = TALVIR_LAZY_FUNCTION(turbojpeg(), tjDestroy);
  return f ? f(handle) : -1;
}

void tjFree(unsigned char* buffer) {
  if (auto* f = TALVIR_LAZY_FUNCTION(turbojpeg(), tjFree)) f(buffer);
}

int tjGetErrorCode(tjhandle handle) {
  auto* f = TALVIR_LAZY_FUNCTION(turbojpeg(), tjGetErrorCode);
  return f ? f(handle) : TJERR_FATAL;
}
