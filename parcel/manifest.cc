/*
 * Turns a group's list of parcel records into compact JSON, seals it and writes it as one file,
 * and undoes those steps on load. Saving runs encode, seal, wipe, then atomic replace; loading
 * runs read, open, decode, wipe, then the version check. Reading is driven by the field tables: a
 * callback receives a field's position in its table and picks the member to fill from that number
 * alone. The plaintext holds each record's `dek`, so load and save wipe it before they look at the
 * result of the step that used it.
 */
#include "parcel/manifest.h"

#include <cerrno>

#include "base/fs.h"
#include "base/hex.h"
#include "base/labels.h"
#include "parcel/store.h"
#include "sealer/sealer.h"

namespace talvir::parcel {
namespace fsys = std::filesystem;
namespace {

// A field's position here is the number that the switch in read_parcel_record receives: "dek" is
// entry 3 and is read by `case 3`, and "generation" is entry 13 and falls to `default`. Inserting
// or moving an entry means renumbering those cases. Fields without JsonPresence::Optional must be
// present.
constexpr JsonField kRecordFields[] = {{"attachment_id"},
                                       {"binding_id"},
                                       {"locator"},
                                       {"dek"},
                                       {"stream_nonce"},
                                       {"plain_size"},
                                       {"peer_lo"},
                                       {"peer_hi"},
                                       {"client_txn_id"},
                                       {"source_path", JsonPresence::Optional},
                                       {"handle", JsonPresence::Optional},
                                       {"grant", JsonPresence::Optional},
                                       {"state"},
                                       {"generation"}};
constexpr JsonRecordSpec kRecordSpec{"ParcelRecord", kRecordFields};

constexpr JsonField kManifestFields[] = {{"version"}, {"records"}};
constexpr JsonRecordSpec kManifestSpec{"ManifestDisk", kManifestFields};

// read_grant compares with these by index, 0 for Sender and 1 for Recipient, and write_grant
// spells the same two names itself, so a rename has to happen in both places.
constexpr std::string_view kGrantVariants[] = {"Sender", "Recipient"};
// Position 0 is the number and the rest are strings; read_grant relies on this and maps position i
// to its string i - 1.
constexpr JsonField kSenderFields[] = {{"expires_unix"}, {"upload"}, {"download"}, {"revoke"}};
constexpr JsonField kRecipientFields[] = {{"expires_unix"}, {"download"}};

// Opens two nested objects, the outer one holding just the variant name, which is why the end
// closes two. A Recipient's `upload` and `revoke` are not written, so a grant of that kind comes
// back equal only if both were empty.
void write_grant(JsonWriter& w, const ParcelGrant& g) {
  w.begin_object();
  if (g.kind == ParcelGrant::Kind::Sender) {
    w.key("Sender").begin_object();
    w.field("expires_unix", g.expires_unix).field("upload", g.upload).field("download", g.download);
    w.field("revoke", g.revoke);
  } else {
    w.key("Recipient").begin_object();
    w.field("expires_unix", g.expires_unix).field("download", g.download);
  }
  w.end_object().end_object();
}

// Externally tagged: an object of one member named after the variant.
Result<ParcelGrant, JsonError> read_grant(const JsonReader& r, const JsonValue& v) {
  if (!v.is_object()) return err(r.invalid_type(v, "enum ParcelGrant"));
  auto members = v.members_in_text_order();
  // This refuses an empty object and one naming both variants, and it makes the access to
  // members[0] below valid.
  if (members.size() != 1) return err(r.invalid_value(v, "map with a single key"));
  // The value 2 stands for a name that matches neither variant.
  const size_t variant = members[0].key == kGrantVariants[0] ? 0 : members[0].key == kGrantVariants[1] ? 1 : 2;
  if (variant == 2) return err(r.unknown_variant(members[0].key, kGrantVariants, v));
  const JsonValue& content = members[0].value;
  ParcelGrant g;
  g.kind = variant == 0 ? ParcelGrant::Kind::Sender : ParcelGrant::Kind::Recipient;
  if (!content.is_object())
    return err(r.invalid_type(
        content, variant == 0 ? "struct variant ParcelGrant::Sender" : "struct variant ParcelGrant::Recipient"));
  std::string* const sender_strings[] = {&g.upload, &g.download, &g.revoke};
  // For a Sender, "revoke" is position 3 and lands in sender_strings[2]. For a Recipient the only
  // string position is 1, which is `download`.
  auto read = [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    if (i == 0) {
      TALVIR_TRY(n, r.u64(x));
      g.expires_unix = n;
      return {};
    }
    TALVIR_TRY(s, r.string(x));
    *(variant == 0 ? sender_strings[i - 1] : &g.download) = std::move(s);
    return {};
  };
  if (variant == 0) {
    TALVIR_TRY_VOID(r.fields(content, kSenderFields, read));
  } else {
    TALVIR_TRY_VOID(r.fields(content, kRecipientFields, read));
  }
  return g;
}

// Reads exactly N bytes: a JSON array of 31 numbers is refused for a 32-byte `dek`. `out` is
// assigned only after success, so a failed read leaves it as it was.
template <size_t N>
Result<void, JsonError> read_id(const JsonReader& r, const JsonValue& x, std::array<uint8_t, N>& out) {
  TALVIR_TRY(b, r.byte_array<N>(x));
  out = b;
  return {};
}

}  // namespace

// Sealing and opening both build their associated data here. A change to the label or to the order
// makes every MANIFEST already on disk fail to open.
Bytes manifest_aad(const GroupId& group) {
  Bytes aad(labels::kParcelManifestPurpose.begin(), labels::kParcelManifestPurpose.end());
  aad.insert(aad.end(), group.bytes().begin(), group.bytes().end());
  return aad;
}

fsys::path manifest_path(const fsys::path& data_root, const GroupId& group) {
  return parcel_group_dir(data_root, group) / "MANIFEST";
}

void write_parcel_record(JsonWriter& w, const ParcelRecord& r) {
  w.begin_object();
  w.bytes_field("attachment_id", r.attachment_id.view());
  w.bytes_field("binding_id", r.binding_id);
  w.field("locator", r.locator);
  w.bytes_field("dek", r.dek.view());
  w.bytes_field("stream_nonce", r.stream_nonce);
  w.field("plain_size", r.plain_size);
  w.bytes_field("peer_lo", r.peer_lo.view());
  w.bytes_field("peer_hi", r.peer_hi.view());
  w.field("client_txn_id", r.client_txn_id);
  w.field("source_path", r.source_path);
  w.field("handle", r.handle);
  // An absent grant is written as null rather than left out, so each record carries the same 14
  // members.
  w.key("grant");
  if (r.grant)
    write_grant(w, *r.grant);
  else
    w.null();
  w.field("state", parcel_state_name(r.state));
  w.field("generation", r.generation);
  w.end_object();
}

Result<ParcelRecord, JsonError> read_parcel_record(const JsonValue& v) {
  const JsonReader r = JsonReader::stored();
  ParcelRecord rec;
  // Scratch space shared by cases 0, 6 and 7. Each of them returns on a failed read before using
  // it, so bytes from an earlier field never end up in another one.
  std::array<uint8_t, 16> id{};
  TALVIR_TRY_VOID(r.record(v, kRecordSpec, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    switch (i) {
      case 0:
        TALVIR_TRY_VOID(read_id(r, x, id));
        rec.attachment_id = AttachmentId(id);
        return {};
      case 1: return read_id(r, x, rec.binding_id);
      case 2: {
        TALVIR_TRY(s, r.string(x));
        rec.locator = std::move(s);
        return {};
      }
      case 3: {
        // The key passes through a stack array. The outcome is kept in `got` instead of being
        // returned at once, so that the array is wiped after a failed read as well.
        std::array<uint8_t, kDekSize> dek{};
        auto got = read_id(r, x, dek);
        rec.dek = SecretBytes(ByteView(dek));
        secure_wipe(dek.data(), dek.size());
        return got;
      }
      case 4: return read_id(r, x, rec.stream_nonce);
      case 5: {
        TALVIR_TRY(n, r.u64(x));
        rec.plain_size = n;
        return {};
      }
      case 6:
        TALVIR_TRY_VOID(read_id(r, x, id));
        rec.peer_lo = ParticipantId(id);
        return {};
      case 7:
        TALVIR_TRY_VOID(read_id(r, x, id));
        rec.peer_hi = ParticipantId(id);
        return {};
      case 8: {
        TALVIR_TRY(n, r.u64(x));
        rec.client_txn_id = n;
        return {};
      }
      case 9: {
        TALVIR_TRY(s, r.optional_string(&x));
        rec.source_path = std::move(s);
        return {};
      }
      case 10: {
        TALVIR_TRY(s, r.optional_string(&x));
        rec.handle = std::move(s);
        return {};
      }
      case 11: {
        TALVIR_TRY(g, r.optional(&x, [&](const JsonValue& y) { return read_grant(r, y); }));
        rec.grant = std::move(g);
        return {};
      }
      case 12: {
        // The enumeration yields a position in parcel_state_names(), which is cast straight to
        // ParcelState, so the names must stay in the order of the enumerators.
        TALVIR_TRY(s, r.enumeration(x, parcel_state_names()));
        rec.state = static_cast<ParcelState>(s);
        return {};
      }
      default: {
        TALVIR_TRY(n, r.u64(x));
        rec.generation = n;
        return {};
      }
    }
  }));
  // This waits until the whole record is read because it compares two fields. An id of byte 171
  // followed by fifteen zeros needs the locator "ab" followed by thirty zeros; the same digits in
  // upper case are refused.
  if (rec.locator != rec.attachment_id.to_hex())
    return err(r.invalid_value_text(debug_quote(rec.locator), "the attachment id in hex", v));
  return rec;
}

std::string encode_manifest(const std::vector<ParcelRecord>& records) {
  // Sized up front so that no reallocation leaves a partial copy of the keys
  // behind: the fixed members of a record stay below 1 KiB, and a string
  // grows at most sixfold when escaped.
  size_t bound = 64;
  for (const ParcelRecord& r : records) {
    // Every member of free length has to be counted here; a new string field left out could
    // outgrow the bound.
    size_t text = r.locator.size() + r.source_path.value_or("").size() + r.handle.value_or("").size();
    if (r.grant) text += r.grant->upload.size() + r.grant->download.size() + r.grant->revoke.size();
    // With a 32-byte locator, an 8-byte source path, a 3-byte handle and no grant, `text` is 43,
    // so the record adds 1024 + 258 = 1282 and a list of just that record gets 1346.
    bound += 1024 + 6 * text;
  }
  JsonWriter w(bound);
  w.begin_object();
  w.field("version", kManifestVersion);
  w.key("records").begin_array();
  for (const ParcelRecord& r : records) write_parcel_record(w, r);
  w.end_array().end_object();
  return w.take();
}

// One refused record fails the whole list. The version is only read here; load_manifest is what
// compares it.
Result<ManifestDisk, JsonError> decode_manifest(ByteView plaintext) {
  TALVIR_TRY(v, parse_json(plaintext));
  const JsonReader r = JsonReader::stored();
  ManifestDisk m;
  TALVIR_TRY_VOID(r.record(v, kManifestSpec, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    if (i == 0) {
      TALVIR_TRY(n, r.u8(x));
      m.version = n;
      return {};
    }
    TALVIR_TRY(list, r.sequence(x, [](const JsonValue& y) { return read_parcel_record(y); }));
    m.records = std::move(list);
    return {};
  }));
  return m;
}

Result<std::optional<std::vector<ParcelRecord>>, ParcelError> load_manifest(const fsys::path& data_root,
                                                                            ByteView data_key, const GroupId& group) {
  using Records = std::optional<std::vector<ParcelRecord>>;
  const auto not_found = ParcelError::of(ParcelError::Kind::NotFound);
  auto blob = read_file(manifest_path(data_root, group));
  if (!blob.ok()) {
    // A missing file is a success without a value, which differs from a MANIFEST holding zero
    // records: that gives an empty vector.
    if (blob.error().code == ENOENT) return Records();
    return err(ParcelError::io(blob.error().code));
  }
  if (data_key.size() != kDekSize) return err(not_found);
  sealer::Sealer s;
  s.add_key(sealer::KEY_ID_PARCEL_MANIFEST, data_key);
  auto plain = s.open(sealer::KEY_ID_PARCEL_MANIFEST, *blob, manifest_aad(group));
  if (!plain.ok()) return err(not_found);
  auto disk = decode_manifest(*plain);
  // Wiped before the result is examined, so a text that fails to decode is cleared too.
  secure_wipe(*plain);
  if (!disk.ok() || disk->version != kManifestVersion) return err(not_found);
  return Records(std::move(disk->records));
}

// The given list replaces everything stored for the group, so a record left out of it is gone
// after the save.
Result<void, ParcelError> save_manifest(const fsys::path& data_root, ByteView data_key, const GroupId& group,
                                        const std::vector<ParcelRecord>& records) {
  const fsys::path dir = parcel_group_dir(data_root, group);
  auto made = create_dir_all(dir);
  if (!made.ok()) return err(ParcelError::io(made.error().code));
  if (data_key.size() != kDekSize) return err(ParcelError::of(ParcelError::Kind::Integrity));
  std::string json = encode_manifest(records);
  sealer::Sealer s;
  s.add_key(sealer::KEY_ID_PARCEL_MANIFEST, data_key);
  auto blob = s.seal(sealer::KEY_ID_PARCEL_MANIFEST, as_bytes(json), manifest_aad(group));
  secure_wipe(json.data(), json.size());
  if (!blob.ok()) return err(ParcelError::of(ParcelError::Kind::Integrity));
  AtomicWriteOptions opts;
  opts.temp_name = AtomicWriteOptions::TempName::kReplaceExtension;  // "MANIFEST.tmp"
  opts.no_follow_temp = true;
  // The file name must stay the one manifest_path gives, since load_manifest reads through that
  // function.
  auto w = write_file_atomic(dir / "MANIFEST", *blob, opts);
  if (!w.ok()) return err(ParcelError::io(w.error().code));
  return {};
}

}  // namespace talvir::parcel
