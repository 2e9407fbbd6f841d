#pragma once
// The one look at a file before it is sent: a regular file of at most
// 2,000,000,000 bytes with a usable display name; its first 16 bytes give its
// kind and MIME type from our own signature table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace talvir::parcel {

inline constexpr uint64_t kMaxAttachmentSize = 2'000'000'000;
inline constexpr size_t kSniffHeadSize = 16;
inline constexpr size_t kMaxNameBytes = 255;

enum class AttachmentKind : uint8_t { Image = 0, Video = 1, Audio = 2, Document = 3, Other = 4 };

struct AttachmentProbe {
  std::string name;         // cleaned, 1 to 255 bytes of UTF-8
  std::string source_path;  // as the caller gave it
  AttachmentKind kind = AttachmentKind::Other;
  std::string mime;
  uint64_t plain_size = 0;
  uint64_t frame_count = 0;
  uint64_t part_count = 0;
  uint64_t sealed_size = 0;
};

enum class ProbeError : uint8_t { Unreadable, TooLarge, NoName };
std::string_view probe_error_name(ProbeError e);  // "Unreadable", "TooLarge", "NoName"

Result<AttachmentProbe, ProbeError> probe_attachment_file(std::string_view path,
                                                          const std::optional<std::string>& display_name);

// Drops control and bidirectional formatting characters, turns "/" and "\"
// into "_", trims white space and outer dots, and cuts below 256 bytes at a
// character boundary. None when nothing is left.
std::optional<std::string> sanitize_file_name(std::string_view name);

struct SniffedType {
  AttachmentKind kind;
  std::string_view mime;
  bool operator==(const SniffedType&) const = default;
};
// Total: a head that matches no signature is "application/octet-stream".
SniffedType sniff_mime(ByteView head);

}  // namespace talvir::parcel
