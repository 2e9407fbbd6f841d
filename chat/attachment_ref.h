#pragma once
// One attachment of a chat message as the history keeps it. The same JSON
// form stands alone in stored rows and inline in a message's descriptors.
#include <cstdint>
#include <optional>
#include <string>

#include "base/ids.h"
#include "base/json.h"
#include "base/json_read.h"

namespace talvir::chat {

struct AttachmentRef {
  AttachmentId attachment_id;
  uint8_t kind = 0;  // 1 image, 2 video, 3 audio, 4 document, anything else a plain file
  uint64_t size = 0;
  std::string mime;
  std::string filename;
  std::optional<std::string> blurhash;
  std::optional<uint32_t> duration_secs;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  bool operator==(const AttachmentRef&) const = default;
};

// Writes the nine key-value pairs (no braces), for callers that add keys of
// their own to the same object.
void write_attachment_ref_members(JsonWriter& w, const AttachmentRef& a);
// The standalone object.
void write_attachment_ref(JsonWriter& w, const AttachmentRef& a);
std::string attachment_ref_json(const AttachmentRef& a);

// Reads the standalone form: an object, or an array of 5 to 9 values.
Result<AttachmentRef, JsonError> read_attachment_ref(const JsonValue& v);

namespace detail {
// The nine fields in declaration order, for readers of flat objects that
// embed them; `read_attachment_ref_field` reads field `i` into `a`.
inline constexpr size_t kAttachmentRefFieldCount = 9;
extern const JsonField kAttachmentRefFields[kAttachmentRefFieldCount];
Result<void, JsonError> read_attachment_ref_field(size_t i, const JsonValue& x, AttachmentRef& a);
}  // namespace detail

}  // namespace talvir::chat
