/*
 * Runs a member's MLS groups on top of a keyed file store and turns protocol and storage errors
 * into MlsError. Opening first finishes what a crash interrupted, then loads batches, logs and
 * groups into memory, where later calls work on them. Received messages can gather in a pending
 * batch, with their groups marked as unstored, until a flush commits records and states together;
 * storing a group outside a transaction flushes first for that reason. A group whose files do not
 * read is held aside, and the others go on working.
 */
#include "mls/protocol_engine.h"

#include <algorithm>
#include <system_error>

#include "base/endian.h"
#include "base/fatal.h"
#include "base/hex.h"
#include "base/labels.h"
#include "crypto/ed25519.h"
#include "mls/protocol/messages.h"
#include "sealer/sealer.h"

namespace talvir::mls {
namespace fsys = std::filesystem;
using protocol::Group;
using protocol::GroupError;
using protocol::MlsMessage;

namespace {
// 86,400 seconds are 24 hours. Hydration hands this limit to the key package store to expire old
// packages.
constexpr std::chrono::seconds kKeyPackageMaxAge{86'400};
constexpr std::string_view kNotApplication = "ciphertext не является application message";
constexpr std::string_view kNoEpoch = "application message без эпохи";

Err<MlsError> provider(std::string text) { return err(MlsError::provider(std::move(text))); }
// Keeps the errno of an I/O failure beside the text, so that a caller can tell a disk fault
// without parsing the message. Other kinds of storage error carry no errno.
Err<MlsError> provider(std::string_view prefix, const PersistError& e) {
  MlsError m = MlsError::provider(std::string(prefix) + e.text());
  if (e.kind == PersistError::Kind::Io) m.io_errno = e.io.code;
  return err(std::move(m));
}
Err<MlsError> library(const GroupError& e) {
  MlsError m = MlsError::provider(e.message());
  m.io_errno = e.io_errno;
  return err(std::move(m));
}
Err<MlsError> codec(const protocol::CodecError& e) {
  return provider("codec: " + protocol::to_group_error(e).message());
}

Result<MlsMessage, MlsError> decode_message(ByteView bytes) {
  auto m = protocol::decode_mls_message(bytes);
  if (!m.ok()) return library(protocol::to_group_error(m.error()));
  return std::move(m).value();
}

Result<Bytes, MlsError> encode_message(const MlsMessage& m) {
  auto b = protocol::encode_mls_message(m);
  if (!b.ok()) return codec(b.error());
  return std::move(b).value();
}

// Only a basic credential whose identity parses as a ParticipantId names anyone here. Callers
// treat an empty result as a leaf without a known participant.
std::optional<ParticipantId> pid_of(const protocol::Credential& c) {
  if (c.credential_type != protocol::CredentialType::kBasic) return std::nullopt;
  return ParticipantId::from_bytes(c.identity);
}

// The content type a handshake or application message announces before it
// is opened; none for other kinds.
std::optional<protocol::ContentType> content_type_of(const MlsMessage& m) {
  if (auto* p = std::get_if<protocol::PrivateMessage>(&m.message)) return p->content_type;
  if (auto* p = std::get_if<protocol::PublicMessage>(&m.message)) return p->content.content_type();
  return std::nullopt;
}

Result<protocol::SigningIdentity, MlsError> derive_public(const ContourIdentityFile& stored) {
  auto s = protocol::SigningIdentity::from_private_key(stored.pid.view(), stored.secret_key);
  if (!s.ok()) return provider("derive_public: " + s.error().message());
  return std::move(s).value();
}

// Passes a good value through and puts `prefix` before the text of a storage error, so each call
// site names the step that failed. Void needs its own branch because there is no value to move
// out.
template <class T>
Result<T, MlsError> persisted(PersistResult<T> r, std::string_view prefix) {
  if (!r.ok()) return provider(prefix, r.error());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(r).value();
}
}  // namespace

// ---- mailbox statements

std::optional<std::string> mailbox_name(ByteView public_key) {
  // The name is the key itself in hex. A 32-byte key gives 64 digits, 66 characters with the
  // prefix, so the name and the key can be checked against each other.
  if (public_key.size() != crypto::kEd25519KeySize) return std::nullopt;
  return "p_" + hex_encode(public_key);
}

// The layout is the label, the stamp as eight big-endian bytes, then the mailbox name. With the
// variable part last, no length field is needed. Whoever checks the signature must build the same
// bytes in the same order.
Bytes mailbox_proof_statement(std::string_view mailbox, uint64_t stamp) {
  ByteWriter w(kMailboxProofStatementSize);
  w.bytes(as_bytes(labels::kMailboxProofLabel)).u64be(stamp).bytes(as_bytes(mailbox));
  return w.take();
}

// Carries no stamp, so the statement for one mailbox is the same bytes each time, and so is its
// Ed25519 signature.
Bytes mailbox_revocation_statement(std::string_view mailbox) {
  ByteWriter w(kMailboxRevocationStatementSize);
  w.bytes(as_bytes(labels::kMailboxRevokeLabel)).bytes(as_bytes(mailbox));
  return w.take();
}

namespace {
struct SignedStatement {
  std::string mailbox;
  Bytes public_key;
  Bytes signature;
};

// Signs the statement `make(mailbox)` with the stored identity's key.
template <class F>
Result<SignedStatement, MlsError> sign_statement(const ContourIdentityFile& id, F&& make, std::string_view what) {
  // The public key is derived from the private key that signs below and the mailbox name is
  // derived from that public key. The three parts of the result therefore belong together even if
  // other stored fields were to differ.
  auto pub = crypto::ed25519_public_from_private(id.secret_key);
  if (!pub.ok()) return provider("derive mailbox public: " + std::string(crypto::to_text(pub.error())));
  auto mailbox = mailbox_name(*pub);
  if (!mailbox) return provider("mailbox public key length");
  auto sig = crypto::ed25519_sign(id.secret_key, make(*mailbox));
  if (!sig.ok()) return provider(std::string(what) + ": " + std::string(crypto::to_text(sig.error())));
  return SignedStatement{std::move(*mailbox), std::move(*pub), std::move(*sig)};
}

Result<MailboxProof, MlsError> sign_mailbox_proof(const ContourIdentityFile& id, uint64_t stamp) {
  TALVIR_TRY(s, sign_statement(
                    id, [&](const std::string& m) { return mailbox_proof_statement(m, stamp); }, "sign mailbox proof"));
  return MailboxProof{std::move(s.public_key), std::move(s.signature), std::move(s.mailbox), stamp};
}

Result<MailboxRevocation, MlsError> sign_mailbox_revocation(const ContourIdentityFile& id) {
  TALVIR_TRY(s,
             sign_statement(
                 id, [](const std::string& m) { return mailbox_revocation_statement(m); }, "sign mailbox revocation"));
  return MailboxRevocation{std::move(s.mailbox), std::move(s.public_key), std::move(s.signature)};
}
}  // namespace

// ---- opening

ProtocolEngine::ProtocolEngine(MlsFileStore main, MlsFileStore key_packages, MlsFileStore identities)
    : main_(std::move(main)),
      key_package_store_(std::move(key_packages)),
      identity_store_(std::move(identities)),
      group_storage_(main_.copy()),
      key_package_storage_(key_package_store_.copy()),
      clock_(system_mls_clock()) {
  // Group states are written through a copy of main_. Sharing the slot lets those writes join a
  // transaction opened on main_, which stage_unstored_states depends on to put a state into the
  // same batch as the messages it consumed.
  group_storage_.store().share_transaction_slot(main_);
}

// The ephemeral folder goes first: nothing is written there after.
ProtocolEngine::~ProtocolEngine() { ephemeral_.reset(); }

// The order of the steps matters. The recovery calls finish interrupted writes, the check for a
// lost batch follows, and only then are batches, record keys and logs read into memory. Groups
// come last, because their states may have been completed by the batch recovery.
Result<std::unique_ptr<ProtocolEngine>, MlsError> ProtocolEngine::open(const fsys::path& dir, ByteView key,
                                                                       bool hydrate) {
  auto store = [&]() -> Result<MlsFileStore, MlsError> {
    // Each call makes a separate handle on the same folder with the same key.
    return persisted(MlsFileStore::create(dir, key), "persist storage init: ");
  };
  TALVIR_TRY(main, store());
  TALVIR_TRY(key_packages, store());
  TALVIR_TRY(identities, store());
  std::unique_ptr<ProtocolEngine> e(
      new ProtocolEngine(std::move(main), std::move(key_packages), std::move(identities)));
  TALVIR_TRY_VOID(persisted(recover_outbound(e->main_), "outbound recovery: "));
  TALVIR_TRY_VOID(persisted(recover_incoming(e->main_), "incoming recovery: "));
  TALVIR_TRY_VOID(persisted(recover_incoming_batches(e->main_), "incoming recovery: "));
  TALVIR_TRY(lost, persisted(lost_incoming_batch(e->main_), "incoming recovery: "));
  // A missing batch refuses the whole store. Some group's state has already consumed the messages
  // in it, and consumed messages cannot be decrypted a second time.
  if (lost) {
    // Wrapped in a PersistResult only so that persisted() gives this error the same form and
    // prefix as the storage errors around it.
    auto refused = persisted(PersistResult<void>(err(PersistError::codec("incoming batch missing: " + *lost))),
                             "incoming recovery: ");
    return err(std::move(refused).error());
  }
  TALVIR_TRY_VOID(e->load_batches());
  TALVIR_TRY(older, persisted(incoming_record_keys(e->main_), "incoming recovery: "));
  // Holds the keys of incoming records that have files of their own. incoming_find and
  // incoming_ack_all ask this set before they touch such a file, so a record file added without
  // its key here would not be found.
  e->older_records_.insert(std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
  TALVIR_TRY(in_log, persisted(OpaqueLog<DurableIncoming>::load(e->main_), "incoming read: "));
  TALVIR_TRY(out_log, persisted(OpaqueLog<DurableOutbound>::load(e->main_), "outbound read: "));
  e->opaque_in_ = std::move(in_log);
  e->opaque_out_ = std::move(out_log);
  if (hydrate) TALVIR_TRY_VOID(e->hydrate());
  return e;
}

std::unique_ptr<ProtocolEngine> ProtocolEngine::open_ephemeral() {
  auto folder = EphemeralDir::make(fsys::temp_directory_path());
  // The return type has no room for an error, so an unusable temporary folder ends the program.
  if (!folder.ok()) fatal("ephemeral temp storage init: " + folder.error());
  // The key is random and is written nowhere here, so a later run has no way to read what this
  // folder holds. Nothing is hydrated, since the folder is new.
  SecretBytes key = sealer::random_key32();
  auto e = open(folder.value()->path(), key, /*hydrate=*/false);
  if (!e.ok()) fatal("ephemeral temp storage init: " + mls_error_debug(e.error()));
  // The engine takes the folder over, which ties its lifetime to the engine's and lets the
  // destructor release it before the other members.
  e.value()->ephemeral_ = std::move(folder).value();
  return std::move(e).value();
}

namespace {
// One stored group as opening reads it: identity, state with its epoch
// records, rosters. `file` names the file being read when it fails.
struct StoredGroup {
  ParticipantId pid;
  protocol::SigningIdentity signing;
  std::optional<Group> group;
  EpochRosters rosters;
};

// The identity is read first because loading the group needs its signing key. The claim check
// stands before the load, so a group whose claim list is lost is refused without its state being
// opened. `file` is moved on before each step and is empty after success.
Result<StoredGroup, MlsError> read_stored_group(MlsFileStore& identities, MlsGroupStorage& storage, MlsFileStore& main,
                                                ByteView raw, const GroupId& g, std::string& file) {
  const std::string state_name = group_state_name(raw);
  // Cuts the six characters of ".state" to get the stem that the group's other files share. A
  // state named x.state gives the stem x, and from it x.identity and x.rosters.
  const std::string stem = state_name.substr(0, state_name.size() - std::string_view(".state").size());
  file = stem + ".identity";
  TALVIR_TRY(stored, persisted(identities.read_contour_identity(g), "hydrate identity: "));
  if (!stored) return provider("hydrate: есть снимок контура, но нет его личности");
  TALVIR_TRY(signing, derive_public(*stored));
  // A state that counts on a claim list has consumed what the claimed
  // batches hold: without the list, a lost batch would go unnoticed.
  file = group_claims_name(raw);
  TALVIR_TRY(unclaimed, persisted(claim_list_lost(main, raw), "hydrate claims: "));
  if (unclaimed) {
    auto refused = persisted(PersistResult<void>(err(PersistError::codec("batch claim missing"))), "hydrate claims: ");
    return err(std::move(refused).error());
  }
  file = state_name;
  auto group = Group::load(storage, raw, signing);
  if (!group.ok()) return library(group.error());
  file = stem + ".rosters";
  TALVIR_TRY(bytes, persisted(main.read_rosters(g), "hydrate epoch rosters: "));
  StoredGroup out{stored->pid, std::move(signing), std::move(*group), {}};
  // A missing roster file is not an error: the group is returned with an empty map, and hydrate
  // adds the current epoch's roster to it.
  if (bytes) {
    TALVIR_TRY(decoded, decode_rosters(*bytes));
    out.rosters = std::move(decoded);
  }
  file.clear();
  return out;
}
}  // namespace

// Sorts the stored groups into those that load and those held aside in unreadable_. It fails as a
// whole if a listing fails, if a roster does not encode, or if at least one group failed and none
// opened. Expiring old key packages is best effort: its result is dropped, so it cannot keep
// groups from loading.
Result<void, MlsError> ProtocolEngine::hydrate() {
  (void)key_package_store_.expire_key_packages(kKeyPackageMaxAge);
  TALVIR_TRY(ids, persisted(main_.list_stored_groups(), "hydrate list: "));
  std::optional<MlsError> first_failure;
  for (const Bytes& raw : ids) {
    auto g = GroupId::from_bytes(raw);
    // An id that does not parse as a GroupId is passed over and is not counted as unreadable
    // either.
    if (!g) continue;
    std::string file;
    auto read = read_stored_group(identity_store_, group_storage_, main_, raw, *g, file);
    if (!read.ok()) {
      // One group's damage locks that group alone; its files stay as they are.
      unreadable_.insert_or_assign(*g, file);
      if (!first_failure) first_failure = read.error();
      continue;
    }
    StoredGroup& stored = *read;
    contour_identities_.insert_or_assign(*g, Identity{stored.pid, std::move(stored.signing)});
    // The current epoch's roster is written only when the file lacks it: an
    // open that writes nothing still works on a full disk. A roster that
    // cannot be written now is kept in memory and goes with the next epoch or
    // start.
    EpochRosters rosters = std::move(stored.rosters);
    const EpochRosters before = rosters;
    // Needs the group's epoch and members, so it has to run before the group is moved into groups_
    // below.
    put_epoch_roster(rosters, stored.group->epoch(), roster_slots(stored.group->members()));
    const bool changed = rosters != before;
    groups_.insert_or_assign(*g, std::move(*stored.group));
    rosters_.insert_or_assign(*g, std::move(rosters));
    if (changed) {
      TALVIR_TRY(encoded, encode_rosters(rosters_[*g]));
      (void)main_.write_rosters(*g, encoded);
    }
  }
  // Not one group opened with this key: that is the key, not damage.
  if (groups_.empty() && first_failure) return err(std::move(*first_failure));
  // A state file that is gone while its roster is there is damage, not a
  // group that never was: the group is held aside as one that does not read.
  TALVIR_TRY(missing, persisted(main_.list_groups_missing_state(), "hydrate list: "));
  for (const Bytes& raw : missing)
    if (auto g = GroupId::from_bytes(raw)) unreadable_.insert_or_assign(*g, group_state_name(raw));
  return {};
}

Result<std::unique_ptr<MlsEngine>, MlsError> open_engine(const fsys::path& dir, ByteView data_key) {
  // A stored session after one in memory (a restart replaced the program
  // without ending its engine) finds the old folder still there.
  std::error_code ec;
  // Cleaning up is best effort: without a temporary folder it is skipped, and its own failure does
  // not stop the store from opening.
  if (const fsys::path tmp = fsys::temp_directory_path(ec); !ec) (void)remove_abandoned_ephemeral_dirs(tmp);
  TALVIR_TRY(e, ProtocolEngine::open(dir, data_key, /*hydrate=*/true));
  e->set_clock(system_mls_clock());
  return std::unique_ptr<MlsEngine>(std::move(e));
}

std::unique_ptr<MlsEngine> open_ephemeral_engine() {
  auto e = ProtocolEngine::open_ephemeral();
  e->set_clock(system_mls_clock());
  return e;
}

// Looks at the store without building an engine and without open's recovery calls, so the answer
// describes the files as they stand.
Result<std::optional<std::string>, MlsError> find_lost_incoming_batch(const fsys::path& dir, ByteView key,
                                                                      std::string* unreadable) {
  TALVIR_TRY(store, persisted(MlsFileStore::create(dir, key), "persist storage init: "));
  return persisted(lost_incoming_batch(store, unreadable), "incoming read: ");
}

// A trial of opening: it reads the stored groups, records, logs and batches but makes none of
// open's recovery calls and keeps nothing loaded. Groups that fail go to `skipped` with the file
// at fault. The call itself fails if no group opened and at least one failed, or if something
// shared by the whole store does not read. Both pointers may be null.
Result<std::vector<GroupId>, MlsError> read_stored_groups(const fsys::path& dir, ByteView key, std::string* unreadable,
                                                          std::map<GroupId, std::string>* skipped) {
  TALVIR_TRY(store, persisted(MlsFileStore::create(dir, key), "persist storage init: "));
  MlsGroupStorage storage(store.copy());
  TALVIR_TRY(ids, persisted(store.list_stored_groups(), "hydrate list: "));
  std::vector<GroupId> out;
  std::map<GroupId, std::string> failed;
  std::optional<MlsError> first_failure;
  std::string first_file;
  for (const Bytes& raw : ids) {
    auto g = GroupId::from_bytes(raw);
    if (!g) continue;
    std::string file;
    if (auto read = read_stored_group(store, storage, store, raw, *g, file); !read.ok()) {
      if (!first_failure) {
        first_failure = read.error();
        first_file = file;
      }
      failed.insert_or_assign(*g, std::move(file));
      continue;
    }
    out.push_back(*g);
  }
  if (out.empty() && first_failure) {
    if (unreadable) *unreadable = std::move(first_file);
    return err(std::move(*first_failure));
  }
  // Cleared before the shared files are read. After this point only a log or a batch that does not
  // read sets the name again; a failed listing or record read returns its error with the name
  // empty.
  if (unreadable) unreadable->clear();
  TALVIR_TRY(missing, persisted(store.list_groups_missing_state(), "hydrate list: "));
  for (const Bytes& raw : missing)
    if (auto g = GroupId::from_bytes(raw)) failed.insert_or_assign(*g, group_state_name(raw));
  TALVIR_TRY_VOID(persisted(incoming_read(store), "incoming read: "));
  TALVIR_TRY_VOID(persisted(outbound_read(store), "outbound read: "));
  if (auto log = OpaqueLog<DurableIncoming>::load(store); !log.ok()) {
    if (unreadable) *unreadable = OpaqueLog<DurableIncoming>::file_name();
    return persisted(PersistResult<std::vector<GroupId>>(err(log.error())), "incoming read: ");
  }
  if (auto log = OpaqueLog<DurableOutbound>::load(store); !log.ok()) {
    if (unreadable) *unreadable = OpaqueLog<DurableOutbound>::file_name();
    return persisted(PersistResult<std::vector<GroupId>>(err(log.error())), "outbound read: ");
  }
  // A pass's batch names no group until it opens: one that does not read
  // refuses the store, by its name.
  TALVIR_TRY(batches, persisted(incoming_batch_seqs(store), "incoming read: "));
  for (uint64_t seq : batches) {
    if (auto batch = read_incoming_batch(store, seq); !batch.ok()) {
      if (unreadable) *unreadable = incoming_batch_name(seq);
      return persisted(PersistResult<std::vector<GroupId>>(err(batch.error())), "incoming read: ");
    }
  }
  if (skipped) *skipped = std::move(failed);
  return out;
}

uint64_t ProtocolEngine::now_unix() const { return (*clock_)(); }

// ---- identities and key packages

Result<ProtocolEngine::Identity, MlsError> ProtocolEngine::contour_identity_for(const GroupId& g,
                                                                                const ParticipantId& offered) {
  // Looks in memory, then on disk, and makes a new identity only when neither has one. An identity
  // that already exists wins over `offered`, so the caller's id counts only the first time.
  if (auto it = contour_identities_.find(g); it != contour_identities_.end()) return it->second;
  TALVIR_TRY(stored, persisted(identity_store_.read_contour_identity(g), "identity load: "));
  Identity id;
  if (stored) {
    TALVIR_TRY(signing, derive_public(*stored));
    id = Identity{stored->pid, std::move(signing)};
  } else {
    auto signing = protocol::SigningIdentity::generate(offered.view());
    // A proof cached for this group would have been signed with an earlier key and must not
    // outlive it. The new key is then written before it is cached or returned, so no caller works
    // with a key that a restart would lose.
    proofs_.erase(g);
    TALVIR_TRY_VOID(persisted(identity_store_.write_contour_identity(g, offered, signing.signature_private_key),
                              "identity save: "));
    id = Identity{offered, std::move(signing)};
  }
  contour_identities_.insert_or_assign(g, id);
  return id;
}

// Takes the same three steps as contour_identity_for, but the participant id is built from the
// join id itself, so the caller has nothing to offer.
Result<ProtocolEngine::Identity, MlsError> ProtocolEngine::ensure_join_identity(const JoinId& j) {
  if (auto it = join_identities_.find(j); it != join_identities_.end()) return it->second;
  const ParticipantId pid(j);
  TALVIR_TRY(stored, persisted(identity_store_.read_join_identity(j), "identity load: "));
  Identity id;
  if (stored) {
    TALVIR_TRY(signing, derive_public(*stored));
    id = Identity{stored->pid, std::move(signing)};
  } else {
    auto signing = protocol::SigningIdentity::generate(pid.view());
    TALVIR_TRY_VOID(
        persisted(identity_store_.write_join_identity(j, pid, signing.signature_private_key), "identity save: "));
    id = Identity{pid, std::move(signing)};
  }
  join_identities_.insert_or_assign(j, id);
  return id;
}

// Hands key_package_storage_ to the protocol layer, and join_group later passes the same storage
// to Group::join. A Welcome can therefore be opened only where its key package was made.
Result<Bytes, MlsError> ProtocolEngine::create_key_package(const JoinId& j) {
  TALVIR_TRY(id, ensure_join_identity(j));
  auto kp = protocol::create_key_package(id.signing, now_unix(), key_package_storage_);
  if (!kp.ok()) return library(kp.error());
  return encode_message(MlsMessage{protocol::kProtocolVersionMls10, std::move(*kp)});
}

// Reads the file each time instead of using contour_identities_, and refuses a group that is held
// aside. contour_sign and the group's mailbox statements get their private key through here, so
// that refusal covers them too.
Result<ContourIdentityFile, MlsError> ProtocolEngine::stored_contour_identity(const GroupId& g) {
  TALVIR_TRY_VOID(readable(g));
  TALVIR_TRY(stored, persisted(identity_store_.read_contour_identity(g), "identity load: "));
  if (!stored) return provider("contour identity absent");
  return std::move(*stored);
}

Result<Bytes, MlsError> ProtocolEngine::contour_sign(const GroupId& g, ByteView message) {
  TALVIR_TRY(id, stored_contour_identity(g));
  auto sig = crypto::ed25519_sign(id.secret_key, message);
  if (!sig.ok()) return provider("contour sign: " + std::string(crypto::to_text(sig.error())));
  return std::move(sig).value();
}

// Answers false for an unknown group or member as well as for a bad signature. The key is looked
// up among the current epoch's members, so a signature from someone removed since then no longer
// verifies.
bool ProtocolEngine::verify_member_signature(const GroupId& g, const ParticipantId& p, ByteView message,
                                             ByteView signature) {
  auto it = groups_.find(g);
  if (it == groups_.end()) return false;
  auto leaf = it->second.find_member(p.view());
  if (!leaf) return false;
  for (const auto& m : it->second.members()) {
    if (m.leaf == *leaf) return crypto::ed25519_verify(m.signature_key, message, signature);
  }
  return false;
}

// A group held aside, a failed read and an absent identity all give the same empty answer. Callers
// that need the reason have to use stored_contour_identity.
std::optional<ParticipantId> ProtocolEngine::contour_pid(const GroupId& g) {
  if (unreadable_.count(g)) return std::nullopt;
  auto stored = identity_store_.read_contour_identity(g);
  if (!stored.ok() || !*stored) return std::nullopt;
  return (*stored)->pid;
}

Result<void, MlsError> ProtocolEngine::purge_join_identity(const JoinId& j) {
  join_identities_.erase(j);
  return persisted(identity_store_.delete_join_identity(j), "join identity purge: ");
}

Result<std::optional<CallKeyFile>, MlsError> ProtocolEngine::call_hpke_load(const GroupId& g) {
  TALVIR_TRY_VOID(readable(g));
  return persisted(identity_store_.read_call_key(g), "call hpke load: ");
}

// The key is saved before the logs are prepared, so an error from the later steps can come back
// although the key is already on disk.
Result<void, MlsError> ProtocolEngine::call_hpke_save(const GroupId& g, ByteView secret_key, ByteView public_key) {
  TALVIR_TRY_VOID(readable(g));
  TALVIR_TRY_VOID(persisted(identity_store_.write_call_key(g, secret_key, public_key), "call hpke save: "));
  // A device that takes calls has its signal logs made now, off the path
  // of a signal, so that no signal makes a name.
  TALVIR_TRY_VOID(persisted(opaque_in_.prepare(main_), "call hpke save: "));
  return persisted(opaque_out_.prepare(main_), "call hpke save: ");
}

// ---- groups

Result<void, MlsError> ProtocolEngine::readable(const GroupId& g) const {
  // Refuses only groups that are held aside. A group that does not exist at all passes, so this
  // does not replace find().
  if (unreadable_.count(g)) return provider("group files unreadable: " + unreadable_.at(g));
  return {};
}

// Forgets a loaded group in memory and leaves its files alone; from then on readable() refuses it
// and names `file`. A group that is not loaded is left as it was, so an entry already in
// unreadable_ keeps its first file name.
void ProtocolEngine::set_group_aside(const GroupId& g, std::string file) {
  if (!groups_.erase(g)) return;
  unstored_.erase(g);
  rosters_.erase(g);
  contour_identities_.erase(g);
  proofs_.erase(g);
  unreadable_.insert_or_assign(g, std::move(file));
}

// The pointer refers to the entry in groups_ and must not be used after that group is erased.
// Groups held aside are not in the map and are reported as not found.
Result<Group*, MlsError> ProtocolEngine::find(const GroupId& g) {
  auto it = groups_.find(g);
  if (it == groups_.end()) return err(MlsError::group_not_found(g));
  return &it->second;
}

Result<protocol::LeafIndex, MlsError> ProtocolEngine::leaf_of(const GroupId& g, const Group& group,
                                                              const ParticipantId& p) const {
  auto leaf = group.find_member(p.view());
  if (!leaf) return err(MlsError::member_not_found(g, p));
  return *leaf;
}

// The flush stores waiting states through Group::store directly and not through this method, so
// the two do not call each other in a circle. If the flush fails, this group's state is not
// written either.
Result<void, MlsError> ProtocolEngine::store_group(Group& group) {
  // Outside an incoming transaction the state may carry the advance of
  // messages whose records are still in memory: those go first.
  if (!main_.transaction_open()) TALVIR_TRY_VOID(incoming_flush());
  if (auto s = group.store(group_storage_); !s.ok()) return library(s.error());
  return {};
}

// Records who sits at each leaf in the current epoch and keeps the earlier epochs beside it.
// decrypt_incoming needs those to name the sender of a late message, and incoming_begin needs them
// to check membership over time. For a group that is not loaded there is nothing to save, which is
// not an error.
Result<void, MlsError> ProtocolEngine::save_epoch_rosters(const GroupId& g) {
  auto it = groups_.find(g);
  if (it == groups_.end()) return {};
  EpochRosters& rosters = rosters_[g];
  put_epoch_roster(rosters, it->second.epoch(), roster_slots(it->second.members()));
  TALVIR_TRY(bytes, encode_rosters(rosters));
  return persisted(main_.write_rosters(g, bytes), "save epoch rosters: ");
}

// The state goes first. A crash between the two writes leaves a state whose current roster is
// missing, and hydrate can fill that in from the group's own members.
Result<void, MlsError> ProtocolEngine::settle_epoch(const GroupId& g, Group& group) {
  TALVIR_TRY_VOID(store_group(group));
  return save_epoch_rosters(g);
}

const EpochRosters* ProtocolEngine::rosters(const GroupId& g) const {
  auto it = rosters_.find(g);
  return it == rosters_.end() ? nullptr : &it->second;
}

std::vector<GroupId> ProtocolEngine::group_ids() {
  std::vector<GroupId> out;
  for (const auto& [g, group] : groups_) out.push_back(g);
  return out;
}

// Leaves whose credential names no participant are left out, so the list can be shorter than the
// number of leaves, and a position in it is not a leaf index.
Result<std::vector<ParticipantId>, MlsError> ProtocolEngine::members(const GroupId& g) const {
  auto it = groups_.find(g);
  if (it == groups_.end()) return err(MlsError::group_not_found(g));
  std::vector<ParticipantId> out;
  for (const auto& m : it->second.members()) {
    if (auto p = pid_of(m.credential)) out.push_back(*p);
  }
  return out;
}

// An unknown group gives an empty list. A caller that must tell the two apart has to use
// members().
std::vector<ParticipantId> ProtocolEngine::group_members(const GroupId& g) {
  auto m = members(g);
  return m.ok() ? std::move(m).value() : std::vector<ParticipantId>{};
}

std::optional<uint64_t> ProtocolEngine::epoch(const GroupId& g) const {
  auto it = groups_.find(g);
  if (it == groups_.end()) return std::nullopt;
  return it->second.epoch();
}

// A group held aside counts as existing, because creating it anew would write over the files that
// are being kept.
Result<void, MlsError> ProtocolEngine::create_group(const GroupId& g, const ParticipantId& self) {
  if (groups_.count(g) || unreadable_.count(g)) return err(MlsError::group_already_exists(g));
  TALVIR_TRY(id, contour_identity_for(g, self));
  auto group = Group::create(g.view(), id.signing);
  if (!group.ok()) return library(group.error());
  // Stored before the group enters groups_, so a failed write leaves no group in memory. The
  // identity is saved by then, and a second try picks up the same one.
  TALVIR_TRY_VOID(store_group(*group));
  auto [it, inserted] = groups_.emplace(g, std::move(*group));
  (void)it;
  (void)inserted;
  return save_epoch_rosters(g);
}

Result<void, MlsError> ProtocolEngine::join_group(ByteView welcome_bytes, const GroupId& g, const JoinId& j) {
  if (groups_.count(g) || unreadable_.count(g)) return err(MlsError::group_already_exists(g));
  TALVIR_TRY(id, ensure_join_identity(j));
  TALVIR_TRY(message, decode_message(welcome_bytes));
  auto* welcome = std::get_if<protocol::Welcome>(&message.message);
  if (!welcome) return provider("join_group: ожидался Welcome");
  // The caller's group is the only one joined: a Welcome for another group
  // is refused before anything is stored.
  auto group = Group::join(*welcome, g.view(), id.signing, key_package_storage_);
  if (!group.ok()) return library(group.error());
  // The identity is the group's before its state exists, so that a crash
  // never leaves a state without its identity.
  TALVIR_TRY(stored, persisted(identity_store_.read_join_identity(j), "identity load: "));
  if (stored) {
    proofs_.erase(g);
    TALVIR_TRY_VOID(
        persisted(identity_store_.write_contour_identity(g, stored->pid, stored->secret_key), "identity save: "));
  }
  TALVIR_TRY_VOID(store_group(*group));
  // The join identity is deleted only once the group's state is stored. A crash before that leaves
  // it in place, so the join can be tried again with the identity the key package was made for.
  if (stored) TALVIR_TRY_VOID(persisted(identity_store_.delete_join_identity(j), "identity purge: "));
  join_identities_.erase(j);
  contour_identities_.insert_or_assign(g, std::move(id));
  groups_.emplace(g, std::move(*group));
  return save_epoch_rosters(g);
}

// Names a participant only for a key package that passes validation. Undecodable bytes, another
// kind of message, a failed validation and a credential without a participant id all give the same
// empty result.
std::optional<ParticipantId> key_package_participant(ByteView key_package) {
  auto message = protocol::decode_mls_message(key_package);
  if (!message.ok()) return std::nullopt;
  const auto* kp = std::get_if<protocol::KeyPackage>(&message->message);
  if (!kp || !protocol::validate_key_package(*kp, std::nullopt).ok()) return std::nullopt;
  return pid_of(kp->leaf_node.credential);
}

// The commit is applied and the new epoch stored before the messages are returned, so the caller
// sends them from a group that has already moved on.
Result<AddedMember, MlsError> ProtocolEngine::add_member(const GroupId& g, ByteView key_package) {
  TALVIR_TRY(group, find(g));
  TALVIR_TRY(message, decode_message(key_package));
  auto* kp = std::get_if<protocol::KeyPackage>(&message.message);
  if (!kp) return provider("add_member: ожидался KeyPackage");
  // The parts of the request are the key packages to add, the leaves to remove, and whether
  // waiting proposals are taken in. Here one package is added and the rest is left out.
  auto out = group->commit(protocol::CommitRequest{{*kp}, {}, false}, now_unix());
  if (!out.ok()) return library(out.error());
  if (auto a = group->apply_pending_commit(); !a.ok()) return library(a.error());
  TALVIR_TRY_VOID(settle_epoch(g, *group));
  if (!out->welcome) return provider("commit без welcome");
  TALVIR_TRY(welcome, encode_message(*out->welcome));
  TALVIR_TRY(commit, encode_message(out->commit));
  return AddedMember{std::move(commit), std::move(welcome)};
}

// The commit is encoded before it is applied, so one that cannot be encoded does not move the
// group to a new epoch.
Result<Bytes, MlsError> ProtocolEngine::commit_pending_proposals(const GroupId& g) {
  TALVIR_TRY(group, find(g));
  auto out = group->commit(protocol::CommitRequest{{}, {}, true}, now_unix());
  if (!out.ok()) return library(out.error());
  TALVIR_TRY(commit, encode_message(out->commit));
  if (auto a = group->apply_pending_commit(); !a.ok()) return library(a.error());
  TALVIR_TRY_VOID(settle_epoch(g, *group));
  return commit;
}

// Applies and stores the removal at once and does not hand out the commit's bytes. The variants
// built on pending_removal return the bytes and leave applying them to a later call.
Result<void, MlsError> ProtocolEngine::remove_member_now(const GroupId& g, const ParticipantId& p) {
  TALVIR_TRY(group, find(g));
  TALVIR_TRY(leaf, leaf_of(g, *group, p));
  auto out = group->commit(protocol::CommitRequest{{}, {leaf}, false}, now_unix());
  if (!out.ok()) return library(out.error());
  if (auto a = group->apply_pending_commit(); !a.ok()) return library(a.error());
  return settle_epoch(g, *group);
}

// Makes the commit but does not apply or store it: the group stays in its epoch until
// apply_pending_commit takes the commit or clear_pending_commit drops it. The names are resolved
// to leaves first, so one unknown participant refuses the whole list before anything is committed.
// With `drop_unencoded`, a commit that cannot be encoded is cleared again, and no pending commit
// is left without bytes to send.
Result<Bytes, MlsError> ProtocolEngine::pending_removal(const GroupId& g, const std::vector<ParticipantId>& ps,
                                                        bool drop_unencoded) {
  TALVIR_TRY(group, find(g));
  std::vector<protocol::LeafIndex> leaves;
  for (const auto& p : ps) {
    TALVIR_TRY(leaf, leaf_of(g, *group, p));
    leaves.push_back(leaf);
  }
  auto out = group->commit(protocol::CommitRequest{{}, std::move(leaves), false}, now_unix());
  if (!out.ok()) return library(out.error());
  auto bytes = encode_message(out->commit);
  if (!bytes.ok() && drop_unencoded) group->clear_pending_commit();
  return bytes;
}

Result<Bytes, MlsError> ProtocolEngine::remove_member_commit(const GroupId& g, const ParticipantId& p) {
  return pending_removal(g, {p}, false);
}
Result<Bytes, MlsError> ProtocolEngine::terminate_member_commit(const GroupId& g, const ParticipantId& p) {
  return pending_removal(g, {p}, true);
}
Result<Bytes, MlsError> ProtocolEngine::terminate_members_commit(const GroupId& g,
                                                                 const std::vector<ParticipantId>& ps) {
  return pending_removal(g, ps, true);
}

Result<void, MlsError> ProtocolEngine::apply_pending_commit(const GroupId& g) {
  TALVIR_TRY(group, find(g));
  if (auto a = group->apply_pending_commit(); !a.ok()) return library(a.error());
  return settle_epoch(g, *group);
}

void ProtocolEngine::clear_pending_commit(const GroupId& g) {
  if (auto it = groups_.find(g); it != groups_.end()) it->second.clear_pending_commit();
}

bool ProtocolEngine::has_pending_commit(const GroupId& g) const {
  auto it = groups_.find(g);
  return it != groups_.end() && it->second.has_pending_commit();
}

Result<Bytes, MlsError> ProtocolEngine::leave_proposal(const GroupId& g) {
  TALVIR_TRY(group, find(g));
  auto p = group->propose_self_remove();
  if (!p.ok()) return library(p.error());
  TALVIR_TRY(bytes, encode_message(*p));
  // Kept with the state: after a restart the commit that takes the proposal
  // in still resolves here.
  TALVIR_TRY_VOID(store_group(*group));
  return bytes;
}

Result<void, MlsError> ProtocolEngine::delete_group(const GroupId& g) {
  // Flushed while the group is still loaded. Success empties pending_ and unstored_, so no later
  // flush can write a record or a state for a group whose files are already gone.
  TALVIR_TRY_VOID(incoming_flush());
  // Doubles as the existence test. A group held aside is not in groups_, so this call reports it
  // as not found and leaves its files alone.
  if (!groups_.erase(g)) return err(MlsError::group_not_found(g));
  rosters_.erase(g);
  TALVIR_TRY_VOID(persisted(main_.delete_group_files(g.view()), "delete group state: "));
  TALVIR_TRY_VOID(persisted(remove_batch_claim(main_, g), "delete group state: "));
  TALVIR_TRY_VOID(persisted(mls::purge_durable(main_, g), "purge call durable: "));
  TALVIR_TRY_VOID(persisted(opaque_in_.purge(main_, g), "purge call durable: "));
  TALVIR_TRY_VOID(persisted(opaque_out_.purge(main_, g), "purge call durable: "));
  TALVIR_TRY_VOID(purge_batched(g));
  contour_identities_.erase(g);
  proofs_.erase(g);
  // The identity goes last, after the state. An interruption on the way can leave an identity
  // without a state, which is the harmless way round: read_stored_group refuses a state without
  // its identity.
  return persisted(identity_store_.delete_contour_identity(g), "delete contour identity: ");
}

// ---- messages

Result<Bytes, MlsError> ProtocolEngine::begin_outbound(const GroupId& g, ByteView plaintext) {
  TALVIR_TRY(group, find(g));
  auto m = group->encrypt_application(plaintext);
  if (!m.ok()) return library(m.error());
  // Encrypting uses up a message key. The advanced state is stored before the ciphertext is handed
  // out, or a restart would go back and use the same key for another message.
  TALVIR_TRY_VOID(store_group(*group));
  return encode_message(*m);
}

// Advances the group in memory and does not store its state; that is left to a later store or
// flush.
Result<SecretBytes, MlsError> ProtocolEngine::decrypt_application(const GroupId& g, ByteView ciphertext) {
  TALVIR_TRY(group, find(g));
  TALVIR_TRY(message, decode_message(ciphertext));
  // Anything but an application message is refused before it can move the group.
  if (content_type_of(message) != protocol::ContentType::kApplication) return provider(std::string(kNotApplication));
  auto r = group->process(message);
  if (!r.ok()) return library(r.error());
  auto* app = std::get_if<protocol::ApplicationMessage>(&*r);
  if (!app) return provider(std::string(kNotApplication));
  return std::move(app->plaintext);
}

// Opens the message, sees to it that the used key will be recorded, and then names the sender.
// With a transaction open the group is only marked in unstored_; otherwise its state is written at
// once. `storage_failed` is set for that write alone, which lets incoming_begin tell a local disk
// fault from a fault of the message.
Result<DecryptedIncoming, MlsError> ProtocolEngine::decrypt_incoming(const GroupId& g, ByteView ciphertext,
                                                                     bool* storage_failed) {
  TALVIR_TRY(message, decode_message(ciphertext));
  auto message_epoch = message.epoch();
  if (!message_epoch) return provider(std::string(kNoEpoch));
  TALVIR_TRY(group, find(g));
  if (content_type_of(message) != protocol::ContentType::kApplication) return provider(std::string(kNotApplication));
  auto r = group->process(message);
  if (!r.ok()) return library(r.error());
  if (main_.transaction_open()) {
    // A message kept for the pass's batch: the batch stores the group's
    // state when it is committed.
    unstored_.insert(g);
  } else if (auto stored = store_group(*group); !stored.ok()) {
    if (storage_failed) *storage_failed = true;
    return err(stored.error());
  }
  auto* app = std::get_if<protocol::ApplicationMessage>(&*r);
  if (!app) return provider(std::string(kNotApplication));
  DecryptedIncoming out;
  out.message_epoch = *message_epoch;
  out.group_epoch = group->epoch();
  // A leaf index means something only within its epoch. If leaf 2 was one member in epoch 5 and is
  // another in epoch 7, a late message of epoch 5 from leaf 2 must be credited to the first. The
  // live members are therefore used only when both epochs agree, and the saved roster of the
  // message's epoch otherwise.
  if (out.message_epoch == out.group_epoch) {
    std::optional<ParticipantId> sender;
    for (const auto& m : group->members()) {
      if (m.leaf == app->sender) sender = pid_of(m.credential);
    }
    if (!sender) return provider("sender_index не найден в roster");
    out.sender = *sender;
  } else {
    const EpochRosters* rosters = this->rosters(g);
    const RosterSlots* slots = nullptr;
    if (rosters) {
      auto it = rosters->find(out.message_epoch);
      if (it != rosters->end()) slots = &it->second;
    }
    // The sender is unknown if no roster was kept for that epoch, if the index lies past its end,
    // or if the slot is blank.
    if (!slots || app->sender >= slots->size() || !(*slots)[app->sender]) {
      return provider("sender_index не найден в снимке эпохи сообщения");
    }
    out.sender = *(*slots)[app->sender];
  }
  out.plaintext = std::move(app->plaintext);
  return out;
}

// Announces that the next message is to be kept under `key`. The intent serves once:
// incoming_begin takes it whatever the outcome, so it has to be set again before each such
// message. A second intent set before that is refused, not swapped in.
Result<void, MlsError> ProtocolEngine::set_incoming_intent(std::string_view key, const GroupId& g) {
  if (!is_delivery_key(key) || incoming_intent_) return provider("invalid or duplicate durable incoming intent");
  incoming_intent_.emplace(std::string(key), g);
  return {};
}

// A result that is ok but empty means the message is to be dropped quietly. That happens for an
// old epoch without a roster, for a message of a past epoch that does not open, and for a sender
// who was not a member all the way to the present epoch.
Result<std::optional<IncomingMessage>, MlsError> ProtocolEngine::incoming_begin(const GroupId& g, ByteView ciphertext) {
  auto intent = std::exchange(incoming_intent_, std::nullopt);
  if (intent && intent->second != g) return provider("durable incoming intent belongs to another contour");
  // Faults of the message itself come back as DecryptionFailed, a message of
  // an epoch still to come as EpochMismatch; every other error is local.
  auto message = decode_message(ciphertext);
  if (!message.ok()) return err(MlsError::decryption_failed(g, DecryptionFailureReason::MalformedCiphertext));
  auto message_epoch = message->epoch();
  if (!message_epoch) return err(MlsError::decryption_failed(g, DecryptionFailureReason::MalformedCiphertext));
  TALVIR_TRY(group, find(g));
  const uint64_t before = group->epoch();
  const EpochRosters* rosters = this->rosters(g);
  // With the group at epoch 7 and rosters for 5, 6 and 7, a message of epoch 4 is dropped here
  // before any key is touched. One of epoch 8 goes on, fails to open and comes back as an epoch
  // mismatch.
  if (*message_epoch < before && (!rosters || !rosters->count(*message_epoch))) {
    return std::optional<IncomingMessage>();
  }
  // The transaction has to be open before decryption, since that is what makes decrypt_incoming
  // put off the state. Without an intent the state is written straight away and the plaintext is
  // not recorded.
  if (intent) TALVIR_TRY_VOID(persisted(begin_mls_transaction(main_), "incoming begin: "));
  bool storage_failed = false;
  auto decrypted = decrypt_incoming(g, ciphertext, &storage_failed);
  if (!decrypted.ok()) {
    end_mls_transaction(main_);
    // Tested before the epochs, or a full disk would be reported as a fault of the message, which
    // could then be discarded although it was good.
    if (storage_failed) return err(decrypted.error());
    if (*message_epoch < before) return std::optional<IncomingMessage>();
    if (*message_epoch > before) return err(MlsError::epoch_mismatch(before, *message_epoch));
    return err(MlsError::decryption_failed(g, DecryptionFailureReason::AuthenticationFailed));
  }
  if (intent) {
    // The plaintext joins pending_ under the intent's key, and the next flush commits it together
    // with the state that consumed it.
    TALVIR_TRY_VOID(
        persisted(stage_incoming(main_, pending_, intent->first, g, decrypted->sender, decrypted->plaintext),
                  "incoming begin: "));
  }
  // The sender must have been a member in every epoch from the message's to now.
  bool member_throughout = rosters != nullptr;
  // For a message of epoch 5 in a group at epoch 7, the rosters of 5, 6 and 7 must each list the
  // sender; a roster that is missing counts against the message. The search is by participant and
  // not by slot, so a changed leaf does not matter.
  for (uint64_t e = decrypted->message_epoch; member_throughout && e <= decrypted->group_epoch; ++e) {
    auto it = rosters->find(e);
    member_throughout = it != rosters->end() && std::ranges::any_of(it->second, [&](const auto& slot) {
                          return slot && *slot == decrypted->sender;
                        });
  }
  if (member_throughout) {
    return std::optional<IncomingMessage>(IncomingMessage{std::move(decrypted->plaintext), decrypted->sender});
  }
  // The message did open, so its key is used up. The text and the staged record are withdrawn, but
  // the group stays in unstored_, and the next flush still records the advance.
  decrypted->plaintext.clear();
  if (intent)
    std::erase_if(pending_.records, [&](const DurableIncoming& r) { return r.delivery_key == intent->first; });
  return std::optional<IncomingMessage>();
}

namespace {
// The owner created the group, so its leaf is the first.
protocol::MembershipRules rules_of(MembershipRoles roles) {
  return protocol::MembershipRules{0, roles == MembershipRoles::Channel};
}
}  // namespace

// The answer is about the group and not about this message: it is true as long as a committable
// proposal is waiting, even if that one came earlier and the present one does not count.
Result<bool, MlsError> ProtocolEngine::ingest_proposal(const GroupId& g, ByteView bytes, MembershipRoles roles) {
  TALVIR_TRY(group, find(g));
  TALVIR_TRY(message, decode_message(bytes));
  auto r = group->process(message, rules_of(roles));
  if (!r.ok()) return library(r.error());
  if (!std::holds_alternative<protocol::ProposalReceived>(*r))
    return provider("ingest_proposal: ожидался Proposal-тип");
  // Stored, so that a restart before the next commit does not lose a
  // member's request to leave.
  TALVIR_TRY_VOID(store_group(*group));
  // Only members' requests to leave themselves are ever committed.
  return group->committable_proposals() > 0;
}

Result<ExternalCommitResult, MlsError> ProtocolEngine::external_commit(const GroupId& g, ByteView bytes,
                                                                       MembershipRoles roles) {
  TALVIR_TRY(group, find(g));
  TALVIR_TRY(message, decode_message(bytes));
  auto r = group->process(message, rules_of(roles));
  if (!r.ok()) return library(r.error());
  auto* c = std::get_if<protocol::CommitProcessed>(&*r);
  if (!c) return provider("external_commit: ожидался Commit-тип");
  // When the commit reports a removal, the call ends here without storing a state or rosters, and
  // the second flag tells the caller. Otherwise the new epoch is settled before success is
  // reported.
  if (c->removed) return ExternalCommitResult{true, true};
  TALVIR_TRY_VOID(settle_epoch(g, *group));
  return ExternalCommitResult{true, false};
}

namespace {
// Each record without what stays the engine's own.
template <class Seen, class Stored>
std::vector<Seen> as_seen(std::vector<Stored> records) {
  return std::vector<Seen>(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
}
}  // namespace

// Gathers the records from the places they can live in: files of their own, committed batches, the
// batch still in memory and the opaque log. Batch numbers go through a set because many keys share
// one batch. Without it, a batch of ten records would be read ten times and listed as a hundred.
Result<std::vector<IncomingRecord>, MlsError> ProtocolEngine::incoming_read() {
  TALVIR_TRY(records, persisted(mls::incoming_read(main_), "incoming read: "));
  std::set<uint64_t> seqs;
  for (const auto& [k, seq] : batched_) seqs.insert(seq);
  for (uint64_t seq : seqs) {
    TALVIR_TRY(batch, persisted(read_incoming_batch(main_, seq), "incoming read: "));
    for (auto& r : batch) records.push_back(std::move(r));
  }
  for (const auto& r : pending_.records) records.push_back(r);
  for (auto& r : opaque_in_.records()) records.push_back(std::move(r));
  return as_seen<IncomingRecord>(std::move(records));
}
Result<std::vector<OutboundRecord>, MlsError> ProtocolEngine::outbound_read() {
  TALVIR_TRY(records, persisted(mls::outbound_read(main_), "outbound read: "));
  for (auto& r : opaque_out_.records()) records.push_back(std::move(r));
  return as_seen<OutboundRecord>(std::move(records));
}
Result<void, MlsError> ProtocolEngine::incoming_ack(std::string_view key) {
  return incoming_ack_all({std::string(key)});
}

// Searches from the cheapest place to the dearest: pending_, then the batches, then the log, and
// record files last. batched_ and older_records_ tell beforehand whether a file is worth reading,
// so a key that is new to the engine costs no disk access.
Result<std::optional<IncomingRecord>, MlsError> ProtocolEngine::incoming_find(std::string_view key) {
  using Found = std::optional<IncomingRecord>;
  for (const auto& r : pending_.records)
    if (r.delivery_key == key) return Found(r);
  if (auto it = batched_.find(key); it != batched_.end()) {
    // Redelivered after a crash, a pass's items come from one batch: it is
    // read once, not once per item.
    if (!batch_cache_ || batch_cache_->first != it->second) {
      TALVIR_TRY(records, persisted(read_incoming_batch(main_, it->second), "incoming read: "));
      batch_cache_.emplace(it->second, std::move(records));
    }
    for (const auto& r : batch_cache_->second)
      if (r.delivery_key == key) return Found(r);
  }
  if (!is_delivery_key(key)) return Found();
  if (auto r = opaque_in_.find(key)) return Found(std::move(*r));
  if (!older_records_.contains(key)) return Found();
  TALVIR_TRY(listed, persisted(mls::incoming_read_one(main_, key), "incoming read: "));
  if (!listed) return Found();
  return Found(std::move(*listed));
}

// Stages each marked group's state into pending_, so that the next batch holds it beside the
// messages it consumed. A group leaves the set only after its staging succeeded, so after an error
// the next flush takes it up again. A group that is no longer loaded is just unmarked.
Result<void, MlsError> ProtocolEngine::stage_unstored_states() {
  while (!unstored_.empty()) {
    auto it = groups_.find(*unstored_.begin());
    if (it != groups_.end()) {
      TALVIR_TRY_VOID(persisted(begin_mls_transaction(main_), "incoming commit: "));
      if (auto s = it->second.store(group_storage_); !s.ok()) {
        end_mls_transaction(main_);
        return library(s.error());
      }
      TALVIR_TRY_VOID(persisted(stage_incoming_writes(main_, pending_), "incoming commit: "));
    }
    unstored_.erase(unstored_.begin());
  }
  return {};
}

// Runs the same batch recovery as opening does, but only after a commit that may have stopped
// halfway. The flag stays set if recovery fails, so the next flush or acknowledgement tries again
// before it touches a batch.
Result<void, MlsError> ProtocolEngine::finish_batches() {
  if (!batches_unfinished_) return {};
  TALVIR_TRY_VOID(persisted(recover_incoming_batches(main_), "incoming commit: "));
  batches_unfinished_ = false;
  return {};
}

// An earlier unfinished batch is completed first, then the marked states are staged, and then all
// that is pending goes out as one batch. With nothing pending, no batch number is used.
Result<void, MlsError> ProtocolEngine::incoming_flush() {
  TALVIR_TRY_VOID(finish_batches());
  TALVIR_TRY_VOID(stage_unstored_states());
  if (pending_.empty()) return {};
  // Taken out and then reset explicitly, because a moved-from batch is not sure to be empty. On
  // failure it may be put back below.
  IncomingBatch batch = std::move(pending_);
  pending_ = {};
  // The number is used up even if the commit fails. The retry then writes under a new name and
  // cannot collide with whatever the failed try left behind.
  const uint64_t seq = next_batch_++;
  std::vector<std::string> keys;
  for (const auto& r : batch.records) keys.push_back(r.delivery_key);
  if (auto c = commit_incoming_batch(main_, seq, batch); !c.ok()) {
    auto failed = [&] { return persisted(PersistResult<void>(err(c.error())), "incoming commit: "); };
    // Its file may hold a redo list that is not on disk yet.
    batches_unfinished_ = true;
    auto there = main_.file_exists(incoming_batch_name(seq));
    if (!there.ok() || !*there) {
      // Without the file the records stay in memory, the only copy of what
      // the state in memory consumed, for the next try. (A file that could
      // not be looked for is replayed first, should it be there.)
      pending_ = std::move(batch);
      return failed();
    }
    // The file is the commit: its records are taken from it from now on,
    // never committed again in a later batch that would outlive it.
    for (auto& k : keys) batched_.insert_or_assign(std::move(k), seq);
    // The records count as committed by now. If the replay succeeds, the flush as a whole has
    // succeeded; if not, the first error is returned, and a later flush resumes with the replay
    // and not with a second commit.
    if (!finish_batches().ok()) return failed();
    return {};
  }
  for (auto& k : keys) batched_.insert_or_assign(std::move(k), seq);
  return {};
}

// Removes the keys from pending_ and from the committed batches. The result says whether a batch
// file was changed, which is what the caller needs to decide on a folder sync; a key found only in
// memory does not count.
Result<bool, MlsError> ProtocolEngine::drop_batched(const std::vector<std::string>& keys) {
  // A batch's claims are rewritten here: its redo list, which writes them
  // too, goes first.
  TALVIR_TRY_VOID(finish_batches());
  // A set: a relay that hands an item out again gives its key twice.
  std::map<uint64_t, std::set<std::string, std::less<>>> by_batch;
  for (const auto& k : keys) {
    std::erase_if(pending_.records, [&](const DurableIncoming& r) { return r.delivery_key == k; });
    if (auto it = batched_.find(k); it != batched_.end()) by_batch[it->second].insert(k);
  }
  for (const auto& entry : by_batch) {
    const uint64_t seq = entry.first;
    // The cached copy would go on handing out records that are being removed here.
    if (batch_cache_ && batch_cache_->first == seq) batch_cache_.reset();
    const auto& gone = entry.second;
    // A pass's acknowledgement takes its whole batch: the file goes unread.
    const auto held = std::count_if(batched_.begin(), batched_.end(), [&](const auto& kv) { return kv.second == seq; });
    // Say batched_ holds three keys for batch 7. If all three are acknowledged, the counts match
    // and the file is rewritten with no records, without being read. If two are, it is read,
    // filtered and rewritten with the one that is left.
    if (static_cast<size_t>(held) == gone.size()) {
      TALVIR_TRY_VOID(persisted(rewrite_incoming_batch(main_, seq, {}), "incoming ack: "));
      for (const auto& k : gone) batched_.erase(k);
      continue;
    }
    TALVIR_TRY(records, persisted(read_incoming_batch(main_, seq), "incoming ack: "));
    std::erase_if(records, [&](const DurableIncoming& r) { return gone.count(r.delivery_key) > 0; });
    TALVIR_TRY_VOID(persisted(rewrite_incoming_batch(main_, seq, records), "incoming ack: "));
    // Done only after the rewrite succeeded. Until then the keys still lead to their batch, so a
    // failed acknowledgement can be repeated.
    for (const auto& k : gone) batched_.erase(k);
  }
  return !by_batch.empty();
}

// The keys are all checked before the first removal, so one invalid key refuses the list with
// nothing changed. Valid keys that no place knows are passed over without an error.
Result<void, MlsError> ProtocolEngine::incoming_ack_all(const std::vector<std::string>& keys) {
  for (const auto& k : keys)
    if (!is_delivery_key(k))
      return persisted(PersistResult<void>(err(PersistError::codec("invalid durable incoming delivery key"))),
                       "incoming ack: ");
  // A key of a batch has no record file of the older form: such a file is
  // found before the message is opened, and then nothing batches it. Only
  // the other keys are looked for on disk.
  std::vector<std::string_view> unbatched;
  for (const auto& k : keys)
    if (!batched_.contains(k)) unbatched.push_back(k);
  // The list above had to be built before this call, which erases keys from batched_; afterwards a
  // batched key would look like one that was never in a batch.
  TALVIR_TRY(changed, drop_batched(keys));
  // The log's removal is flushed with the log; the folder sync below is
  // for the record files only.
  TALVIR_TRY_VOID(persisted(opaque_in_.remove(main_, keys), "incoming ack: "));
  bool removed = false;
  for (std::string_view k : unbatched) {
    auto older = older_records_.find(k);
    if (older == older_records_.end()) continue;
    TALVIR_TRY(gone, persisted(mls::incoming_remove(main_, k), "incoming ack: "));
    older_records_.erase(older);
    removed = removed || gone;
  }
  // Nothing that the folder sync would cover has changed, so an acknowledgement of pending or
  // logged records alone ends here.
  if (!changed && !removed) return {};
  return persisted(main_.sync_directory(), "incoming ack: ");
}

// Collects the group's keys from pending_ and from each batch, then drops them the same way an
// acknowledgement does. A batch shared with other groups is rewritten with their records kept.
Result<void, MlsError> ProtocolEngine::purge_batched(const GroupId& g) {
  std::vector<std::string> keys;
  auto of_group = [&](const DurableIncoming& r) {
    return ByteView(r.group_id).size() == GroupId::kSize && std::ranges::equal(r.group_id, g.view());
  };
  for (const auto& r : pending_.records)
    if (of_group(r)) keys.push_back(r.delivery_key);
  std::set<uint64_t> seqs;
  for (const auto& [k, seq] : batched_) seqs.insert(seq);
  for (uint64_t seq : seqs) {
    TALVIR_TRY(records, persisted(read_incoming_batch(main_, seq), "purge durable: "));
    for (const auto& r : records)
      if (of_group(r)) keys.push_back(r.delivery_key);
  }
  return drop_batched(keys).ok() ? Result<void, MlsError>() : provider("purge durable: incoming batch");
}

// Rebuilds the map from delivery key to batch out of the files, since the map itself is not
// stored.
Result<void, MlsError> ProtocolEngine::load_batches() {
  TALVIR_TRY(seqs, persisted(incoming_batch_seqs(main_), "incoming recovery: "));
  for (uint64_t seq : seqs) {
    TALVIR_TRY(records, persisted(read_incoming_batch(main_, seq), "incoming recovery: "));
    for (const auto& r : records) batched_.insert_or_assign(r.delivery_key, seq);
  }
  TALVIR_TRY(next, persisted(next_incoming_batch_seq(main_), "incoming recovery: "));
  // Taking the larger value keeps the counter from falling back to a number that is already in
  // use.
  next_batch_ = std::max(next_batch_, next);
  return {};
}
Result<std::optional<OutboundRecord>, MlsError> ProtocolEngine::outbound_find(std::string_view key) {
  if (!is_delivery_key(key)) return std::optional<OutboundRecord>();
  // The log answers from memory; only a key it does not hold is looked for among the record files.
  if (auto held = opaque_out_.find(key)) return std::optional<OutboundRecord>(std::move(*held));
  TALVIR_TRY(r, persisted(mls::outbound_read_one(main_, key), "outbound read: "));
  if (!r) return std::optional<OutboundRecord>();
  return std::optional<OutboundRecord>(std::move(*r));
}
Result<void, MlsError> ProtocolEngine::outbound_progress(std::string_view key, const OutboundRetry& retry) {
  if (opaque_out_.holds(key)) {
    // The relay's acceptance is flushed with the log's next write: losing
    // it in a crash is losing the answer of a post that had just gone out,
    // which a crash before the write loses too; the packet then goes again
    // under its delivery key. Every other state reaches the disk at once.
    return persisted(opaque_out_.progress(main_, key, retry, !retry.accepted), "outbound progress: ");
  }
  return persisted(mls::outbound_progress(main_, key, retry), "outbound progress: ");
}
Result<void, MlsError> ProtocolEngine::outbound_retire(std::string_view key) {
  // The log and the record files are separate stores, so the removal has to go to the one that
  // holds the key.
  if (opaque_out_.holds(key)) {
    TALVIR_TRY_VOID(persisted(opaque_out_.remove(main_, {std::string(key)}), "outbound retire: "));
    return {};
  }
  return persisted(mls::outbound_retire(main_, key), "outbound retire: ");
}
Result<void, MlsError> ProtocolEngine::opaque_incoming(std::string_view key, const GroupId& g,
                                                       const ParticipantId& sender, const SecretBytes& payload) {
  if (!is_delivery_key(key)) return provider("invalid durable incoming delivery key");
  // The log writes to the same store that MLS transactions run on. An open transaction is refused
  // here so that this write does not become part of it and share its fate.
  if (main_.transaction_open())
    return persisted(PersistResult<void>(err(PersistError::io_text("opaque incoming during MLS transaction"))),
                     "opaque incoming: ");
  DurableIncoming r;
  r.delivery_key = std::string(key);
  r.group_id = g.to_vec();
  r.sender_pid = sender.to_vec();
  r.plaintext = payload;
  return persisted(opaque_in_.put(main_, r), "opaque incoming: ");
}
Result<void, MlsError> ProtocolEngine::opaque_outbound(const OutboundDelivery& d, ByteView ciphertext) {
  if (!is_delivery_key(d.delivery_key)) return provider("invalid durable outbound delivery key");
  if (main_.transaction_open())
    return persisted(PersistResult<void>(err(PersistError::io_text("opaque outbound during MLS transaction"))),
                     "opaque outbound: ");
  return persisted(opaque_out_.put(main_, outbound_record_of(d, ciphertext)), "opaque outbound: ");
}
// Clears the group's stored messages in both directions from the record files, the logs and the
// batches, while the group itself stays loaded. It stops at the first failure, so some of them may
// already be gone when an error comes back; calling it again goes on with the rest.
Result<void, MlsError> ProtocolEngine::purge_durable(const GroupId& g) {
  TALVIR_TRY_VOID(readable(g));
  TALVIR_TRY_VOID(persisted(mls::purge_durable(main_, g), "purge durable: "));
  TALVIR_TRY_VOID(persisted(opaque_in_.purge(main_, g), "purge durable: "));
  TALVIR_TRY_VOID(persisted(opaque_out_.purge(main_, g), "purge durable: "));
  return purge_batched(g);
}

// ---- relay mailboxes

Result<MailboxProof, MlsError> ProtocolEngine::mailbox_proof(const GroupId& g, uint64_t stamp) {
  // A pass asks for the same second's proof once per item; the signature is
  // deterministic, so the one made for that second is the same bytes.
  if (auto it = proofs_.find(g); it != proofs_.end() && it->second.stamp == stamp) return it->second;
  // One proof is cached per group and replaced as soon as the stamp changes. The entry must be
  // erased wherever the group's identity is rewritten or dropped, or a proof made with the former
  // key could be returned.
  TALVIR_TRY(id, stored_contour_identity(g));
  TALVIR_TRY(proof, sign_mailbox_proof(id, stamp));
  proofs_.insert_or_assign(g, proof);
  return proof;
}

Result<MailboxRevocation, MlsError> ProtocolEngine::mailbox_revocation(const GroupId& g) {
  TALVIR_TRY(id, stored_contour_identity(g));
  return sign_mailbox_revocation(id);
}

namespace {
Result<ContourIdentityFile, MlsError> stored_join_identity(MlsFileStore& store, const JoinId& j) {
  TALVIR_TRY(stored, persisted(store.read_join_identity(j), "join identity load: "));
  if (!stored) return provider("join identity absent");
  return std::move(*stored);
}
}  // namespace

// Creates the identity if there is none yet, then reads it back from the store, because signing
// needs the stored private key.
Result<MailboxProof, MlsError> ProtocolEngine::join_mailbox_proof(const JoinId& j, uint64_t stamp) {
  TALVIR_TRY_VOID(ensure_join_identity(j));
  TALVIR_TRY(id, stored_join_identity(identity_store_, j));
  return sign_mailbox_proof(id, stamp);
}

// Does not create an identity: if none is stored there is no mailbox to revoke, and the call
// fails.
Result<MailboxRevocation, MlsError> ProtocolEngine::join_mailbox_revocation(const JoinId& j) {
  TALVIR_TRY(id, stored_join_identity(identity_store_, j));
  return sign_mailbox_revocation(id);
}

std::optional<MailboxProof> ProtocolEngine::contour_mailbox_proof(const GroupId& g, uint64_t stamp) {
  auto p = mailbox_proof(g, stamp);
  if (!p.ok()) return std::nullopt;
  return std::move(p).value();
}

std::optional<MailboxRevocation> ProtocolEngine::contour_mailbox_revocation(const GroupId& g) {
  auto r = mailbox_revocation(g);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// The name is worked out from the signature key in the member's leaf, so no message to that member
// is needed. It equals the name the member derives from the private key as long as both belong to
// the same pair. Someone who has left the group has no entry to look up.
std::optional<std::string> ProtocolEngine::member_mailbox(const GroupId& g, const ParticipantId& member) {
  auto it = groups_.find(g);
  if (it == groups_.end()) return std::nullopt;
  auto leaf = it->second.find_member(member.view());
  if (!leaf) return std::nullopt;
  for (const auto& m : it->second.members()) {
    if (m.leaf == *leaf) return mailbox_name(m.signature_key);
  }
  return std::nullopt;
}

// ---- the command interface

namespace {

// Spare capacity may hold an earlier, longer plaintext: all of it goes.
void wipe_whole(Bytes& b) {
  // Growing to the full capacity allocates nothing and brings the spare bytes inside the size that
  // secure_wipe covers. With 40 bytes in a buffer of 64, all 64 are wiped. The wipe has to come
  // before clear(), after which there would be no bytes left for it to see.
  b.resize(b.capacity());
  secure_wipe(b);
  b.clear();
  b.shrink_to_fit();
}

}  // namespace

// Runs one command and gives one reply. A failure is cut down to its kind and whether the disk was
// full; the error's text does not leave the engine this way.
MlsCommandReply ProtocolEngine::run_command(MlsCommand command) {
  auto failed = [](const MlsError& e) -> MlsCommandReply { return CommandFailed{failure_kind_of(e), e.disk_full()}; };
  return std::visit(
      [&](auto& c) -> MlsCommandReply {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, CreateGroup>) {
          auto r = create_group(c.group_id, c.self_pid);
          return r.ok() ? MlsCommandReply(GroupCreated{}) : failed(r.error());
        } else if constexpr (std::is_same_v<C, CreateKeyPackage>) {
          auto r = create_key_package(c.join_id);
          return r.ok() ? MlsCommandReply(KeyPackageMade{std::move(*r)}) : failed(r.error());
        } else if constexpr (std::is_same_v<C, AddMember>) {
          auto r = add_member(c.group_id, c.key_package);
          return r.ok() ? MlsCommandReply(MemberAdded{std::move(r->welcome)}) : failed(r.error());
        } else if constexpr (std::is_same_v<C, JoinGroup>) {
          auto r = join_group(c.welcome, c.group_id, c.join_id);
          return r.ok() ? MlsCommandReply(GroupJoined{}) : failed(r.error());
        } else if constexpr (std::is_same_v<C, EncryptOutbound>) {
          auto r = begin_outbound(c.group_id, c.plaintext);
          // Wiped before the reply is built, whether encryption worked or not. The command was
          // taken by value, so this clears the engine's own instance and not a copy the caller may
          // have kept.
          wipe_whole(c.plaintext);
          return r.ok() ? MlsCommandReply(Encrypted{std::move(*r)}) : failed(r.error());
        } else if constexpr (std::is_same_v<C, DecryptApplication>) {
          auto r = decrypt_application(c.group_id, c.ciphertext);
          // The text leaves SecretBytes here and becomes an ordinary byte copy, so from now on
          // whoever holds the reply has to wipe it.
          return r.ok() ? MlsCommandReply(Decrypted{Bytes(r->begin(), r->end())}) : failed(r.error());
        } else if constexpr (std::is_same_v<C, RemoveMemberNow>) {
          auto r = remove_member_now(c.group_id, c.pid);
          return r.ok() ? MlsCommandReply(MemberRemoved{}) : failed(r.error());
        } else {
          // This last branch takes whatever was not matched above. A new command that has a
          // group_id would compile and delete the group, so it must get a branch of its own before
          // this one.
          auto r = delete_group(c.group_id);
          return r.ok() ? MlsCommandReply(GroupDeleted{}) : failed(r.error());
        }
      },
      command);
}

}  // namespace talvir::mls
