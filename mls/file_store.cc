/*
 * Turns ids into file names and associated data, seals or opens the contents, and reads or writes
 * them in one directory. Reads and writes of an object must build the same name and the same
 * associated data, which is why small helpers shared by both sides make them. Group states and
 * epoch records take a detour: between begin_transaction and take_transaction or end_transaction
 * they collect in the slot, which several handles may share under its mutex. Reads look only at
 * the disk, so a staged write is not visible to them. The adapters at the end check group ids and
 * turn PersistError into the protocol layer's StorageError.
 */
#include "mls/file_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>
#include <span>
#include <system_error>

#include "base/endian.h"
#include "base/fs_unsynced.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/labels.h"

namespace talvir::mls {
namespace fsys = std::filesystem;

// ---- PersistError

PersistError PersistError::from_io(IoError e) { return PersistError{Kind::Io, std::move(e), {}}; }
PersistError PersistError::io_text(std::string text) { return from_io(IoError{0, std::move(text)}); }
PersistError PersistError::crypto() { return PersistError{Kind::Crypto, {}, {}}; }
PersistError PersistError::codec(std::string text) { return PersistError{Kind::Codec, {}, std::move(text)}; }

std::string PersistError::text() const {
  switch (kind) {
    case Kind::Io: return "disk io: " + io.message();
    case Kind::Crypto: return "seal/open failed";
    case Kind::Codec: break;
  }
  // Codec leaves the switch by break so that the function ends in a return on every path; a new
  // kind without a case of its own would be reported as a codec error.
  return "codec: " + detail;
}

std::string PersistError::debug() const {
  switch (kind) {
    case Kind::Io: return "Io(" + debug_quote(io.message()) + ")";
    case Kind::Crypto: return "Crypto";
    case Kind::Codec: break;
  }
  return "Codec(" + debug_quote(detail) + ")";
}

namespace {

// Nothing separates label and id, so the split is clear only because the ids passed here have a
// fixed size. Each kind of file brings its own label constant.
Bytes labelled(std::string_view label, ByteView id) {
  Bytes a(label.begin(), label.end());
  a.insert(a.end(), id.begin(), id.end());
  return a;
}

// substr clamps the length, so a string shorter than the prefix compares unequal instead of
// failing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The size test must come first: with a shorter string the subtraction would wrap around and
  // substr would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// An unsigned decimal as a standard parse reads it: an optional "+", then
// digits only, within 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
  // from_chars takes no plus sign itself, so exactly one is dropped here: "+5" reads as 5, while
  // "++5" and "+" are refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing characters such as "12x", which from_chars alone would accept
  // as 12; a number above 64 bits arrives as an error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The prefix keeps a group's identity ("g_") and a join's identity ("j_") in different files even
// when the id bytes are equal.
std::string identity_name(std::string_view prefix, ByteView id) {
  return std::string(prefix) + hex_encode(id) + ".identity";
}
std::string call_key_name(const GroupId& g) { return "g_" + g.to_hex() + ".callhpke"; }
std::string rosters_name(const GroupId& g) { return "g_" + g.to_hex() + ".rosters"; }
std::string key_package_name(ByteView ref) { return "kp_" + hex_encode(ref) + ".bin"; }

// The plaintext of an identity file: the participant id, then the secret key.
SecretBytes identity_plaintext(const ParticipantId& pid, ByteView secret_key) {
  SecretBytes p(pid.view());
  p.append(secret_key);
  return p;
}

// The inverse of identity_plaintext. Its callers return the result as it is, so a file that opens
// but is too short gives the same empty answer as an absent one.
std::optional<ContourIdentityFile> split_identity(const SecretBytes& plain) {
  // Equality is refused too: a participant id with no key bytes after it is not an identity.
  if (plain.size() <= ParticipantId::kSize) return std::nullopt;
  ContourIdentityFile out;
  // The size check above makes this view exactly kSize bytes long; the result is dereferenced
  // without another test.
  out.pid = *ParticipantId::from_bytes(plain.view().first(ParticipantId::kSize));
  out.secret_key = SecretBytes(plain.view().subspan(ParticipantId::kSize));
  return out;
}

constexpr size_t kCallKeySize = 32;

}  // namespace

std::string group_state_name(ByteView group_id) { return "g_" + hex_encode(group_id) + ".state"; }
namespace {
// These bytes are part of what stored states are sealed under; with a different text those states
// would no longer open in the marked form.
constexpr std::string_view kCountsOnClaims = "claims";
}
// The two forms differ in length: for a 16-byte id the plain one has 16 bytes, the marked one 16 +
// 1 + 6 = 23. A state sealed under one does not open under the other, and claim_list_missing and
// read_state use this to tell them apart.
Bytes group_state_aad(ByteView group_id, bool counts_on_claims) {
  Bytes a(group_id.begin(), group_id.end());
  if (!counts_on_claims) return a;
  a.push_back(0x00);
  a.insert(a.end(), kCountsOnClaims.begin(), kCountsOnClaims.end());
  return a;
}
std::string group_claims_name(ByteView group_id) { return "g_" + hex_encode(group_id) + ".batches"; }
// The file name is part of the associated data, so a file moved to another name no longer opens.
// The name comes last, after a fixed-size form byte, and needs no length of its own.
Bytes incoming_batch_purpose_aad(uint8_t form, std::string_view name) {
  Bytes a(labels::kMlsIncomingBatchPurpose.begin(), labels::kMlsIncomingBatchPurpose.end());
  a.push_back(0x00);
  a.push_back(form);
  a.insert(a.end(), name.begin(), name.end());
  return a;
}
Bytes group_claims_aad(const std::string& name) { return incoming_batch_purpose_aad(0x03, name); }
// The epoch is written in decimal without padding, so names do not sort by epoch; highest_epoch
// parses the number back out.
std::string group_epoch_name(ByteView group_id, uint64_t epoch) {
  return "g_" + hex_encode(group_id) + ".e_" + std::to_string(epoch) + ".epoch";
}
// The epoch follows the id as eight big-endian bytes, so 258 ends in 01 02. With a 16-byte id this
// makes 24 bytes, a length neither form of group_state_aad has, so a record cannot be opened as a
// state.
Bytes group_epoch_aad(ByteView group_id, uint64_t epoch) {
  ByteWriter w(group_id.size() + 8);
  w.bytes(group_id).u64be(epoch);
  return w.take();
}

// ---- the store

MlsFileStore::MlsFileStore(fsys::path dir, SecretBytes key)
    : dir_(std::move(dir)), key_(std::move(key)), slot_(std::make_shared<Slot>()) {
  // The key goes into this handle's sealer and also stays in key_, because copy() needs it to
  // build another handle.
  sealer_.add_key(sealer::KEY_ID_MLS_STATE, key_);
}

PersistResult<MlsFileStore> MlsFileStore::create(const fsys::path& dir, ByteView data_key) {
  // Only the length is checked. A different key of 32 bytes is accepted here and shows up later as
  // Crypto errors when existing files are read.
  if (data_key.size() != 32) return err(PersistError::codec("data key length"));
  if (auto c = create_dir_all(dir); !c.ok()) return err(PersistError::from_io(c.error()));
  return MlsFileStore(dir, SecretBytes(data_key));
}

MlsFileStore MlsFileStore::copy() const { return MlsFileStore(dir_, key_); }

// Replaces the pointer only: whatever was staged in the former slot is not carried over. The mutex
// lives inside the slot and does not guard slot_ itself, so do this before other threads use the
// handle.
void MlsFileStore::share_transaction_slot(const MlsFileStore& main) { slot_ = main.slot_; }

namespace {
PersistResult<void> write_sealed(sealer::Sealer& sealer, const std::filesystem::path& path, ByteView plaintext,
                                 ByteView aad, bool sync_folder) {
  // Group states run large; the buffer the cipher overwrites needs no zero-fill first.
  const size_t n = plaintext.size() + sealer::kOverhead;
  auto sealed = std::make_unique_for_overwrite<uint8_t[]>(n);
  // Sealing finishes before the disk is touched, so a failure here leaves an existing file of that
  // name as it was.
  if (!sealer.seal_into(sealer::KEY_ID_MLS_STATE, plaintext, aad, std::span<uint8_t>(sealed.get(), n)).ok())
    return err(PersistError::crypto());
  const ByteView bytes(sealed.get(), n);
  auto w = sync_folder ? write_file_atomic(path, bytes) : write_file_atomic_folder_unsynced(path, bytes);
  if (!w.ok()) return err(PersistError::from_io(w.error()));
  return {};
}
}  // namespace

PersistResult<void> MlsFileStore::write_sealed_file(std::string_view name, ByteView plaintext, ByteView aad) {
  return write_sealed(sealer_, dir_ / std::string(name), plaintext, aad, true);
}

PersistResult<void> MlsFileStore::write_sealed_file_folder_unsynced(std::string_view name, ByteView plaintext,
                                                                    ByteView aad) {
  return write_sealed(sealer_, dir_ / std::string(name), plaintext, aad, false);
}

PersistResult<std::optional<SecretBytes>> MlsFileStore::read_sealed_file(std::string_view name, ByteView aad) {
  auto blob = talvir::read_file(dir_ / std::string(name));
  if (!blob.ok()) {
    // Only ENOENT means "no such object". Other errors must stay errors, or an unreadable file
    // would be taken for a group that has no state yet.
    if (blob.error().code == ENOENT) return std::optional<SecretBytes>();
    return err(PersistError::from_io(blob.error()));
  }
  // Keeps the subtraction below from wrapping around. A blob of exactly kOverhead bytes goes on
  // and stands for an empty plaintext.
  if (blob->size() < sealer::kOverhead) return err(PersistError::crypto());
  // Opened straight into the secret's own buffer: no plaintext copy to wipe.
  SecretBytes plain(blob->size() - sealer::kOverhead);
  // A wrong key, other associated data and damaged bytes all end in the same Crypto error;
  // read_state relies on that kind to decide whether to try the older form.
  if (!sealer_.open_into(sealer::KEY_ID_MLS_STATE, *blob, aad, plain).ok()) return err(PersistError::crypto());
  return std::optional<SecretBytes>(std::move(plain));
}

PersistResult<std::vector<std::string>> MlsFileStore::list_names() const {
  std::vector<std::string> out;
  std::error_code ec;
  fsys::directory_iterator it(dir_, ec);
  // increment(ec) reports a failure through ec instead of throwing, and the check after the loop
  // then drops the partial list. Entries are not filtered by type or name, so callers match prefix
  // and suffix themselves.
  for (; !ec && it != fsys::directory_iterator(); it.increment(ec)) out.push_back(it->path().filename().string());
  if (ec) return err(PersistError::from_io(IoError{ec.value(), "list folder"}));
  return out;
}

PersistResult<void> MlsFileStore::remove_file(std::string_view name) {
  // The talvir:: qualifier is needed because the member of the same name hides the free function;
  // without it the method would look up itself.
  if (auto r = talvir::remove_file(dir_ / std::string(name)); !r.ok()) return err(PersistError::from_io(r.error()));
  return {};
}

PersistResult<bool> MlsFileStore::file_exists(std::string_view name) const {
  auto r = talvir::file_exists(dir_ / std::string(name));
  if (!r.ok()) return err(PersistError::from_io(r.error()));
  return *r;
}

PersistResult<void> MlsFileStore::sync_directory() const {
  if (auto s = sync_dir(dir_); !s.ok()) return err(PersistError::from_io(s.error()));
  return {};
}

PersistResult<void> MlsFileStore::seal_frame(Bytes& out, ByteView plaintext, ByteView aad) {
  const size_t n = plaintext.size() + sealer::kOverhead;
  // The length field has four bytes, so a larger blob could not be described. The check runs
  // before `out` is changed.
  if (n > UINT32_MAX) return err(PersistError::codec("frame too large"));
  const size_t at = out.size();
  out.resize(at + 4 + n);
  // The length counts the sealed blob without these four bytes, highest byte first: n = 300 is
  // written as 00 00 01 2C.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  if (!sealer_.seal_into(sealer::KEY_ID_MLS_STATE, plaintext, aad, std::span<uint8_t>(out).subspan(at + 4, n)).ok()) {
    // Cuts off the half-built frame, so `out` again holds just the frames it had before the call.
    out.resize(at);
    return err(PersistError::crypto());
  }
  return {};
}

// Expects the blob alone: whoever walks a file of frames strips the four length bytes first and
// passes the n bytes after them.
PersistResult<SecretBytes> MlsFileStore::open_blob(ByteView blob, ByteView aad) {
  if (blob.size() < sealer::kOverhead) return err(PersistError::crypto());
  SecretBytes plain(blob.size() - sealer::kOverhead);
  if (!sealer_.open_into(sealer::KEY_ID_MLS_STATE, blob, aad, plain).ok()) return err(PersistError::crypto());
  return plain;
}

PersistResult<void> MlsFileStore::write_file(std::string_view name, ByteView content) {
  if (auto w = write_file_atomic(dir_ / std::string(name), content); !w.ok())
    return err(PersistError::from_io(w.error()));
  return {};
}

PersistResult<void> MlsFileStore::append_file(std::string_view name, ByteView content) {
  if (auto w = append_file_synced(dir_ / std::string(name), content); !w.ok())
    return err(PersistError::from_io(w.error()));
  return {};
}

// Returns the bytes as they lie on disk, without opening them; sealed frames still have to go
// through open_blob one at a time.
PersistResult<std::optional<Bytes>> MlsFileStore::read_file(std::string_view name) const {
  auto blob = talvir::read_file(dir_ / std::string(name));
  if (!blob.ok()) {
    if (blob.error().code == ENOENT) return std::optional<Bytes>();
    return err(PersistError::from_io(blob.error()));
  }
  return std::optional<Bytes>(std::move(blob).value());
}

// ---- identities, call keys, rosters

PersistResult<std::optional<ContourIdentityFile>> MlsFileStore::read_contour_identity(const GroupId& g) {
  TALVIR_TRY(plain, read_sealed_file(identity_name("g_", g.view()), labelled(labels::kMlsIdentityPurpose, g.view())));
  if (!plain) return std::optional<ContourIdentityFile>();
  return split_identity(*plain);
}

PersistResult<void> MlsFileStore::write_contour_identity(const GroupId& g, const ParticipantId& pid,
                                                         ByteView secret_key) {
  return write_sealed_file(identity_name("g_", g.view()), identity_plaintext(pid, secret_key),
                           labelled(labels::kMlsIdentityPurpose, g.view()));
}

// Stops at the first failure. Since removing an absent file succeeds, a call that failed halfway
// can simply be repeated.
PersistResult<void> MlsFileStore::delete_contour_identity(const GroupId& g) {
  TALVIR_TRY_VOID(remove_file(identity_name("g_", g.view())));
  return remove_file(call_key_name(g));
}

PersistResult<std::optional<CallKeyFile>> MlsFileStore::read_call_key(const GroupId& g) {
  TALVIR_TRY(plain, read_sealed_file(call_key_name(g), labelled(labels::kMlsCallKeyPurpose, g.view())));
  if (!plain) return std::optional<CallKeyFile>();
  // The layout is fixed: bytes 0 to 31 are the secret key, 32 to 63 the public key. Any other
  // total than 64 is refused rather than split.
  if (plain->size() != 2 * kCallKeySize) return err(PersistError::codec("call hpke blob"));
  CallKeyFile out;
  out.secret_key = SecretBytes(plain->view().first(kCallKeySize));
  auto pub = plain->view().subspan(kCallKeySize);
  out.public_key.assign(pub.begin(), pub.end());
  return std::optional<CallKeyFile>(std::move(out));
}

PersistResult<void> MlsFileStore::write_call_key(const GroupId& g, ByteView secret_key, ByteView public_key) {
  // Both lengths are checked one by one because the file stores no boundary: 31 + 33 bytes would
  // also make 64 and pass the size check on reading, but be split in the wrong place.
  if (secret_key.size() != kCallKeySize || public_key.size() != kCallKeySize) {
    return err(PersistError::codec("call hpke key length"));
  }
  SecretBytes plain(secret_key);
  plain.append(public_key);
  return write_sealed_file(call_key_name(g), plain, labelled(labels::kMlsCallKeyPurpose, g.view()));
}

PersistResult<std::optional<ContourIdentityFile>> MlsFileStore::read_join_identity(const JoinId& j) {
  TALVIR_TRY(plain, read_sealed_file(identity_name("j_", j), labelled(labels::kMlsJoinIdentityPurpose, j)));
  if (!plain) return std::optional<ContourIdentityFile>();
  return split_identity(*plain);
}

PersistResult<void> MlsFileStore::write_join_identity(const JoinId& j, const ParticipantId& pid, ByteView secret_key) {
  return write_sealed_file(identity_name("j_", j), identity_plaintext(pid, secret_key),
                           labelled(labels::kMlsJoinIdentityPurpose, j));
}

PersistResult<void> MlsFileStore::delete_join_identity(const JoinId& j) { return remove_file(identity_name("j_", j)); }

PersistResult<std::optional<Bytes>> MlsFileStore::read_rosters(const GroupId& g) {
  TALVIR_TRY(plain, read_sealed_file(rosters_name(g), labelled(labels::kMlsRosterPurpose, g.view())));
  if (!plain) return std::optional<Bytes>();
  // Copies the contents out of the SecretBytes into ordinary Bytes; decoding them is left to the
  // caller.
  return std::optional<Bytes>(Bytes(plain->begin(), plain->end()));
}

PersistResult<void> MlsFileStore::write_rosters(const GroupId& g, ByteView encoded) {
  return write_sealed_file(rosters_name(g), encoded, labelled(labels::kMlsRosterPurpose, g.view()));
}

// ---- listing, deletion, expiry

PersistResult<std::vector<Bytes>> MlsFileStore::list_stored_groups() const {
  TALVIR_TRY(names, list_names());
  std::vector<Bytes> out;
  for (std::string_view n : names) {
    // "g_" and ".state" take 8 characters, an even number, so an even name length means an even
    // number of hex digits. A 16-byte id gives a name of 2 + 32 + 6 = 40 characters.
    if (!starts_with(n, "g_") || !ends_with(n, ".state") || n.size() <= 7 || n.size() % 2 != 0) continue;
    auto id = hex_decode(n.substr(2, n.size() - 2 - 6));
    // A middle that is not hex is passed over without an error, since other files may share the
    // directory.
    if (id) out.push_back(std::move(*id));
  }
  return out;
}

PersistResult<std::vector<Bytes>> MlsFileStore::list_groups_missing_state() const {
  TALVIR_TRY(names, list_names());
  // The set holds views into the strings of `names`, so that vector must stay alive and unchanged
  // while the set is in use.
  const std::set<std::string_view> present(names.begin(), names.end());
  std::vector<Bytes> out;
  for (std::string_view n : names) {
    // Here the fixed parts take 2 + 8 = 10 characters, again even; a name of just these parts has
    // no id and is skipped.
    if (!starts_with(n, "g_") || !ends_with(n, ".rosters") || n.size() <= 10 || n.size() % 2 != 0) continue;
    const std::string_view hex = n.substr(2, n.size() - 2 - 8);
    // Compares the hex text as it is spelled in the name, before decoding it.
    if (present.count("g_" + std::string(hex) + ".state")) continue;
    if (auto id = hex_decode(hex)) out.push_back(std::move(*id));
  }
  return out;
}

// Looks at file names only and opens nothing, so epochs still staged in a transaction do not
// count. The result is empty when no name matches.
PersistResult<std::optional<uint64_t>> MlsFileStore::highest_epoch(ByteView group_id) const {
  TALVIR_TRY(names, list_names());
  const std::string prefix = "g_" + hex_encode(group_id) + ".e_";
  std::optional<uint64_t> best;
  for (std::string_view n : names) {
    if (!starts_with(n, prefix) || !ends_with(n, ".epoch") || n.size() < prefix.size() + 6) continue;
    auto e = parse_u64(n.substr(prefix.size(), n.size() - prefix.size() - 6));
    // Compares numbers, not names: as text "9" would come after "10". Middles that parse_u64
    // refuses are skipped.
    if (e && (!best || *e > *best)) best = e;
  }
  return best;
}

PersistResult<bool> MlsFileStore::claim_list_missing(ByteView group_id) {
  TALVIR_TRY(listed, file_exists(group_claims_name(group_id)));
  // With the list in place nothing can be missing, and the state need not be opened.
  if (listed) return false;
  // A state of the older form, or one that does not read, is not this
  // check's to judge: its own read reports it.
  auto marked = read_sealed_file(group_state_name(group_id), group_state_aad(group_id, true));
  // Opening under the marked form is the proof that the state counts on a list. An absent state
  // reads as ok but empty, and so gives false.
  return marked.ok() && marked->has_value();
}

// Works on the disk at once, even while a transaction is open; writes already staged for the group
// stay in the slot. The identity, call key and claim list are not touched.
PersistResult<void> MlsFileStore::delete_group_files(ByteView group_id) {
  const std::string hex = hex_encode(group_id);
  // The roster goes first: a roster without its state means a lost state.
  TALVIR_TRY_VOID(remove_file("g_" + hex + ".rosters"));
  TALVIR_TRY_VOID(remove_file("g_" + hex + ".state"));
  TALVIR_TRY(names, list_names());
  const std::string prefix = "g_" + hex + ".e_";
  for (std::string_view n : names) {
    // The prefix includes ".e_" right after the full id, so a group whose longer id merely begins
    // with the same digits keeps its records.
    if (starts_with(n, prefix) && ends_with(n, ".epoch")) TALVIR_TRY_VOID(remove_file(n));
  }
  return {};
}

// A failed removal ends the pass with an error and without a count, though files removed before it
// are gone.
PersistResult<size_t> MlsFileStore::expire_key_packages(std::chrono::nanoseconds max_age,
                                                        std::chrono::system_clock::time_point now) {
  TALVIR_TRY(names, list_names());
  size_t removed = 0;
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  for (std::string_view n : names) {
    if (!starts_with(n, "kp_") || !ends_with(n, ".bin") || n.size() <= 3) continue;
    struct stat st;
    // The file may have disappeared since the listing; that is no reason to stop the pass.
    if (::stat((dir_ / std::string(n)).c_str(), &st) != 0) continue;
    const auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    if (mtime > now_ns) continue;
    // Strictly more than max_age: with a limit of 600 s, a file modified at 1,000 s stays at 1,600
    // s and goes one nanosecond later.
    if (now_ns - mtime > max_age) {
      TALVIR_TRY_VOID(remove_file(n));
      ++removed;
    }
  }
  return removed;
}

PersistResult<size_t> MlsFileStore::expire_key_packages(std::chrono::nanoseconds max_age, const Clock& clock) {
  // The system clock's own tick can be coarser than a nanosecond, so the clock's reading is
  // converted explicitly and rounded toward zero.
  const std::chrono::system_clock::time_point now(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(clock.wall_ns())));
  return expire_key_packages(max_age, now);
}

// ---- group writes and the transaction slot

bool MlsFileStore::stage(StagedWrite w) {
  std::lock_guard<std::mutex> g(slot_->mu);
  // The test and the append share one lock, so the transaction cannot be taken or ended between
  // them and lose the write.
  if (!slot_->open) return false;
  slot_->staged.writes.push_back(std::move(w));
  return true;
}

bool MlsFileStore::stage_removal(const std::string& name) {
  std::lock_guard<std::mutex> g(slot_->mu);
  if (!slot_->open) return false;
  // Writes and removals go into separate lists, so their order relative to each other is not kept.
  slot_->staged.removals.push_back(name);
  return true;
}

PersistResult<void> MlsFileStore::write_group_state(ByteView group_id, ByteView state) {
  // A group keeps its claim list from its first batch on: its states count on it.
  TALVIR_TRY(claims, file_exists(group_claims_name(group_id)));
  // The form of the associated data is settled now, from the files on disk, and travels with the
  // staged write; a claim list created later does not change it.
  StagedWrite w{group_state_name(group_id), group_state_aad(group_id, claims), SecretBytes(state)};
  // `w` is passed as a copy because the direct write below still needs it when no transaction is
  // open.
  if (stage(w)) return {};
  return write_sealed_file(w.name, w.plaintext, w.aad);
}

PersistResult<void> MlsFileStore::write_group_epoch(ByteView group_id, uint64_t epoch, ByteView record) {
  StagedWrite w{group_epoch_name(group_id, epoch), group_epoch_aad(group_id, epoch), SecretBytes(record)};
  if (stage(w)) return {};
  return write_sealed_file(w.name, w.plaintext, w.aad);
}

PersistResult<void> MlsFileStore::remove_group_epoch(ByteView group_id, uint64_t epoch) {
  const std::string name = group_epoch_name(group_id, epoch);
  if (stage_removal(name)) return {};
  return remove_file(name);
}

PersistResult<void> MlsFileStore::begin_transaction() {
  std::lock_guard<std::mutex> g(slot_->mu);
  // The slot may be shared, so a transaction begun through one handle also blocks a second one on
  // the others.
  if (slot_->open) return err(PersistError::io_text("nested MLS transaction"));
  slot_->open = true;
  slot_->staged = {};
  return {};
}

// May be called without an open transaction; after take_transaction there is nothing left to drop.
void MlsFileStore::end_transaction() {
  std::lock_guard<std::mutex> g(slot_->mu);
  slot_->open = false;
  slot_->staged = {};
}

bool MlsFileStore::transaction_open() const {
  std::lock_guard<std::mutex> g(slot_->mu);
  return slot_->open;
}

// Closes the slot and moves its contents out under one lock. From then on group writes through
// handles sharing the slot go straight to disk, while the taken ones wait for the caller to carry
// them out.
PersistResult<StagedTransaction> MlsFileStore::take_transaction() {
  std::lock_guard<std::mutex> g(slot_->mu);
  if (!slot_->open) return err(PersistError::io_text("MLS transaction absent"));
  slot_->open = false;
  return std::exchange(slot_->staged, {});
}

// ---- adapters for the protocol layer

namespace {
constexpr size_t kGroupIdSize = 16;

// Only Io errors carry a system code; the others, and the store's own Io texts, arrive with 0.
protocol::StorageError storage_error(const PersistError& e) {
  return protocol::StorageError{e.text(), e.kind == PersistError::Kind::Io ? e.io.code : 0};
}

template <class T>
Result<T, protocol::StorageError> to_storage(PersistResult<T> r) {
  if (!r.ok()) return err(storage_error(r.error()));
  // Result<void> has no value to move out, so the two cases must be separated at compile time.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(r).value();
}

// No file name is built from a group id of another length.
bool bad_group_id(ByteView g) { return g.size() != kGroupIdSize; }
// One refusal serves methods with different result types, since the Err converts to each of them.
Err<protocol::StorageError> group_id_refused() { return err(storage_error(PersistError::codec("group id length"))); }
}  // namespace

Result<void, protocol::StorageError> MlsGroupStorage::write_state(ByteView group_id, const SecretBytes& state) {
  if (bad_group_id(group_id)) return group_id_refused();
  return to_storage(store_.write_group_state(group_id, state));
}

Result<std::optional<SecretBytes>, protocol::StorageError> MlsGroupStorage::read_state(ByteView group_id) {
  if (bad_group_id(group_id)) return group_id_refused();
  const std::string name = group_state_name(group_id);
  auto marked = store_.read_sealed_file(name, group_state_aad(group_id, true));
  // Success, an absent file and a disk error are final. Only Crypto leaves open that the state was
  // sealed in the older form, which the next read tries; if that fails too, its error is the one
  // returned.
  if (marked.ok() || marked.error().kind != PersistError::Kind::Crypto) return to_storage(std::move(marked));
  return to_storage(store_.read_sealed_file(name, group_state_aad(group_id, false)));
}

Result<void, protocol::StorageError> MlsGroupStorage::write_epoch(ByteView group_id, uint64_t epoch,
                                                                  const SecretBytes& record) {
  if (bad_group_id(group_id)) return group_id_refused();
  return to_storage(store_.write_group_epoch(group_id, epoch, record));
}

Result<std::optional<SecretBytes>, protocol::StorageError> MlsGroupStorage::read_epoch(ByteView group_id,
                                                                                       uint64_t epoch) {
  if (bad_group_id(group_id)) return group_id_refused();
  return to_storage(store_.read_sealed_file(group_epoch_name(group_id, epoch), group_epoch_aad(group_id, epoch)));
}

Result<void, protocol::StorageError> MlsGroupStorage::delete_epoch(ByteView group_id, uint64_t epoch) {
  if (bad_group_id(group_id)) return group_id_refused();
  return to_storage(store_.remove_group_epoch(group_id, epoch));
}

// The reference serves both as the file name and, unchanged, as the associated data. Key packages
// bypass the transaction slot: put and remove act on the disk at once, even while a transaction is
// open.
Result<void, protocol::StorageError> MlsKeyPackageStorage::put(ByteView ref, const SecretBytes& data) {
  return to_storage(store_.write_sealed_file(key_package_name(ref), data, ref));
}

Result<std::optional<SecretBytes>, protocol::StorageError> MlsKeyPackageStorage::get(ByteView ref) {
  return to_storage(store_.read_sealed_file(key_package_name(ref), ref));
}

Result<void, protocol::StorageError> MlsKeyPackageStorage::remove(ByteView ref) {
  return to_storage(store_.remove_file(key_package_name(ref)));
}

}  // namespace talvir::mls
