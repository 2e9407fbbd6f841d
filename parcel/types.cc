/*
 * Gives parcel states and errors their fixed wording. ParcelError::io reduces an errno to the text
 * of its kind, and parcel_error_text later wraps that text, so ENOENT ends up as "Io(not found)".
 * The number itself is not kept in the error.
 */
#include "parcel/types.h"

#include <cerrno>

namespace talvir::parcel {

namespace {
// Indexed by the value of ParcelState, so the order must follow the enum; a name left out would
// still compile and leave an empty entry at the end.
constexpr std::string_view kStateNames[kParcelStateCount] = {
    "Preparing", "Uploading", "Committed",  "DescriptorAcceptedByRelay", "Announced", "Downloading", "Ready",
    "Failed",    "Cancelled", "Unavailable"};
}  // namespace

std::string_view parcel_state_name(ParcelState s) {
  auto i = static_cast<size_t>(s);
  // kParcelStateNoRecord is 10, one past the table, so it reads as "Unknown".
  return i < kParcelStateCount ? kStateNames[i] : std::string_view("Unknown");
}

std::span<const std::string_view> parcel_state_names() { return kStateNames; }

std::string_view io_kind_text(int e) {
  switch (e) {
    case ENOENT: return "not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "already exists";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case ENOTEMPTY: return "directory not empty";
    case ENOSPC: return "no storage space";
    case EDQUOT: return "quota exceeded";
    case EROFS: return "read-only filesystem";
    case ELOOP: return "filesystem loop";
    case ENAMETOOLONG: return "invalid filename";
    case EINVAL: return "invalid input parameter";
    case EINTR: return "operation interrupted";
    case EFBIG: return "file too large";
    case EBUSY: return "resource busy";
    case ENOMEM: return "out of memory";
    case EXDEV: return "cross-device link";
    case EMLINK: return "too many links";
    case ETXTBSY: return "executable file busy";
    default: return "other error";
  }
}

ParcelError ParcelError::io_eof() { return ParcelError{Kind::Io, "unexpected end of file", 0}; }

ParcelError ParcelError::io(int errno_value) {
  // Errors compare by this text, so EACCES and EPERM give equal ParcelErrors.
  return ParcelError{Kind::Io, std::string(io_kind_text(errno_value)), 0};
}

std::string parcel_error_text(const ParcelError& e) {
  switch (e.kind) {
    case ParcelError::Kind::Io: return "Io(" + e.text + ")";
    case ParcelError::Kind::SourceUnreadable: return "SourceUnreadable";
    // The uint8_t reason is promoted to int, so 0 prints as a digit and not as a character.
    case ParcelError::Kind::StoreUnavailable: return "StoreUnavailable(" + std::to_string(e.reason) + ")";
    case ParcelError::Kind::Integrity: return "Integrity";
    case ParcelError::Kind::NotFound: return "NotFound";
    case ParcelError::Kind::PartMissing: return "PartMissing";
  }
  // Reached when kind holds a value outside the enum. With no default above, a compiler can warn
  // about a kind left unhandled.
  return "Unknown";
}

}  // namespace talvir::parcel
