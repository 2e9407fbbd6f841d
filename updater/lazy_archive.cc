// Stand-ins for the libarchive functions that unpack an AppImage update:
// the library is opened when an update is first unpacked
// (base/lazy_library.h). Without it no archive can be read, and the update
// fails as an archive that does not read.
#include <archive.h>
#include <archive_entry.h>

#include "base/lazy_library.h"

namespace {

TALVIR_LAZY_LIBRARY(libarchive, TALVIR_SONAME_ARCHIVE)

}  // namespace

// C linkage: a stand-in whose parameters differ from the header's is an
// error, not an overload that leaves the real name undefined.
extern "C" {

archive* archive_read_new() { return talvir::call_or(TALVIR_LAZY_FUNCTION(libarchive(), archive_read_new), nullptr); }

// The ones below take an archive only a loaded library made.
int archive_read_free(archive* a) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libarchive(), archive_read_free), ARCHIVE_FATAL, a);
}

int archive_read_support_filter_gzip(archive* a) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libarchive(), archive_read_support_filter_gzip), ARCHIVE_FATAL, a);
}

int archive_read_support_format_tar(archive* a) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libarchive(), archive_read_support_format_tar), ARCHIVE_FATAL, a);
}

int archive_read_open_memory(archive* a, const void* buffer, size_t size) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libarchive(), archive_read_open_memory), ARCHIVE_FATAL, a, buffer, size);
}

const char* archive_error_string(archive* a) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libarchive(), archive_error_string), nullptr, a);
}

int archive_read_next_header(archive* a, archive_entry** entry) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libarchive(), archive_read_next_header), ARCHIVE_FATAL, a, entry);
}

la_ssize_t archive_read_data(archive* a, void* buffer, size_t size) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libarchive(), archive_read_data), ARCHIVE_FATAL, a, buffer, size);
}

const char* archive_entry_pathname(archive_entry* e) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libarchive(), archive_entry_pathname), nullptr, e);
}

__LA_MODE_T archive_entry_filetype(archive_entry* e) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libarchive(), archive_entry_filetype), 0, e);
}

int archive_entry_size_is_set(archive_entry* e) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libarchive(), archive_entry_size_is_set), 0, e);
}

la_int64_t archive_entry_size(archive_entry* e) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libarchive(), archive_entry_size), 0, e);
}

}  // extern "C"
