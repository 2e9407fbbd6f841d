// Stand-ins for the libturbojpeg functions the camera and picture code call:
// the library is opened at the first JPEG read or written
// (base/lazy_library.h). Without it every handle fails to be made.
#include <turbojpeg.h>

#include "base/lazy_library.h"

namespace {

TALVIR_LAZY_LIBRARY(turbojpeg, TALVIR_SONAME_TURBOJPEG)

}  // namespace

tjhandle tjInitCompress() { return talvir::call_or(TALVIR_LAZY_FUNCTION(turbojpeg(), tjInitCompress), nullptr); }

tjhandle tjInitDecompress() { return talvir::call_or(TALVIR_LAZY_FUNCTION(turbojpeg(), tjInitDecompress), nullptr); }

// The ones below take a handle, which only a loaded library gives.
int tjCompress2(tjhandle handle, const unsigned char* srcBuf, int width, int pitch, int height, int pixelFormat,
                unsigned char** jpegBuf, unsigned long* jpegSize, int jpegSubsamp, int jpegQual, int flags) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(turbojpeg(), tjCompress2), -1, handle, srcBuf, width, pitch, height,
                         pixelFormat, jpegBuf, jpegSize, jpegSubsamp, jpegQual, flags);
}

int tjDecompressHeader3(tjhandle handle, const unsigned char* jpegBuf, unsigned long jpegSize, int* width, int* height,
                        int* jpegSubsamp, int* jpegColorspace) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(turbojpeg(), tjDecompressHeader3), -1, handle, jpegBuf, jpegSize, width,
                         height, jpegSubsamp, jpegColorspace);
}

int tjDecompress2(tjhandle handle, const unsigned char* jpegBuf, unsigned long jpegSize, unsigned char* dstBuf,
                  int width, int pitch, int height, int pixelFormat, int flags) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(turbojpeg(), tjDecompress2), -1, handle, jpegBuf, jpegSize, dstBuf, width,
                         pitch, height, pixelFormat, flags);
}

int tjDestroy(tjhandle handle) { return talvir::call_or(TALVIR_LAZY_FUNCTION(turbojpeg(), tjDestroy), -1, handle); }

void tjFree(unsigned char* buffer) {
  if (auto* f = TALVIR_LAZY_FUNCTION(turbojpeg(), tjFree)) f(buffer);
}

int tjGetErrorCode(tjhandle handle) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(turbojpeg(), tjGetErrorCode), TJERR_FATAL, handle);
}
