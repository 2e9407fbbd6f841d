/*
 * Opens the installation under a data root and returns a handle with its paths, identity, secret
 * and data key entry. A marker and a record in the metadata folder decide how: a later run checks
 * them, while a first run, an older layout or a prepared candidate folder gets new ones. The
 * record is bound to its folder by the scope and to the keyring by the hash of a secret. A move of
 * a key or of data is announced by a pending flag in the record and the flag cleared afterwards,
 * so the next opening resumes an interrupted move. The runtime lock is taken by a separate call.
 */
#include "desktop/local_key/installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/hex.h"
#include "base/text.h"
#include "crypto/random.h"
#include "data_erase/fsutil.h"
#include "data_erase/guard.h"
#include "sealer/sealer.h"

namespace talvir::desktop::local_key {
namespace fsys = std::filesystem;

namespace {

bool is_hex(std::string_view s, size_t len) { return is_hex_of_length(s, len); }

// A wrong prefix and a value other than "true" or "false" both give none, which the parser reports
// as a corrupt record.
std::optional<bool> parse_flag(std::string_view line, std::string_view prefix) {
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto v = line.substr(prefix.size());
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

// Only "not found" is absent: a name that cannot be looked up may hide data.
Result<bool, LocalKeyError> path_exists(const fsys::path& p) {
  auto r = file_exists(p);
  if (!r.ok()) return err(LocalKeyError::kCorpusUnreadable);
  return r.value();
}

// Members are initialised in the order they are declared: meta has to stay ahead of record, schema
// and journal, and candidate_parent ahead of candidate, because those paths are built from them.
struct Layout {
  fsys::path root, meta, record, schema, journal, contours, candidate_parent, candidate;
  explicit Layout(const fsys::path& r)
      : root(r),
        meta(r / kMetaDir),
        record(meta / kRecordFile),
        schema(meta / kSchemaFile),
        journal(meta / kJournalFile),
        contours(r / kCoreFolder),
        candidate_parent(r / kCandidateParent),
        candidate(candidate_parent / kCandidateFolder) {}
};

// Contents of a file, or none when it does not exist.
Result<std::optional<std::string>, IoError> read_text(const fsys::path& p) {
  auto r = read_file(p);
  if (!r.ok()) {
    // Only ENOENT counts as absent. If a record or marker that merely failed to read were taken
    // for absent, an existing installation could be mistaken for a first run.
    if (r.error().code == ENOENT) return std::optional<std::string>();
    return err(r.error());
  }
  return std::optional<std::string>(std::string(r->begin(), r->end()));
}

Result<void, LocalKeyError> write_record(const Layout& l, const InstallationRecord& r) {
  std::string text = write_installation_record(r);
  return write_file_atomic(l.record, as_bytes(text));
}

Result<void, LocalKeyError> flush(const fsys::path& dir) {
  // A rename or a new folder is a change to its parent directory, so the parent has to be synced
  // for the new name to outlast a power failure.
  if (!data_erase::sync_dir(dir).ok()) return err(LocalKeyError::kDurabilityFailure);
  return {};
}

// The data root and its folders are this user's alone, whatever the umask:
// another user could otherwise read names, sizes and times, or hold the
// runtime lock. A folder made here is 0700; one that others may enter (an
// older layout, a wide umask) is narrowed to 0700. Missing parents outside
// the data root keep the usual mode.
bool make_private_folder(const fsys::path& dir) {
  if (dir.has_parent_path() && !create_dir_all(dir.parent_path()).ok()) return false;
  const bool made = ::mkdir(dir.c_str(), 0700) == 0;
  // An existing name goes on to the next check, since it may be a file. stat follows links, so a
  // link to a folder is accepted and a dangling one refused.
  if (!made && errno != EEXIST) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // A folder just made must be exactly 0700, because mkdir applies the umask: 0277 would leave
  // 0500. An existing folder is changed only when group or others hold some right: 0750 becomes
  // 0700, while 0500 stays.
  if ((made && (st.st_mode & 07777) != 0700) || (st.st_mode & 077) != 0) return ::chmod(dir.c_str(), 0700) == 0;
  return true;
}

constexpr mode_t kPrivateFileMode = 0600;

}  // namespace

// Copies valid UTF-8 and puts one U+FFFD for each broken piece, which is either a byte that cannot
// start a sequence or the good beginning of one cut short. The bytes C3 28 give U+FFFD and "(",
// because 28 is no continuation and is read again as a character of its own; E2 82 41 gives one
// U+FFFD and "A".
std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  while (i < s.size()) {
    uint8_t b = at(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = 0;
    // The range allowed for the second byte. It is narrower after four lead bytes: E0 and F0 would
    // otherwise admit overlong forms, ED the surrogates, and F4 values above U+10FFFF. C0, C1 and
    // F5 to FF match no case below and keep length 0.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
      len = 2;
    else if (b == 0xE0)
      len = 3, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
      len = 3;
    else if (b == 0xED)
      len = 3, hi = 0x9F;
    else if (b == 0xF0)
      len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3)
      len = 4;
    else if (b == 0xF4)
      len = 4, hi = 0x8F;
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t k = i + 1;
    bool whole = true;
    for (size_t n = 1; n < len; ++n, ++k) {
      // Only the second byte has the special range; later ones are always 80 to BF.
      uint8_t lower = n == 1 ? lo : 0x80, upper = n == 1 ? hi : 0xBF;
      if (k >= s.size() || at(k) < lower || at(k) > upper) {
        whole = false;
        break;
      }
    }
    if (whole)
      out.append(s.substr(i, len));
    else
      out.append(kReplacement);
    // k stands on the first byte not used yet and is at least i + 1, so the loop always moves
    // forward.
    i = k;
  }
  return out;
}

std::string scope_of(const fsys::path& canonical_root) {
  // The path has to be canonical, or one folder reached through a link would get a second scope.
  // The result is stored in the record and compared at each later opening, so a change in how
  // broken bytes are replaced would lock out roots with such names.
  return sha256_digest(as_bytes(utf8_lossy(canonical_root.native())));
}

std::string write_installation_record(const InstallationRecord& r) {
  // The parser finds the values by line number, so the order of these six lines is part of the
  // format.
  std::string s;
  s.append(kRecordHeader).append("\n");
  s.append("installation=").append(r.installation_id).append("\n");
  s.append("scope=").append(r.scope).append("\n");
  s.append("auth-hash=").append(r.auth_hash).append("\n");
  s.append("legacy-pending=").append(r.legacy_pending ? "true" : "false").append("\n");
  s.append("candidate-pending=").append(r.candidate_pending ? "true" : "false").append("\n");
  return s;
}

Result<InstallationRecord, LocalKeyError> parse_installation_record(std::string_view text) {
  const auto corrupt = err(LocalKeyError::kInstallationMetadataCorrupt);
  auto lines = split_lines(text);
  // Exactly six lines: a missing or additional one is as corrupt as a wrong header, and the fixed
  // indexes below rely on this check.
  if (lines.size() != 6 || lines[0] != kRecordHeader) return corrupt;
  auto value = [&](size_t i, std::string_view prefix, size_t len) -> std::optional<std::string> {
    // On a line shorter than the prefix substr returns what there is, so the comparison fails
    // without reading past the end.
    if (lines[i].substr(0, prefix.size()) != prefix) return std::nullopt;
    auto v = lines[i].substr(prefix.size());
    if (!is_hex(v, len)) return std::nullopt;
    return std::string(v);
  };
  auto id = value(1, "installation=", 32);
  auto scope = value(2, "scope=", 64);
  auto auth = value(3, "auth-hash=", 64);
  auto legacy = parse_flag(lines[4], "legacy-pending=");
  auto candidate = parse_flag(lines[5], "candidate-pending=");
  if (!id || !scope || !auth || !legacy || !candidate) return corrupt;
  // The two moves exclude each other, and create_installation refuses to write such a record.
  if (*legacy && *candidate) return corrupt;
  return InstallationRecord{*id, *scope, *auth, *legacy, *candidate};
}

RuntimeLock& RuntimeLock::operator=(RuntimeLock&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak and might keep its lock. The
    // source is left at -1, so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

RuntimeLock::~RuntimeLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<RuntimeLock, LocalKeyError> acquire_runtime_lock(const fsys::path& data_root, std::chrono::milliseconds wait,
                                                        const Clock& clock) {
  const fsys::path meta = data_root / kMetaDir;
  if (!make_private_folder(data_root) || !make_private_folder(meta))
    return err(LocalKeyError::kInstallationMetadataWriteFailed);
  // Close-on-exec: a restarted program must not inherit (and so block itself on) the lock.
  int fd = ::open((meta / kLockFile).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return err(LocalKeyError::kDataDirBusy);
  // From here the object owns the descriptor, so every early return below closes it.
  RuntimeLock lock(fd);
  struct stat st;
  // open applies its mode only to a file it creates, and less the umask, so a lock file from an
  // earlier run may have another mode and is set to 0600 here.
  if (::fstat(fd, &st) != 0 || ((st.st_mode & 07777) != kPrivateFileMode && ::fchmod(fd, kPrivateFileMode) != 0))
    return err(LocalKeyError::kDataDirBusy);
  // The deadline is looked at after a try, so a wait of 0 still makes one attempt. The last pause
  // may run past the deadline, and one more try follows it.
  const MonoTime deadline = clock.mono() + wait;
  for (;;) {
    if (data_erase::lock_exclusive(fd).ok()) return lock;
    if (clock.mono() >= deadline) return err(LocalKeyError::kDataDirBusy);
    clock.sleep(kLockRetry);
  }
}

Result<void, LocalKeyError> write_file_atomic(const fsys::path& target, ByteView content) {
  if (!target.has_parent_path()) return err(LocalKeyError::kInstallationMetadataWriteFailed);
  if (!make_private_folder(target.parent_path())) return err(LocalKeyError::kInstallationMetadataWriteFailed);
  AtomicWriteOptions opts;
  // open_installation clears leftovers under the name this choice produces, so the two places have
  // to use the same one.
  opts.temp_name = AtomicWriteOptions::TempName::kReplaceExtension;
  opts.sync_dir = SyncDirPolicy::kReport;
  // The temporary file is made 0600 first: the write keeps an existing
  // file's mode, so the record is never readable by others, not even briefly.
  const fsys::path tmp = temp_path_for(target, opts.temp_name);
  // With O_NOFOLLOW a link lying under the temporary name makes the open fail; without it the file
  // at the link's target would be opened and its mode changed.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return err(LocalKeyError::kInstallationMetadataWriteFailed);
  // A leftover temporary file keeps the mode it had, because open sets one only on creation.
  const bool narrowed = ::fchmod(fd, kPrivateFileMode) == 0;
  ::close(fd);
  if (!narrowed) return err(LocalKeyError::kInstallationMetadataWriteFailed);
  if (!::talvir::write_file_atomic(target, content, opts).ok())
    return err(LocalKeyError::kInstallationMetadataWriteFailed);
  return {};
}

Result<std::string, LocalKeyError> random_hex_id() {
  // 16 bytes give the 32 hex digits that the record's parser demands.
  Bytes b = crypto::random_bytes(16);
  return hex_encode(b);
}

Result<CreatedInstallation, LocalKeyError> create_installation(const fsys::path& data_root, std::string_view scope,
                                                               KeyringStore& store,
                                                               std::optional<std::string> installation_id,
                                                               bool legacy_pending, bool candidate_pending) {
  // Refused before anything is written, since the parser would reject the record at the next
  // opening.
  if (legacy_pending && candidate_pending) return err(LocalKeyError::kInstallationMetadataCorrupt);
  std::string id;
  if (installation_id) {
    id = std::move(*installation_id);
  } else {
    TALVIR_TRY(fresh, random_hex_id());
    id = std::move(fresh);
  }
  SecretBytes secret = sealer::random_key32();
  const std::string entry = auth_entry_name(id);
  // The order makes a crash harmless to the next opening: secret, record, marker. Stopped before
  // the record, the next opening finds neither file and starts over; stopped before the marker, it
  // finds the record and adds the marker.
  if (!store.write(entry, secret).ok()) return err(LocalKeyError::kKeyringUnavailable);
  auto back = store.read(entry);
  if (!back.ok()) return err(LocalKeyError::kKeyringUnavailable);
  // Read back before the record stores its hash: a record whose secret the keyring did not keep
  // could never be opened again.
  if (!back->has_value() || !((**back) == secret)) return err(LocalKeyError::kInstallationMetadataCorrupt);

  InstallationRecord rec{id, std::string(scope), sha256_digest(secret), legacy_pending, candidate_pending};
  Layout l(data_root);
  TALVIR_TRY_VOID(write_record(l, rec));
  TALVIR_TRY_VOID(write_file_atomic(l.schema, as_bytes(kSchemaMarker)));
  return CreatedInstallation{std::move(rec), std::move(secret)};
}

Result<void, LocalKeyError> migrate_legacy_key_entry(const fsys::path& data_root, KeyringStore& store,
                                                     InstallationRecord& record, const CorpusReader& read_corpus) {
  // Copies the key to the entry named after the installation, checks the copy, erases the old
  // entry and clears the flag last. A crash at any point leaves the key in at least one of the
  // entries, and the next opening repeats the move.
  Layout l(data_root);
  const std::string new_entry = data_key_entry_name(record.installation_id);
  auto old = store.read(kLegacyDataKeyEntry);
  if (!old.ok()) return err(LocalKeyError::kKeyringUnavailable);
  if (!old->has_value()) {
    // The move finished before a crash; the new entry must hold the key.
    TALVIR_TRY(key, read_key_entry(store, new_entry));
    TALVIR_TRY_VOID(verify_key_opens_data(l.contours, key, read_corpus));
  } else {
    SecretBytes old_key = std::move(**old);
    if (old_key.size() != kKeySize) return err(LocalKeyError::kKeyMaterialChanged);
    // The key has to open the data before it is copied, so a wrong key under the old name never
    // reaches the new entry.
    TALVIR_TRY_VOID(verify_key_opens_data(l.contours, old_key, read_corpus));
    auto cur = store.read(new_entry);
    if (!cur.ok()) return err(LocalKeyError::kKeyringUnavailable);
    // An earlier try may already have written the new entry. The same key is fine; a different one
    // is never overwritten.
    if (!cur->has_value()) {
      if (!store.write(new_entry, old_key).ok()) return err(LocalKeyError::kKeyringUnavailable);
    } else if (!((**cur) == old_key)) {
      return err(LocalKeyError::kKeyMaterialChanged);
    }
    TALVIR_TRY_VOID(verify_keyring_entry(store, new_entry, old_key));
    (void)store.erase(kLegacyDataKeyEntry);
    // The result of the erase is ignored and this read decides. An absent entry means success; the
    // same key means the move is unfinished, and since the flag is still set, the next opening
    // tries again; another key was put there in the meantime.
    auto again = store.read(kLegacyDataKeyEntry);
    if (!again.ok()) return err(LocalKeyError::kKeyringUnavailable);
    if (again->has_value()) {
      if ((**again) == old_key) return err(LocalKeyError::kMigrationIncomplete);
      return err(LocalKeyError::kKeyMaterialChanged);
    }
  }
  record.legacy_pending = false;
  // Should this write fail, the file still says pending. The next opening then finds the old entry
  // gone and only checks the new one.
  return write_record(l, record);
}

Result<void, LocalKeyError> promote_candidate_data(const fsys::path& data_root, KeyringStore& store,
                                                   InstallationRecord& record, const CorpusReader& read_corpus) {
  Layout l(data_root);
  TALVIR_TRY(key, read_key_entry(store, data_key_entry_name(record.installation_id)));
  TALVIR_TRY(contours_present, path_exists(l.contours));
  TALVIR_TRY(candidate_present, path_exists(l.candidate));
  // No contours folder means the rename has not happened yet. If it is there and the candidate is
  // gone, an earlier run was stopped after the rename and only the check and the flag remain.
  if (!contours_present) {
    if (!candidate_present) return err(LocalKeyError::kMigrationIncomplete);
    TALVIR_TRY_VOID(verify_key_opens_data(l.candidate, key, read_corpus));
    // A rename is one step, so contours is either absent or the whole folder, never a partial
    // copy.
    if (::rename(l.candidate.c_str(), l.contours.c_str()) != 0) return err(LocalKeyError::kMigrationIncomplete);
    TALVIR_TRY_VOID(flush(l.root));
    // The rename changed two parent directories, the one that gained the name and the one that
    // lost it, so both are synced.
    TALVIR_TRY_VOID(flush(l.candidate_parent));
  } else {
    // With both folders present nothing tells which one is current, so neither is touched.
    if (candidate_present) return err(LocalKeyError::kLayoutConflict);
    TALVIR_TRY_VOID(verify_key_opens_data(l.contours, key, read_corpus));
  }
  record.candidate_pending = false;
  return write_record(l, record);
}

Result<InstallationHandle, LocalKeyError> open_installation(const fsys::path& data_root,
                                                            std::shared_ptr<KeyringStore> store,
                                                            CorpusReader read_corpus) {
  if (!store) return err(LocalKeyError::kKeyringUnavailable);
  Layout l(data_root);
  // The root and its scope.
  if (!make_private_folder(l.root)) return err(LocalKeyError::kInstallationMetadataWriteFailed);
  std::error_code ec;
  // canonical needs an existing path, so the root has to be made before its scope can be worked
  // out.
  fsys::path canonical_root = fsys::canonical(l.root, ec);
  if (ec) return err(LocalKeyError::kInstallationScopeMismatch);
  const std::string scope = scope_of(canonical_root);
  // A write of the records stopped before its rename leaves its temporary
  // file; the record itself is whole or absent, so the leftover only goes.
  for (const fsys::path& target : {l.record, l.schema, l.journal})
    (void)::unlink(temp_path_for(target, AtomicWriteOptions::TempName::kReplaceExtension).c_str());

  // Only one of the two data folders may hold data.
  TALVIR_TRY(contours_data, data_dir_has_data(l.contours));
  TALVIR_TRY(candidate_data, data_dir_has_data(l.candidate));
  // Checked before the keyring is used and before a record is written, so a conflict leaves both
  // as they were.
  if (contours_data && candidate_data) return err(LocalKeyError::kLayoutConflict);
  TALVIR_TRY(candidate_present, path_exists(l.candidate));

  // The marker and the record.
  auto schema = read_text(l.schema);
  if (!schema.ok()) return err(LocalKeyError::kInstallationMetadataCorrupt);
  const bool schema_present = schema->has_value();
  if (schema_present && **schema != kSchemaMarker) return err(LocalKeyError::kInstallationMetadataCorrupt);
  auto record_text = read_text(l.record);
  if (!record_text.ok()) return err(LocalKeyError::kInstallationMetadataCorrupt);

  InstallationRecord record;
  SecretBytes secret;
  if (record_text->has_value()) {
    // A later run.
    TALVIR_TRY(parsed, parse_installation_record(**record_text));
    if (parsed.scope != scope) {
      // Another folder's scope differs in nearly every character; one
      // character off is a damaged record, not a moved one.
      size_t differing = 0;
      // The parser let through only a scope of 64 hex digits, so indexing it by the length of a
      // digest stays in range.
      for (size_t i = 0; i < scope.size(); ++i) differing += parsed.scope[i] != scope[i];
      if (differing == 1) return err(LocalKeyError::kInstallationMetadataCorrupt);
      return err(LocalKeyError::kInstallationScopeMismatch);
    }
    TALVIR_TRY(s, read_auth_secret(*store, parsed.installation_id, parsed.auth_hash));
    record = std::move(parsed);
    secret = std::move(s);
    // create_installation writes the marker after the record, so a missing marker here is what a
    // crash between the two leaves.
    if (!schema_present) TALVIR_TRY_VOID(write_file_atomic(l.schema, as_bytes(kSchemaMarker)));
  } else if (schema_present) {
    // The marker comes last, so a marker alone means that the record was lost. Going on as a first
    // run would pick a new id, and the existing key, filed under the old id, would no longer be
    // found.
    return err(LocalKeyError::kInstallationMetadataMissing);
  } else if (candidate_present) {
    // Adopt a prepared candidate folder under its own id.
    TALVIR_TRY(contours_present, path_exists(l.contours));
    // Even an empty contours folder is refused: promote_candidate_data treats two present folders
    // as a conflict and would stop only after the record had been written.
    if (contours_present) return err(LocalKeyError::kLayoutConflict);
    auto id_text = read_text(l.candidate / kCandidateIdFile);
    if (!id_text.ok() || !id_text->has_value()) return err(LocalKeyError::kInstallationMetadataCorrupt);
    std::string_view id = **id_text;
    const auto ws = " \t\r\n\v\f";
    auto b = id.find_first_not_of(ws);
    auto e = id.find_last_not_of(ws);
    // A file of nothing but white space gives an empty id, which fails the length check below. The
    // view points into id_text, which has to live until the id is copied.
    id = b == std::string_view::npos ? std::string_view() : id.substr(b, e - b + 1);
    if (!is_hex(id, 32)) return err(LocalKeyError::kInstallationMetadataCorrupt);
    const std::string entry = data_key_entry_name(id);
    TALVIR_TRY(key, read_key_entry(*store, entry));
    // Key and data are proved to fit before the record is written, so a failed adoption leaves the
    // candidate folder without a record.
    TALVIR_TRY_VOID(verify_key_opens_data(l.candidate, key, read_corpus));
    TALVIR_TRY_VOID(verify_keyring_entry(*store, entry, key));
    TALVIR_TRY(made, create_installation(l.root, scope, *store, std::string(id), false, true));
    record = std::move(made.record);
    secret = std::move(made.auth_secret);
    // The record on disk already says candidate-pending=true, so a crash during the rename is
    // resumed by the next opening as a later run.
    TALVIR_TRY_VOID(promote_candidate_data(l.root, *store, record, read_corpus));
  } else if (contours_data) {
    // An older layout whose key sits under the plain entry name.
    TALVIR_TRY(made, create_installation(l.root, scope, *store, std::nullopt, true, false));
    record = std::move(made.record);
    secret = std::move(made.auth_secret);
    // The new record carries legacy-pending=true until this returns, which lets a later opening
    // finish the move.
    TALVIR_TRY_VOID(migrate_legacy_key_entry(l.root, *store, record, read_corpus));
  } else {
    // First run.
    TALVIR_TRY(made, create_installation(l.root, scope, *store, std::nullopt, false, false));
    record = std::move(made.record);
    secret = std::move(made.auth_secret);
  }

  // Moves left pending by an earlier crash.
  if (record.legacy_pending) TALVIR_TRY_VOID(migrate_legacy_key_entry(l.root, *store, record, read_corpus));
  // The branches above have already cleared the flags of records they made, so this acts only on a
  // record read from disk.
  if (record.candidate_pending) TALVIR_TRY_VOID(promote_candidate_data(l.root, *store, record, read_corpus));
  // Both data folders left: a conflict nothing here resolves.
  TALVIR_TRY(candidate_left, path_exists(l.candidate));
  TALVIR_TRY(contours_left, path_exists(l.contours));
  // Stricter than the check at the beginning: the presence of both folders is enough here, even if
  // one is empty.
  if (candidate_left && contours_left) return err(LocalKeyError::kLayoutConflict);
  // While a deletion journal exists the folder may have been moved aside on purpose.
  TALVIR_TRY(journal_present, path_exists(l.journal));
  // With a journal present the folder is not made, so a caller of the handle cannot count on
  // core_folder existing.
  if (!contours_left && !journal_present) {
    if (::mkdir(l.contours.c_str(), 0700) != 0) {
      // Something (a dangling link, a file) already sits under the name.
      return err(LocalKeyError::kInstallationMetadataWriteFailed);
    }
    // mkdir's mode is cut by the umask, so the full 0700 is set again.
    if (::chmod(l.contours.c_str(), 0700) != 0) return err(LocalKeyError::kInstallationMetadataWriteFailed);
    TALVIR_TRY_VOID(flush(l.root));
  }
  // The core data folder must lie strictly inside the data root.
  auto guarded = data_erase::guard_data_root(l.root, l.contours);
  if (!guarded.ok()) return err(LocalKeyError::kInstallationScopeMismatch);

  InstallationHandle h;
  // Both folders are taken from the guard's result, so later users work with the paths that were
  // checked.
  h.data_root = guarded->first;
  h.core_folder = guarded->second;
  h.installation_id = record.installation_id;
  h.scope = record.scope;
  h.auth_secret = std::move(secret);
  h.journal_path = l.journal;
  // The store is given away only here, because the branches above still use it.
  h.data_key = DataKeyEntry(std::move(store), data_key_entry_name(record.installation_id));
  h.read_corpus = std::move(read_corpus);
  return h;
}

Result<InstallationHandle, LocalKeyError> open_local_store(const fsys::path& data_root, CorpusReader read_corpus) {
  return open_installation(data_root, secret_service_keyring(std::string(kKeyringService)), std::move(read_corpus));
}

}  // namespace talvir::desktop::local_key
