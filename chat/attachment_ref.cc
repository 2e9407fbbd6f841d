/*
 * Turns an AttachmentRef into JSON and back. The writer emits the members by name; the reader
 * hands a field table to kStoredReader, which calls back with an index and a value for
 * read_attachment_ref_field to store. The table, the switch and the written keys must agree, since
 * the index is the only link between a table entry and its case.
 */
#include "chat/attachment_ref.h"

namespace talvir::chat {
namespace {}  // namespace

namespace detail {
// The optional fields are Defaulted: absent in an object or missing at the
// end of an array, they stay empty.
const JsonField kAttachmentRefFields[kAttachmentRefFieldCount] = {
    {"attachment_id"},
    {"kind"},
    {"size"},
    {"mime"},
    {"filename"},
    {"blurhash", kDefaulted},
    {"duration_secs", kDefaulted},
    {"width", kDefaulted},
    {"height", kDefaulted},
};

// `i` is a position in kAttachmentRefFields, so 5 means "blurhash" and 7 means "width". On a
// failed read TALVIR_TRY returns the error before the member is assigned.
Result<void, JsonError> read_attachment_ref_field(size_t i, const JsonValue& x, AttachmentRef& a) {
  switch (i) {
    case 0: {
      TALVIR_TRY(b, kStoredReader.byte_array<16>(x));
      a.attachment_id = AttachmentId(b);
      return {};
    }
    case 1: {
      TALVIR_TRY(k, kStoredReader.u8(x));
      a.kind = k;
      return {};
    }
    case 2: {
      TALVIR_TRY(s, kStoredReader.u64(x));
      a.size = s;
      return {};
    }
    case 3: {
      TALVIR_TRY(s, kStoredReader.string(x));
      a.mime = std::move(s);
      return {};
    }
    case 4: {
      TALVIR_TRY(s, kStoredReader.string(x));
      a.filename = std::move(s);
      return {};
    }
    case 5: {
      TALVIR_TRY(s, kStoredReader.optional_string(&x));
      a.blurhash = std::move(s);
      return {};
    }
    case 6: {
      TALVIR_TRY(n, kStoredReader.optional_u32(&x));
      a.duration_secs = n;
      return {};
    }
    case 7: {
      TALVIR_TRY(n, kStoredReader.optional_u32(&x));
      a.width = n;
      return {};
    }
    // Takes 8, "height", and also any index past it: a field added to the table without its own
    // case would overwrite height.
    default: {
      TALVIR_TRY(n, kStoredReader.optional_u32(&x));
      a.height = n;
      return {};
    }
  }
}
}  // namespace detail

// The caller must have an object open in `w`.
void write_attachment_ref_members(JsonWriter& w, const AttachmentRef& a) {
  w.bytes_field("attachment_id", a.attachment_id.view());
  w.field("kind", a.kind).field("size", a.size).field("mime", a.mime).field("filename", a.filename);
  w.field("blurhash", a.blurhash).field("duration_secs", a.duration_secs);
  w.field("width", a.width).field("height", a.height);
}

void write_attachment_ref(JsonWriter& w, const AttachmentRef& a) {
  w.begin_object();
  write_attachment_ref_members(w, a);
  w.end_object();
}

std::string attachment_ref_json(const AttachmentRef& a) {
  JsonWriter w;
  write_attachment_ref(w, a);
  return w.take();
}

Result<AttachmentRef, JsonError> read_attachment_ref(const JsonValue& v) {
  static const JsonRecordSpec kSpec{"AttachmentRef", detail::kAttachmentRefFields};
  AttachmentRef a;
  // Fills a local that is returned only when the whole record reads, so the caller never sees a
  // half-filled one.
  TALVIR_TRY_VOID(kStoredReader.record(v, kSpec, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    return detail::read_attachment_ref_field(i, x, a);
  }));
  return a;
}

}  // namespace talvir::chat
