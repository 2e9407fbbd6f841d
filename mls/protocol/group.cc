/*
 * Keeps one member's view of an MLS group and moves it from epoch to epoch: creating or joining,
 * sealing and opening messages, committing changes, saving and loading. The data of the current
 * epoch sits in one Group::State. A commit is worked out on a copy of it, so a failed commit
 * leaves the epoch as it was. A commit built here waits in pending_ until apply_pending_commit
 * puts it in place; one received through process takes effect within that call and discards the
 * pending one. Both pass through State::follow, which reduces the old epoch to an EpochRecord so
 * that late application messages still open. Storing writes epoch records before the state that
 * names them.
 */
#include "mls/protocol/group.h"

#include <algorithm>
#include <map>

#include "mls/protocol/cipher_suite.h"
#include "mls/protocol/framing/message_protection.h"
#include "mls/protocol/key_schedule.h"
#include "mls/protocol/labeled.h"
#include "mls/protocol/secret_tree.h"
#include "mls/protocol/transcript.h"
#include "mls/protocol/treekem.h"
#include "mls/protocol/welcome.h"

namespace talvir::mls::protocol {
namespace {

// Each version is the first byte of its stored form, and load or decode_record refuses a different
// value, so a change of layout needs a new number.
constexpr uint8_t kStateVersion = 1;
constexpr uint8_t kEpochRecordVersion = 1;

// What remains of a finished epoch: enough to decrypt an application message (sender data secret,
// secret tree) and to verify its signature (context, signature keys). The ratchet tree itself is
// not kept.
struct EpochRecord {
  GroupContext context;
  SecretBytes sender_data_secret;
  // State::record and decode_record both fill this in, so process and encode_record dereference it
  // without a test.
  std::optional<SecretTree> secret_tree;
  // A blank leaf holds nullopt so that positions stay leaf indexes: with four leaves and members
  // at 0 and 2 the entries are key, none, key, none.
  std::vector<std::optional<Bytes>> signature_keys;  // by leaf index
  // Set again when a late message spends a key of the record, and cleared by store once the state
  // has been written too.
  bool dirty = true;                                 // not yet written as it is now
};

// A proposal of the current epoch that a commit may name by `ref`. The sender is kept because it
// decides whose leaf an Update replaces and whose rights check_roles looks at.
struct CachedProposal {
  Bytes ref;
  LeafIndex sender = 0;
  Proposal proposal;
};

GroupResult<Bytes> encode_bytes(const auto& v) {
  TALVIR_GTRY(out, encode_all(v));
  return out;
}

// Puts storage failures under one code of their own, with the errno kept, so a caller can tell
// them from protocol errors.
Err<GroupError> storage_err(const StorageError& e) {
  return err(GroupError{GroupErrc::kStorage, e.message, e.io_errno});
}

// A new member's keys must not already be in the tree.
GroupResult<void> check_new_member_keys(const GroupTree& tree, const LeafNode& leaf) {
  // Encryption keys sit on leaves and parents, so the walk covers the whole node array, while
  // signature keys exist on leaves alone. Callers pass the tree with the commit's removes and
  // earlier adds already applied: a member removed in the same commit does not clash with its own
  // re-add, but two adds sharing a key do.
  for (NodeIndex x = 0; x < tree.width(); ++x) {
    if (tree.is_blank(x)) continue;
    if (std::ranges::equal(tree.encryption_key(x), leaf.encryption_key))
      return group_err(GroupErrc::kInvalidKeyPackage, "encryption key already in the group");
    if (is_leaf(x) && tree.leaf(leaf_of_node(x))->signature_key == leaf.signature_key)
      return group_err(GroupErrc::kInvalidKeyPackage, "signature key already in the group");
  }
  return {};
}

// Leaves need not list the extension and proposal types the RFC itself
// defines: every client implements them.
constexpr uint16_t kLastDefaultExtension = kExtensionExternalSenders;
constexpr uint16_t kLastDefaultProposal = static_cast<uint16_t>(ProposalType::kGroupContextExtensions);

bool listed(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }
// Type 0 is outside the default range and counts as supported only if the leaf lists it. With
// external senders being type 5, type 5 passes unlisted and type 6 has to be listed.
bool supports_extension(const LeafNode& leaf, uint16_t type) {
  return (type >= 1 && type <= kLastDefaultExtension) || listed(leaf.capabilities.extensions, type);
}
bool supports_proposal(const LeafNode& leaf, uint16_t type) {
  return (type >= 1 && type <= kLastDefaultProposal) || listed(leaf.capabilities.proposals, type);
}

struct RequiredCapabilities {
  std::vector<uint16_t> extensions, proposals, credentials;
};

// The three lists are read in their wire order, and finish refuses bytes left over after the last
// one.
CodecResult<RequiredCapabilities> decode_required_capabilities(ByteView data) {
  Reader r(data);
  TALVIR_TRY(extensions, decode_u16_vector(r, "required extension types"));
  TALVIR_TRY(proposals, decode_u16_vector(r, "required proposal types"));
  TALVIR_TRY(credentials, decode_u16_vector(r, "required credential types"));
  TALVIR_TRY_VOID(r.finish("required capabilities"));
  return RequiredCapabilities{std::move(extensions), std::move(proposals), std::move(credentials)};
}

// Credential types have no defaults, so a required one must be listed by the leaf itself. An empty
// list of requirements is met by any leaf.
bool meets(const LeafNode& leaf, const RequiredCapabilities& rc) {
  return std::ranges::all_of(rc.extensions, [&](uint16_t t) { return supports_extension(leaf, t); }) &&
         std::ranges::all_of(rc.proposals, [&](uint16_t t) { return supports_proposal(leaf, t); }) &&
         std::ranges::all_of(rc.credentials, [&](uint16_t t) { return listed(leaf.capabilities.credentials, t); });
}

// Group context extensions fit a tree when each type appears once, every
// member understands each type and meets the required capabilities.
GroupResult<void> check_group_extensions(const GroupTree& tree, const Extensions& extensions, GroupErrc code) {
  // The caller picks `code`, so the same rules report a bad proposal or a bad commit. An empty
  // extension list passes without a look at the members.
  for (size_t i = 0; i < extensions.size(); ++i) {
    const uint16_t type = extensions[i].extension_type;
    // Compares with the entries before this one: for types 3, 5, 3 the third entry fails against
    // the first.
    for (size_t j = 0; j < i; ++j)
      if (extensions[j].extension_type == type) return group_err(code, "extension type listed twice");
    std::optional<RequiredCapabilities> required;
    // Decoded ahead of the member loop so that the data is parsed once, and so that malformed data
    // is refused whoever the members are.
    if (type == kExtensionRequiredCapabilities) {
      auto rc = decode_required_capabilities(extensions[i].extension_data);
      if (!rc) return group_err(code, "required capabilities: " + rc.error().message());
      required = std::move(*rc);
    }
    for (LeafIndex m : tree.member_leaves()) {
      const LeafNode& leaf = *tree.leaf(m);
      if (!supports_extension(leaf, type))
        return group_err(code, "extension type " + std::to_string(type) + " not supported by every member");
      if (required && !meets(leaf, *required)) return group_err(code, "required capabilities not met by every member");
    }
  }
  return {};
}

// An Update from `sender`: a leaf of source update signed for its place,
// with the member's credential and keys that no other node holds (its own
// current encryption key included).
GroupResult<void> check_update(const GroupTree& tree, LeafIndex sender, const LeafNode& leaf, ByteView group_id,
                               GroupErrc code) {
  // The current leaf is the reference for the credential test below, so a sender without one has
  // nothing to update.
  const LeafNode* old = tree.leaf(sender);
  if (old == nullptr) return group_err(code, "update from a leaf that is not a member");
  if (leaf.leaf_node_source != LeafNodeSource::kUpdate) return group_err(code, "update leaf source is not update");
  if (auto caps = check_leaf_capabilities(leaf); !caps) return group_err(code, caps.error().detail);
  // As for a committer's path: the roster maps credentials to participants.
  if (leaf.credential != old->credential) return group_err(code, "update changes the member's credential");
  // The signature covers the group id and the leaf index, so a leaf signed for another group or
  // another position fails here.
  if (!verify_leaf_signature(leaf, group_id, sender)) return group_err(code, "update leaf signature invalid");
  // Unlike the signature key loop below, this one does not skip the sender: an update has to bring
  // a new encryption key.
  for (NodeIndex x = 0; x < tree.width(); ++x) {
    if (!tree.is_blank(x) && std::ranges::equal(tree.encryption_key(x), leaf.encryption_key))
      return group_err(code, "update encryption key already in the tree");
  }
  // The sender's own leaf is skipped, so a member may keep its signature key across updates.
  for (LeafIndex i : tree.member_leaves()) {
    if (i != sender && tree.leaf(i)->signature_key == leaf.signature_key)
      return group_err(code, "signature key of another member");
  }
  return {};
}

// Types that can be decoded but have no handling in apply_proposals are refused. Passing over them
// in silence would leave this member with a different group state from the others.
GroupResult<void> check_supported(const Proposal& p) {
  switch (p.proposal_type()) {
    case ProposalType::kAdd:
    case ProposalType::kUpdate:
    case ProposalType::kRemove:
    case ProposalType::kGroupContextExtensions: return {};
    default:
      return group_err(GroupErrc::kUnsupported, "proposal type " + std::to_string(static_cast<int>(p.proposal_type())));
  }
}

// A committed proposal with the member who proposed it (the committer for
// proposals by value).
struct ResolvedProposal {
  Proposal proposal;
  LeafIndex sender = 0;
};

// Keeps the order of the commit's list, on which the leaves given to new members depend. A
// reference that is not in the cache fails the whole commit, since applying the rest would lead to
// another tree than the committer's.
GroupResult<std::vector<ResolvedProposal>> resolve_proposals(const std::vector<ProposalOrRef>& proposals,
                                                             LeafIndex committer,
                                                             const std::vector<CachedProposal>& cache) {
  std::vector<ResolvedProposal> out;
  for (const auto& por : proposals) {
    if (const auto* p = std::get_if<Proposal>(&por.value)) {
      out.push_back(ResolvedProposal{*p, committer});
      continue;
    }
    const auto& ref = std::get<ProposalRef>(por.value);
    auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& c) { return c.ref == ref.value; });
    if (it == cache.end()) return group_err(GroupErrc::kInvalidCommit, "unknown proposal reference");
    out.push_back(ResolvedProposal{it->proposal, it->sender});
  }
  return out;
}

// An Add, a Remove of another member, or a change of the group's extensions
// (which holds its rules) by a member the rules do not let.
GroupResult<void> check_roles(const MembershipRules& rules, LeafIndex proposer, const Proposal& p, GroupErrc code) {
  // Without an admin there are no restrictions, and the admin itself has none. For others, an
  // Update and a Remove of oneself still pass. With admin 0 and members_remove_others false,
  // member 2 may propose removing leaf 2 but not leaf 3.
  if (!rules.admin || proposer == *rules.admin) return {};
  if (std::holds_alternative<Add>(p.body)) return group_err(code, "add by a member who may not add");
  if (std::holds_alternative<GroupContextExtensions>(p.body))
    return group_err(code, "group context extensions by a member who may not change the group");
  if (const auto* rm = std::get_if<Remove>(&p.body)) {
    if (rm->removed != proposer && !rules.members_remove_others)
      return group_err(code, "remove of another member by a member who may not remove");
  }
  return {};
}

// The result that finish_commit and process go on with. added[i] is the leaf that packages[i] was
// placed at, a pairing the Welcome relies on.
struct AppliedProposals {
  std::vector<LeafIndex> added;
  std::vector<KeyPackage> packages;  // of the added members, in order
  // True for an empty list and for one with an extension change, an Update or a Remove. A list of
  // adds alone leaves it false, and such a commit may come without a path.
  bool path_required = false;
  bool removes_own_leaf = false;
};

// Checks a member's commit's proposal list (when `check`) and applies it to
// `next` in the order the RFC gives: group context extensions, updates,
// removes, adds.
template <class GroupState>
GroupResult<AppliedProposals> apply_proposals(GroupState& next, LeafIndex committer,
                                              const std::vector<ResolvedProposal>& list, bool check) {
  constexpr GroupErrc bad = GroupErrc::kInvalidCommit;
  AppliedProposals out;
  out.path_required = list.empty();
  // Conflicts that show only across the whole list are found first, before `next` is touched.
  // Checks that depend on the tree as it changes are made in the passes further down.
  if (check) {
    std::vector<LeafIndex> touched;  // the leaves an Update or a Remove applies to
    size_t extension_proposals = 0;
    for (const auto& r : list) {
      TALVIR_TRY_VOID(check_supported(r.proposal));
      LeafIndex leaf = 0;
      if (std::holds_alternative<GroupContextExtensions>(r.proposal.body)) {
        if (++extension_proposals > 1) return group_err(bad, "more than one group context extensions proposal");
        continue;
      } else if (std::holds_alternative<Update>(r.proposal.body)) {
        // A committer renews its leaf through the commit's path, so an Update of its own would set
        // the same leaf twice.
        if (r.sender == committer) return group_err(bad, "commit carries an update of its committer");
        leaf = r.sender;
      } else if (const auto* rm = std::get_if<Remove>(&r.proposal.body)) {
        if (rm->removed == committer) return group_err(bad, "committer removes itself");
        if (next.tree.leaf(rm->removed) == nullptr) return group_err(bad, "remove of a leaf that is not a member");
        leaf = rm->removed;
      } else {
        continue;
      }
      // An Update from leaf 3 together with a Remove of leaf 3 is refused in either order, as are
      // two Removes of it.
      if (lists_leaf(touched, leaf)) return group_err(bad, "two proposals for one leaf");
      touched.push_back(leaf);
    }
  }
  for (const auto& r : list) {
    // Whether the members support the new extensions is left to the callers, which run
    // check_group_extensions when the tree has its final members.
    if (const auto* gce = std::get_if<GroupContextExtensions>(&r.proposal.body)) {
      next.context.extensions = gce->extensions;
      out.path_required = true;
    }
  }
  for (const auto& r : list) {
    if (const auto* up = std::get_if<Update>(&r.proposal.body)) {
      // Checked against the tree with the earlier updates in it, so if two updates bring the same
      // encryption key the second one fails.
      if (check) TALVIR_TRY_VOID(check_update(next.tree, r.sender, up->leaf_node, next.context.group_id, bad));
      next.tree.update_leaf(r.sender, up->leaf_node);
      out.path_required = true;
    }
  }
  // Removes come before adds so that a new member can take a leaf freed by the same commit.
  // Another order could give it a different index than the rest of the group computes.
  for (const auto& r : list) {
    if (const auto* rm = std::get_if<Remove>(&r.proposal.body)) {
      next.tree.remove_leaf(rm->removed);
      out.path_required = true;
      // own_leaf was copied from the current state, so this tells the receiver that the commit
      // puts it out of the group.
      out.removes_own_leaf = out.removes_own_leaf || rm->removed == next.own_leaf;
    }
  }
  for (const auto& r : list) {
    const auto* add = std::get_if<Add>(&r.proposal.body);
    if (!add) continue;
    if (check) {
      // No clock time is given here, in contrast to Group::commit, which passes now_unix for the
      // packages it adds itself.
      TALVIR_TRY_VOID(validate_key_package(add->key_package, std::nullopt));
      // The helper reports kInvalidKeyPackage; the detail is kept but the code changed, because
      // here the fault is the commit's.
      if (auto keys = check_new_member_keys(next.tree, add->key_package.leaf_node); !keys)
        return group_err(bad, keys.error().detail);
    }
    out.added.push_back(next.tree.add_leaf(add->key_package.leaf_node));
    out.packages.push_back(add->key_package);
  }
  // Tested once after the last add. On failure `next` has already changed, which does no harm
  // because the callers drop it.
  if (next.tree.leaf_count() > kMaxLeaves) return group_err(bad, "group too large");
  return out;
}

}  // namespace

// Everything that belongs to one epoch. A commit copies it whole, so whatever is epoch-specific
// has to be replaced afterwards: the secrets by install, the history and proposals by follow, the
// rest by finish_commit or process.
struct Group::State {
  GroupContext context;
  Bytes interim_transcript_hash;
  GroupTree tree;
  LeafIndex own_leaf = 0;
  SigningIdentity identity;
  // Private keys this member holds, by node index rather than leaf index: leaf 3 is node 6.
  NodeKeys node_keys;
  SecretBytes sender_data_secret;
  SecretBytes exporter_secret;
  SecretBytes membership_key;
  SecretBytes epoch_authenticator;
  SecretBytes init_secret;  // the next epoch's
  std::optional<SecretTree> secret_tree;
  // Ordered by epoch, so begin() is the oldest, which follow depends on.
  std::map<uint64_t, EpochRecord> past;
  // Handed on from state to state until store has deleted them, so several epochs may pass between
  // two calls of store.
  std::vector<uint64_t> dropped;  // records to delete from storage
  std::vector<CachedProposal> proposals;

  // The tree must be final before this call, since its leaf count sets the width of the secret
  // tree. The secrets are overwritten before the step that can fail, so it is called on a state
  // not yet in use.
  GroupResult<void> install(const EpochSecrets& e) {
    sender_data_secret = e.sender_data_secret;
    exporter_secret = e.exporter_secret;
    membership_key = e.membership_key;
    epoch_authenticator = e.epoch_authenticator;
    init_secret = e.init_secret;
    TALVIR_GTRY(st, SecretTree::create(e.encryption_secret, tree.leaf_count()));
    secret_tree = std::move(st);
    return {};
  }

  // Copies the secret tree as it stands, so keys spent up to now stay spent in the record and keys
  // not yet spent can still open late messages.
  EpochRecord record() const {
    EpochRecord r;
    r.context = context;
    r.sender_data_secret = sender_data_secret;
    r.secret_tree = secret_tree;
    r.signature_keys.resize(tree.leaf_count());
    for (LeafIndex i : tree.member_leaves()) r.signature_keys[i] = tree.leaf(i)->signature_key;
    return r;
  }

  // This state follows `previous` into a new epoch: `previous` becomes a
  // past epoch, the oldest beyond the retention bound is dropped, and the
  // proposals of the old epoch are gone.
  void follow(const State& previous) {
    // Taken from `previous` and not from this state's own copy, which may date from when a pending
    // commit was built: since then late messages may have spent keys and store may have emptied
    // the list. With a bound of 3, past epochs 4, 5, 6 and a previous epoch 7 leave 5, 6, 7 and
    // put 4 in `dropped`.
    past = previous.past;
    dropped = previous.dropped;
    past[previous.context.epoch] = previous.record();
    while (past.size() > kRetainedPastEpochs) {
      dropped.push_back(past.begin()->first);
      past.erase(past.begin());
    }
    proposals.clear();
  }

  // The signature covers the wire format as well as the epoch's context, so what is signed here
  // has to go out as a PrivateMessage, through protect of the same state.
  GroupResult<AuthenticatedContent> sign(Content content, ByteView authenticated_data) const {
    FramedContent fc;
    fc.group_id = context.group_id;
    fc.epoch = context.epoch;
    fc.sender = Sender{SenderType::kMember, own_leaf};
    fc.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
    fc.content = std::move(content);
    TALVIR_GTRY(auth, sign_framed_content(identity.signature_private_key, WireFormat::kPrivateMessage, fc, context));
    return AuthenticatedContent{WireFormat::kPrivateMessage, std::move(fc), std::move(auth)};
  }

  // Not const: protecting takes a generation from this state's secret tree, and that generation
  // stays used even if the caller then drops the message.
  GroupResult<MlsMessage> protect(const AuthenticatedContent& ac, Rng& rng) {
    TALVIR_GTRY(pm, protect_private(ac, context, sender_data_secret, *secret_tree, rng));
    MlsMessage m;
    m.message = std::move(pm);
    return m;
  }

  // Gives nullptr for a sender type other than member and for a blank leaf, so callers have one
  // test for an unknown sender.
  const LeafNode* member_leaf(const Sender& sender) const {
    if (sender.sender_type != SenderType::kMember) return nullptr;
    return tree.leaf(sender.index);
  }
};

Group::Group(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defaulted here because destroying or replacing a unique_ptr<State> needs the complete type,
// which is defined above.
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

// The references these accessors return point into the current State and end when a commit, own or
// received, replaces it.
const Bytes& Group::group_id() const { return s_->context.group_id; }
uint64_t Group::epoch() const { return s_->context.epoch; }
LeafIndex Group::own_leaf() const { return s_->own_leaf; }
const GroupContext& Group::context() const { return s_->context; }
const GroupTree& Group::tree() const { return s_->tree; }
const SigningIdentity& Group::identity() const { return s_->identity; }
const SecretBytes& Group::epoch_authenticator() const { return s_->epoch_authenticator; }
bool Group::has_pending_commit() const { return pending_ != nullptr; }
// The current epoch goes on unchanged, except that the secret tree generation taken by the
// commit's message stays used.
void Group::clear_pending_commit() { pending_.reset(); }

// Ascending, with the current epoch last: past epochs 5 and 6 and current epoch 7 give 5, 6, 7.
std::vector<uint64_t> Group::retained_epochs() const {
  std::vector<uint64_t> out;
  for (const auto& [e, r] : s_->past) out.push_back(e);
  out.push_back(s_->context.epoch);
  return out;
}

std::vector<Member> Group::members() const {
  std::vector<Member> out;
  for (LeafIndex i : s_->tree.member_leaves()) {
    const LeafNode* l = s_->tree.leaf(i);
    out.push_back(Member{i, l->credential, l->signature_key});
  }
  return out;
}

// Compares bytes and looks at basic credentials only. If several members carry the same identity,
// the first one in member_leaves order is returned.
std::optional<LeafIndex> Group::find_member(ByteView identity) const {
  for (LeafIndex i : s_->tree.member_leaves()) {
    const Credential& c = s_->tree.leaf(i)->credential;
    if (c.credential_type == CredentialType::kBasic && std::ranges::equal(c.identity, identity)) return i;
  }
  return std::nullopt;
}

// ---- creating and joining

GroupResult<Group> Group::create(ByteView group_id, SigningIdentity identity, Rng& rng) {
  // Makes a group of one: a tree with leaf 0, a context for epoch 0, and secrets that later
  // commits build on through init_secret and the interim transcript hash.
  if (group_id.empty()) return group_err(GroupErrc::kInvalidState, "empty group id");
  CipherSuite suite;
  auto s = std::make_unique<State>();
  auto enc = suite.hpke_generate_key_pair(rng);
  LeafNode leaf;
  leaf.encryption_key = enc.public_key;
  leaf.signature_key = identity.signature_public_key;
  leaf.credential = identity.credential();
  leaf.capabilities = default_capabilities();
  // For this source the leaf signature covers the group id and the leaf index, hence the group_id
  // and 0 passed to sign_leaf.
  leaf.leaf_node_source = LeafNodeSource::kUpdate;
  TALVIR_TRY_VOID(sign_leaf(leaf, identity.signature_private_key, group_id, 0));
  s->tree = GroupTree::with_leaf(std::move(leaf));
  // Leaf 0 is also node 0. The public key was copied into the leaf above, so both halves of the
  // pair can be moved now.
  s->node_keys[0] = NodeKeyPair{std::move(enc.private_key), std::move(enc.public_key)};
  s->identity = std::move(identity);
  s->context.group_id.assign(group_id.begin(), group_id.end());
  s->context.epoch = 0;
  // The context has to be complete before it is encoded below, because the epoch secrets are
  // derived from those bytes.
  s->context.tree_hash = s->tree.tree_hash();
  TALVIR_TRY(ctx, encode_bytes(s->context));
  // Epoch 0 is known to the creator alone: its secrets grow from fresh
  // randomness.
  SecretBytes joiner(CipherSuite::kHashSize);
  rng.fill(std::span<uint8_t>(joiner.data(), joiner.size()));
  TALVIR_GTRY(secrets, epoch_secrets_from_joiner(joiner, {}, ctx));
  // No commit led to epoch 0, so its confirmed transcript hash is empty. The interim hash made
  // from it and the tag is what the first commit's transcript continues from.
  Bytes tag = secrets.make_confirmation_tag({});
  TALVIR_GTRY(interim, interim_transcript_hash({}, tag));
  s->interim_transcript_hash = std::move(interim);
  TALVIR_TRY_VOID(s->install(secrets));
  return Group(std::move(s));
}

GroupResult<Group> Group::join(const Welcome& welcome, ByteView expected_group_id, SigningIdentity identity,
                               KeyPackageStore& key_packages, const RatchetTree* given_tree) {
  if (welcome.cipher_suite != CipherSuite::kId) return group_err(GroupErrc::kUnsupported, "welcome cipher suite");
  std::optional<KeyPackagePrivate> kp;
  Bytes ref;
  // A Welcome may address several new members, so the entries are tried until the store holds a
  // key package for one. A miss moves on to the next entry; a storage failure ends the join.
  for (const auto& entry : welcome.secrets) {
    auto got = key_packages.get(entry.new_member);
    if (!got) return storage_err(got.error());
    if (!*got) continue;
    TALVIR_TRY(decoded, KeyPackagePrivate::decode(**got));
    kp = std::move(decoded);
    ref = entry.new_member;
    break;
  }
  if (!kp) return group_err(GroupErrc::kInvalidWelcome, "no key package of this client");
  // Later messages are signed with this identity's private key, so it has to match the signature
  // key in the leaf that the others see.
  if (kp->key_package.leaf_node.signature_key != identity.signature_public_key)
    return group_err(GroupErrc::kInvalidWelcome, "key package of another identity");

  TALVIR_TRY(opened, open_welcome(welcome, ref, kp->init_private_key));
  const GroupInfo& info = opened.group_info;
  const GroupContext& gc = info.group_context;
  if (!std::ranges::equal(gc.group_id, expected_group_id))
    return group_err(GroupErrc::kWrongGroup, "welcome for another group");

  TALVIR_TRY(carried, ratchet_tree_extension(info));
  // A tree given by the caller takes precedence over the one carried in the group info. Whichever
  // is used must match the context's tree hash below.
  const RatchetTree* wire = given_tree ? given_tree : (carried ? &*carried : nullptr);
  if (wire == nullptr) return group_err(GroupErrc::kInvalidWelcome, "no ratchet tree");
  TALVIR_TRY(tree, GroupTree::from_wire(*wire));
  if (tree.tree_hash() != gc.tree_hash) return group_err(GroupErrc::kInvalidTree, "tree hash does not match the group");
  TALVIR_TRY_VOID(tree.validate(gc.group_id));
  // The key that verifies the group info comes out of the tree, so the tree has to be built first.
  // The signed context holds the tree hash, which ties the two together.
  const LeafNode* signer = tree.leaf(info.signer);
  if (signer == nullptr) return group_err(GroupErrc::kInvalidWelcome, "signer is not a member");
  if (!verify_group_info_signature(info, signer->signature_key)) return group_err(GroupErrc::kSignature, "group info");
  auto own = tree.find_leaf(kp->key_package.leaf_node);
  if (!own) return group_err(GroupErrc::kInvalidWelcome, "own leaf not in the tree");

  auto s = std::make_unique<State>();
  s->node_keys[node_of_leaf(*own)] = NodeKeyPair{kp->encryption_private_key, kp->key_package.leaf_node.encryption_key};
  // Present when the commit had a path. The secret belongs to the lowest node above both this leaf
  // and the signer's, and the keys from there upwards follow from it. In a tree of four leaves,
  // own leaf 3 (node 6) and signer leaf 0 meet at node 3. This has to run before `tree` is moved
  // into the state.
  if (opened.secrets.path_secret) {
    NodeIndex meet = common_ancestor(node_of_leaf(*own), node_of_leaf(info.signer));
    TALVIR_TRY(keys, keys_from_path_secret(tree, info.signer, meet, opened.secrets.path_secret->path_secret));
    for (auto& [node, k] : keys) s->node_keys[node] = std::move(k);
  }
  s->context = gc;
  s->tree = std::move(tree);
  s->own_leaf = *own;
  s->identity = std::move(identity);
  // Gives the joiner the same interim hash as the existing members, without which the next
  // commit's confirmation tag would not match.
  TALVIR_GTRY(interim, interim_transcript_hash(gc.confirmed_transcript_hash, info.confirmation_tag));
  s->interim_transcript_hash = std::move(interim);
  TALVIR_TRY_VOID(s->install(opened.epoch_secrets));
  // A key package serves one join only.
  if (auto rm = key_packages.remove(ref); !rm) return storage_err(rm.error());
  return Group(std::move(s));
}

// Only a member's request to leave itself is ever committed.
template <class GroupState>
bool committable(const GroupState& cur, const CachedProposal& p) {
  // The own_leaf test leaves out this member's own request to leave, which propose caches as well:
  // a committer cannot remove itself, so another member has to commit it.
  const auto* rm = std::get_if<Remove>(&p.proposal.body);
  return rm && rm->removed == p.sender && rm->removed != cur.own_leaf && cur.tree.leaf(rm->removed) != nullptr;
}

size_t Group::committable_proposals() const {
  size_t n = 0;
  // Counts proposals, not members: two cached requests from one leaf count as 2, while commit
  // takes in one of them.
  for (const auto& p : s_->proposals) n += committable(*s_, p) ? 1 : 0;
  return n;
}

// ---- own messages

GroupResult<CommitOutput> Group::commit(const CommitRequest& request, uint64_t now_unix, Rng& rng) {
  State& cur = *s_;
  // Removes and adds go into the copy's tree while `cur` stays as the reference for members,
  // signatures and the transcript.
  auto next = std::make_unique<State>(cur);
  std::vector<ProposalOrRef> proposals;
  std::vector<LeafIndex> removed;

  if (request.include_received_proposals) {
    for (const auto& p : cur.proposals) {
      // A second Remove for the same leaf would make receivers refuse the commit, so a repeated
      // request is skipped here, and again below for the caller's list.
      if (!committable(cur, p) || lists_leaf(removed, p.sender)) continue;
      const auto* rm = std::get_if<Remove>(&p.proposal.body);
      removed.push_back(rm->removed);
      // Named by reference, the Remove remains its sender's own request, so check_roles at the
      // receivers lets it through even if this committer may not remove others.
      proposals.push_back(ProposalOrRef{ProposalRef{p.ref}});
    }
  }
  for (LeafIndex r : request.removes) {
    if (r == cur.own_leaf) return group_err(GroupErrc::kInvalidProposal, "a commit cannot remove its committer");
    if (cur.tree.leaf(r) == nullptr) return group_err(GroupErrc::kInvalidProposal, "no member at that leaf");
    if (lists_leaf(removed, r)) continue;
    removed.push_back(r);
    proposals.push_back(ProposalOrRef{Proposal{Remove{r}}});
  }
  // Applied before the adds, as receivers do, so that add_leaf yields the same indexes on both
  // sides.
  for (LeafIndex r : removed) next->tree.remove_leaf(r);

  std::vector<LeafIndex> added;
  for (const auto& kp : request.adds) {
    TALVIR_TRY_VOID(validate_key_package(kp, now_unix));
    // Checked against the copy as it grows, so two packages in one request cannot share a key.
    TALVIR_TRY_VOID(check_new_member_keys(next->tree, kp.leaf_node));
    added.push_back(next->tree.add_leaf(kp.leaf_node));
    proposals.push_back(ProposalOrRef{Proposal{Add{kp}}});
  }
  if (next->tree.leaf_count() > kMaxLeaves) return group_err(GroupErrc::kInvalidProposal, "group too large");

  return finish_commit(std::move(next), std::move(proposals), added, request.adds, CommitCraft{}, rng);
}

GroupResult<CommitOutput> Group::commit_proposals(std::vector<ProposalOrRef> proposals, const CommitCraft& craft,
                                                  Rng& rng) {
  State& cur = *s_;
  // References are looked up in this member's own cache, and proposals by value count as its own.
  // The list goes out as given; `resolved` serves to apply it.
  TALVIR_TRY(resolved, resolve_proposals(proposals, cur.own_leaf, cur.proposals));
  auto next = std::make_unique<State>(cur);
  TALVIR_TRY(applied, apply_proposals(*next, cur.own_leaf, resolved, craft.check));
  return finish_commit(std::move(next), std::move(proposals), applied.added, applied.packages, craft, rng);
}

GroupResult<CommitOutput> Group::finish_commit(std::unique_ptr<State> next, std::vector<ProposalOrRef> proposals,
                                               const std::vector<LeafIndex>& added,
                                               const std::vector<KeyPackage>& packages, const CommitCraft& craft,
                                               Rng& rng) {
  State& cur = *s_;
  // Expects `next` with the proposals applied and still the old epoch number. From here the order
  // is fixed, as each step feeds the next: path, tree hash, path encryption, signature, transcript
  // hash, epoch secrets, confirmation tag.
  TALVIR_TRY(prepared, prepare_path(next->tree, cur.own_leaf, *cur.tree.leaf(cur.own_leaf), cur.context.group_id,
                                    cur.identity.signature_private_key, rng));
  // Puts the current leaf key back into the prepared path. The leaf's signature covers that key,
  // so the leaf is signed again and set in the tree, and the private half goes along so that
  // prepared.keys still fits the tree.
  if (craft.keep_leaf_key) {
    const NodeIndex own = node_of_leaf(cur.own_leaf);
    auto kept = cur.node_keys.find(own);
    if (kept == cur.node_keys.end()) return group_err(GroupErrc::kInvalidState, "own leaf key missing");
    prepared.leaf_node.encryption_key = kept->second.public_key;
    TALVIR_TRY_VOID(
        sign_leaf(prepared.leaf_node, cur.identity.signature_private_key, cur.context.group_id, cur.own_leaf));
    next->tree.set_leaf(cur.own_leaf, prepared.leaf_node);
    prepared.keys[own] = kept->second;
  }
  // The proposals' extensions, which the group's members must all support.
  GroupContext new_ctx = next->context;
  // next->context is the old epoch's context, with the extensions replaced if a proposal changed
  // them.
  new_ctx.epoch += 1;
  if (craft.check) TALVIR_TRY_VOID(check_group_extensions(next->tree, new_ctx.extensions, GroupErrc::kInvalidProposal));
  new_ctx.tree_hash = next->tree.tree_hash();
  // This provisional context has the new epoch and tree hash but the old confirmed transcript
  // hash. The new hash covers the commit, and the commit contains the ciphertexts made with these
  // bytes. Receivers build the same bytes in process.
  TALVIR_TRY(provisional, encode_bytes(new_ctx));
  // The added leaves are passed so that the path is not encrypted to them; they get their path
  // secret in the Welcome.
  TALVIR_TRY(path, encrypt_path(next->tree, prepared, provisional, added, rng));

  // Signed by `cur`, as a commit belongs to the epoch it ends. The confirmation tag is still
  // missing: it depends on the transcript hash, which takes in this signature.
  TALVIR_TRY(ac, cur.sign(Commit{std::move(proposals), std::move(path)}, {}));
  TALVIR_GTRY(confirmed, confirmed_transcript_hash(cur.interim_transcript_hash, ac));
  new_ctx.confirmed_transcript_hash = confirmed;
  TALVIR_TRY(ctx_bytes, encode_bytes(new_ctx));
  // Mixes the old epoch's init secret with the path's commit secret, so neither of the two alone
  // gives the new epoch.
  TALVIR_GTRY(secrets, derive_epoch_secrets(cur.init_secret, prepared.commit_secret, {}, ctx_bytes));
  Bytes tag = secrets.make_confirmation_tag(confirmed);
  ac.auth.confirmation_tag = tag;
  TALVIR_GTRY(interim, interim_transcript_hash(confirmed, tag));

  CommitOutput out;
  if (!added.empty()) {
    GroupInfo info;
    info.group_context = new_ctx;
    // With the tree inside the group info, a new member can join without being given one
    // separately.
    info.extensions.push_back(make_ratchet_tree_extension(next->tree.to_wire()));
    info.confirmation_tag = tag;
    info.signer = cur.own_leaf;
    TALVIR_TRY_VOID(sign_group_info(info, cur.identity.signature_private_key));
    std::vector<WelcomeRecipient> recipients;
    for (size_t i = 0; i < added.size(); ++i) {
      WelcomeRecipient r{packages[i], std::nullopt};
      // The steps run from the committer's leaf upwards, so the first node whose subtree holds the
      // new leaf is their lowest common ancestor. With committer leaf 0 in a tree of four, leaf 1
      // gets the secret of node 1, and leaf 2, which is not below node 1, gets that of node 3.
      for (size_t k = 0; k < prepared.steps.size(); ++k) {
        if (GroupTree::in_subtree(node_of_leaf(added[i]), prepared.steps[k].node)) {
          r.path_secret = prepared.path_secrets[k];
          break;
        }
      }
      recipients.push_back(std::move(r));
    }
    TALVIR_TRY(welcome, build_welcome(info, secrets.joiner_secret, recipients, rng));
    MlsMessage wm;
    wm.message = std::move(welcome);
    out.welcome = std::move(wm);
  }
  // Protected last: it takes a handshake generation of the current epoch.
  TALVIR_TRY(message, cur.protect(ac, rng));
  out.commit = std::move(message);

  next->context = std::move(new_ctx);
  next->interim_transcript_hash = std::move(interim);
  // Replaced and not merged as in process: the committer has just made new keys for its own path,
  // and the old ones should not live on.
  next->node_keys = std::move(prepared.keys);
  TALVIR_TRY_VOID(next->install(secrets));
  // Set at the very end, so an error above leaves an earlier pending commit in place; on success
  // that one is replaced.
  pending_ = std::move(next);
  return out;
}

GroupResult<void> Group::apply_pending_commit() {
  if (!pending_) return group_err(GroupErrc::kNoPendingCommit);
  // Runs now, not when the commit was built, so the record includes keys spent in between. It
  // reads *s_, so it has to precede the move.
  pending_->follow(*s_);
  s_ = std::move(pending_);
  return {};
}

GroupResult<MlsMessage> Group::propose(Proposal proposal, Rng& rng) {
  State& s = *s_;
  TALVIR_TRY(ac, s.sign(proposal, {}));
  // The reference is made from the signed content before protection. A receiver makes it from the
  // same content after opening, so both arrive at one value.
  TALVIR_TRY(bytes, encode_bytes(ac));
  TALVIR_GTRY(ref, make_proposal_ref(bytes));
  TALVIR_TRY(message, s.protect(ac, rng));
  // Kept like a received one, so that the commit taking it in can be processed.
  s.proposals.push_back(CachedProposal{std::move(ref), s.own_leaf, std::move(proposal)});
  return message;
}

// The sender stays a member until someone else commits the request.
GroupResult<MlsMessage> Group::propose_self_remove(Rng& rng) { return propose(Proposal{Remove{s_->own_leaf}}, rng); }

GroupResult<MlsMessage> Group::encrypt_application(ByteView plaintext, ByteView authenticated_data, Rng& rng) {
  State& s = *s_;
  TALVIR_TRY(ac, s.sign(ApplicationData{Bytes(plaintext.begin(), plaintext.end())}, authenticated_data));
  // The result is not unwrapped here, so that the plaintext copy is wiped on failure too.
  auto message = s.protect(ac, rng);
  secure_wipe(std::get<ApplicationData>(ac.content.content).data);
  return message;
}

// ---- incoming

GroupResult<ProcessedMessage> Group::process(const MlsMessage& message, const MembershipRules& rules) {
  // A message goes through header checks, opening, sender and signature checks, and then the part
  // for its content. Group state is changed only after the checks for that content have passed.
  State& cur = *s_;
  if (message.version != kProtocolVersionMls10) return group_err(GroupErrc::kUnsupported, "protocol version");

  AuthenticatedContent ac;
  // The secret-tree key a PrivateMessage of this epoch opened with, spent
  // only on the way out of a successful processing.
  std::optional<SecretTree::StagedKey> staged;
  // A message that fails a check leaves its key unspent, so the key still serves a valid message;
  // a successful one spends it, so the same message does not open twice. For a PublicMessage
  // `staged` is empty and this does nothing.
  auto consume_key = [&] {
    if (staged) cur.secret_tree->commit(std::move(*staged));
  };
  if (const auto* pub = std::get_if<PublicMessage>(&message.message)) {
    if (!std::ranges::equal(pub->content.group_id, cur.context.group_id)) return group_err(GroupErrc::kWrongGroup);
    // Past epochs keep no membership key, so a PublicMessage has to be of the current one. At
    // epoch 7, a message of epoch 6 gives kStaleEpoch and one of epoch 8 gives kWrongEpoch, which
    // tells the caller which side is behind.
    if (pub->content.epoch != cur.context.epoch)
      return group_err(pub->content.epoch < cur.context.epoch ? GroupErrc::kStaleEpoch : GroupErrc::kWrongEpoch,
                       "handshake message not of the current epoch");
    if (pub->content.sender.sender_type != SenderType::kMember)
      return group_err(GroupErrc::kUnsupported, "sender that is not a member");
    if (pub->content.sender.index == cur.own_leaf) return group_err(GroupErrc::kUnknownSender, "own message");
    TALVIR_GTRY(opened, unprotect_public(*pub, cur.context, cur.membership_key));
    ac = std::move(opened);
  } else if (const auto* priv = std::get_if<PrivateMessage>(&message.message)) {
    if (!std::ranges::equal(priv->group_id, cur.context.group_id)) return group_err(GroupErrc::kWrongGroup);
    if (priv->epoch > cur.context.epoch) return group_err(GroupErrc::kWrongEpoch, "future epoch");
    if (priv->epoch < cur.context.epoch) {
      auto it = cur.past.find(priv->epoch);
      if (it == cur.past.end()) return group_err(GroupErrc::kStaleEpoch);
      // Proposals and commits act on the epoch they were made in, and that one is over, so a
      // record serves application messages alone.
      if (priv->content_type != ContentType::kApplication)
        return group_err(GroupErrc::kStaleEpoch, "handshake message of a past epoch");
      EpochRecord& rec = it->second;
      TALVIR_GTRY(opened, open_private(*priv, rec.context, rec.sender_data_secret, *rec.secret_tree));
      AuthenticatedContent& content = opened.content;
      const LeafIndex sender = content.content.sender.index;
      // The range test comes first because the sender index is used as a position in
      // signature_keys; an empty entry means nobody held that leaf in that epoch.
      if (sender >= rec.signature_keys.size() || !rec.signature_keys[sender])
        return group_err(GroupErrc::kUnknownSender);
      TALVIR_GTRY_VOID(verify_framed_content(*rec.signature_keys[sender], content, rec.context));
      // Spent after the signature check, and marked dirty so that the next store saves it.
      // Otherwise a reload would bring back a tree in which the key is still unused.
      rec.secret_tree->commit(std::move(opened.key));
      rec.dirty = true;
      auto& data = std::get<ApplicationData>(content.content.content).data;
      ApplicationMessage app{SecretBytes::take(data), sender, rec.context.epoch,
                             std::move(content.content.authenticated_data)};
      return ProcessedMessage{std::move(app)};
    }
    TALVIR_GTRY(opened, open_private(*priv, cur.context, cur.sender_data_secret, *cur.secret_tree));
    ac = std::move(opened.content);
    staged = std::move(opened.key);
  } else {
    return group_err(GroupErrc::kUnsupported, "not a group message");
  }

  const LeafNode* sender_leaf = cur.member_leaf(ac.content.sender);
  if (sender_leaf == nullptr) return group_err(GroupErrc::kUnknownSender);
  const LeafIndex sender = ac.content.sender.index;
  // A member has its own content already: its proposals are cached by propose, and its commits
  // take effect through apply_pending_commit.
  if (sender == cur.own_leaf) return group_err(GroupErrc::kUnknownSender, "own message");
  TALVIR_GTRY_VOID(verify_framed_content(sender_leaf->signature_key, ac, cur.context));

  if (auto* app = std::get_if<ApplicationData>(&ac.content.content)) {
    consume_key();
    ApplicationMessage out{SecretBytes::take(app->data), sender, cur.context.epoch,
                           std::move(ac.content.authenticated_data)};
    return ProcessedMessage{std::move(out)};
  }

  if (const auto* proposal = std::get_if<Proposal>(&ac.content.content)) {
    TALVIR_TRY_VOID(check_supported(*proposal));
    constexpr GroupErrc bad = GroupErrc::kInvalidProposal;
    // Refused here, it is never cached, so no commit can take it by reference.
    TALVIR_TRY_VOID(check_roles(rules, sender, *proposal, bad));
    // Checked here against the current tree, and again in apply_proposals when committed, because
    // by then other proposals in the list may have changed the tree.
    if (const auto* rm = std::get_if<Remove>(&proposal->body)) {
      if (cur.tree.leaf(rm->removed) == nullptr) return group_err(bad, "no member at that leaf");
    } else if (const auto* add = std::get_if<Add>(&proposal->body)) {
      TALVIR_TRY_VOID(validate_key_package(add->key_package, std::nullopt));
    } else if (const auto* up = std::get_if<Update>(&proposal->body)) {
      TALVIR_TRY_VOID(check_update(cur.tree, sender, up->leaf_node, cur.context.group_id, bad));
    } else {
      // check_supported let four types through and three are handled above, so std::get cannot
      // miss.
      const auto& gce = std::get<GroupContextExtensions>(proposal->body);
      TALVIR_TRY_VOID(check_group_extensions(cur.tree, gce.extensions, bad));
    }
    TALVIR_TRY(bytes, encode_bytes(ac));
    TALVIR_GTRY(ref, make_proposal_ref(bytes));
    consume_key();
    // A proposal with a reference already cached is not added again, but the caller is still told
    // that it arrived.
    auto known = std::find_if(cur.proposals.begin(), cur.proposals.end(), [&](const auto& c) { return c.ref == ref; });
    if (known == cur.proposals.end()) cur.proposals.push_back(CachedProposal{ref, sender, *proposal});
    return ProcessedMessage{ProposalReceived{sender, proposal->proposal_type(), std::move(ref)}};
  }

  // A commit of another member.
  const Commit& commit = std::get<Commit>(ac.content.content);
  // Only the length can be tested at this point; the value is compared further down, once the new
  // epoch's secrets exist.
  if (ac.auth.confirmation_tag.size() != CipherSuite::kHashSize)
    return group_err(GroupErrc::kInvalidCommit, "confirmation tag missing");
  TALVIR_TRY(resolved, resolve_proposals(commit.proposals, sender, cur.proposals));
  // A proposal by reference is judged by the rights of its proposer, not of the committer. Own
  // proposals cached by propose pass this test here for the first time.
  for (const auto& r : resolved) TALVIR_TRY_VOID(check_roles(rules, r.sender, r.proposal, GroupErrc::kInvalidCommit));
  auto next = std::make_unique<State>(cur);
  TALVIR_TRY(applied, apply_proposals(*next, sender, resolved, true));
  if (applied.path_required && !commit.path) return group_err(GroupErrc::kInvalidCommit, "path required");
  // A removed member cannot derive the new epoch, so it stops before the path and the confirmation
  // tag. The state stays at the old epoch, and the result reports that epoch along with `true`.
  if (applied.removes_own_leaf) {
    consume_key();
    pending_.reset();
    return ProcessedMessage{CommitProcessed{sender, cur.context.epoch, true}};
  }

  GroupContext new_ctx = next->context;
  new_ctx.epoch += 1;
  // Stands in for the path's secret when the commit has none, so the key schedule runs the same
  // way in both cases.
  SecretBytes commit_secret = CipherSuite().zero_secret();
  if (commit.path) {
    if (commit.path->leaf_node.credential != sender_leaf->credential)
      return group_err(GroupErrc::kInvalidCommit, "committer changed its credential");
    if (auto caps = check_leaf_capabilities(commit.path->leaf_node); !caps) return err(caps.error());
    // Merged before the extension check and the tree hash, since both have to see the committer's
    // new leaf.
    TALVIR_TRY_VOID(merge_path(next->tree, sender, *commit.path, cur.context.group_id));
  }
  // Checked on the final tree: the adds, the updates and the committer's new
  // leaf must all support the (possibly new) extensions.
  TALVIR_TRY_VOID(check_group_extensions(next->tree, new_ctx.extensions, GroupErrc::kInvalidCommit));
  new_ctx.tree_hash = next->tree.tree_hash();
  if (commit.path) {
    // Has to equal the committer's provisional context byte for byte, with the confirmed
    // transcript hash still the old one, or the path secrets do not decrypt.
    TALVIR_TRY(provisional, encode_bytes(new_ctx));
    TALVIR_TRY(secrets,
               decrypt_path(next->tree, sender, cur.own_leaf, *commit.path, cur.node_keys, provisional, applied.added));
    // New keys overwrite those on the nodes shared with the committer's path; keys further down,
    // the own leaf's among them, stay valid.
    for (auto& [node, k] : secrets.keys) next->node_keys[node] = std::move(k);
    commit_secret = std::move(secrets.commit_secret);
  }
  // Runs with or without a path, and after the new keys are in, because proposals can blank nodes
  // whose keys this member still holds.
  prune_node_keys(next->node_keys, next->tree);

  TALVIR_GTRY(confirmed, confirmed_transcript_hash(cur.interim_transcript_hash, ac));
  new_ctx.confirmed_transcript_hash = confirmed;
  TALVIR_TRY(ctx_bytes, encode_bytes(new_ctx));
  TALVIR_GTRY(secrets, derive_epoch_secrets(cur.init_secret, commit_secret, {}, ctx_bytes));
  // A matching tag shows that this member and the committer reached the same secrets and
  // transcript. So far only `next` has changed, so a mismatch leaves the current epoch usable.
  if (!secrets.verify_confirmation_tag(confirmed, ac.auth.confirmation_tag))
    return group_err(GroupErrc::kConfirmationTag, "commit");
  TALVIR_GTRY(interim, interim_transcript_hash(confirmed, ac.auth.confirmation_tag));

  next->context = std::move(new_ctx);
  next->interim_transcript_hash = std::move(interim);
  TALVIR_TRY_VOID(next->install(secrets));
  // Spent before the old epoch is kept as a past one.
  consume_key();
  next->follow(cur);
  // Frees the old state, so `cur` and `sender_leaf` must not be used after this; the result
  // therefore reads the epoch through s_.
  s_ = std::move(next);
  // A pending commit was built on the epoch just left and cannot follow the new one.
  pending_.reset();
  return ProcessedMessage{CommitProcessed{sender, s_->context.epoch, false}};
}

// ---- stored form

namespace {

void encode_record(Writer& w, const EpochRecord& r) {
  w.u8(kEpochRecordVersion);
  r.context.encode(w);
  w.opaque(r.sender_data_secret);
  r.secret_tree->encode(w);
  // A presence byte before each entry keeps the leaf positions: members at 0 and 2 of four leaves
  // are written as 1, key, 0, 1, key, 0.
  w.vector([&](Writer& v) {
    for (const auto& key : r.signature_keys) {
      v.u8(key ? 1 : 0);
      if (key) v.opaque(*key);
    }
  });
}

GroupResult<EpochRecord> decode_record(ByteView bytes) {
  Reader r(bytes);
  TALVIR_GTRY(version, r.u8("epoch record version"));
  if (version != kEpochRecordVersion) return group_err(GroupErrc::kInvalidState, "unknown epoch record version");
  EpochRecord rec;
  TALVIR_GTRY(ctx, GroupContext::decode(r));
  TALVIR_GTRY(sds, r.opaque_secret("sender data secret"));
  TALVIR_GTRY(tree, SecretTree::decode(r));
  TALVIR_GTRY(keys, r.vector("signature keys"));
  // An absent key still adds an empty entry; skipping it would shift the later keys to the wrong
  // senders.
  while (!keys.empty()) {
    TALVIR_GTRY(present, keys.presence("signature key"));
    if (!present) {
      rec.signature_keys.emplace_back();
      continue;
    }
    TALVIR_GTRY(key, keys.opaque_bytes("signature key"));
    rec.signature_keys.emplace_back(std::move(key));
  }
  TALVIR_GTRY_VOID(r.finish("epoch record"));
  rec.context = std::move(ctx);
  rec.sender_data_secret = std::move(sds);
  rec.secret_tree = std::move(tree);
  // The record equals what storage holds, so store need not write it until a late message changes
  // it.
  rec.dirty = false;
  return rec;
}

}  // namespace

// Works for past epochs only: at epoch 7 a call for 7 fails, because the current epoch is saved by
// encode_state.
GroupResult<SecretBytes> Group::encode_epoch_record(uint64_t epoch) const {
  auto it = s_->past.find(epoch);
  if (it == s_->past.end()) return group_err(GroupErrc::kStaleEpoch, "no record of that epoch");
  Writer w;
  encode_record(w, it->second);
  TALVIR_GTRY(out, std::move(w).finish_secret());
  return out;
}

GroupResult<SecretBytes> Group::encode_state() const {
  const State& s = *s_;
  Writer w;
  // load reads the fields in exactly this order. The signing identity and a pending commit are not
  // written: the caller hands the identity to load, and a pending commit does not outlast a
  // reload.
  w.u8(kStateVersion);
  s.context.encode(w);
  w.opaque(s.interim_transcript_hash);
  // A cross-check for load, which compares it with the width of the tree rebuilt from the wire
  // form.
  w.u32(s.tree.leaf_count());
  s.tree.to_wire().encode(w);
  w.u32(s.own_leaf);
  w.vector([&](Writer& v) {
    for (const auto& [node, kp] : s.node_keys) {
      v.u32(node);
      v.opaque(kp.private_key);
      v.opaque(kp.public_key);
    }
  });
  // load has the same list in the same order. The five are encoded alike, so a swap on one side
  // would not be noticed when reading.
  for (const SecretBytes* secret :
       {&s.sender_data_secret, &s.exporter_secret, &s.membership_key, &s.epoch_authenticator, &s.init_secret})
    w.opaque(*secret);
  s.secret_tree->encode(w);
  // Just the epoch numbers; the records are stored on their own, so saving the state does not
  // rewrite those that have not changed.
  w.vector([&](Writer& v) {
    for (const auto& [epoch, rec] : s.past) v.u64(epoch);
  });
  w.vector([&](Writer& v) {
    for (const auto& p : s.proposals) {
      v.opaque(p.ref);
      v.u32(p.sender);
      p.proposal.encode(v);
    }
  });
  TALVIR_GTRY(out, std::move(w).finish_secret());
  return out;
}

GroupResult<void> Group::store(GroupStorage& storage) {
  State& s = *s_;
  // Records first, then the state, then the deletions. If the sequence stops partway, the stored
  // state does not name a record that was yet to be written or one already deleted.
  for (auto& [epoch, rec] : s.past) {
    if (!rec.dirty) continue;
    TALVIR_TRY(bytes, encode_epoch_record(epoch));
    if (auto w = storage.write_epoch(s.context.group_id, epoch, bytes); !w) return storage_err(w.error());
  }
  TALVIR_TRY(state, encode_state());
  if (auto w = storage.write_state(s.context.group_id, state); !w) return storage_err(w.error());
  // Cleared only after the state write: if either write fails, the records stay dirty and the next
  // store writes them again.
  for (auto& [epoch, rec] : s.past) rec.dirty = false;
  // An epoch leaves the list after its deletion succeeded, so a failure keeps it and the remaining
  // ones for the next call.
  while (!s.dropped.empty()) {
    if (auto d = storage.delete_epoch(s.context.group_id, s.dropped.back()); !d) return storage_err(d.error());
    s.dropped.pop_back();
  }
  return {};
}

GroupResult<Group> Group::load(GroupStorage& storage, ByteView group_id, SigningIdentity identity) {
  auto stored = storage.read_state(group_id);
  // A failed read and a group that was never stored are different errors: the first is kStorage,
  // the second kInvalidState.
  if (!stored) return storage_err(stored.error());
  if (!*stored) return group_err(GroupErrc::kInvalidState, "no stored state");
  Reader r(**stored);
  auto bad = [](const char* what) { return group_err(GroupErrc::kInvalidState, what); };
  TALVIR_GTRY(version, r.u8("state version"));
  if (version != kStateVersion) return bad("unknown state version");
  auto s = std::make_unique<State>();
  TALVIR_GTRY(ctx, GroupContext::decode(r));
  TALVIR_GTRY(interim, r.opaque_bytes("interim transcript hash"));
  TALVIR_GTRY(leaf_count, r.u32("leaf count"));
  TALVIR_GTRY(wire, RatchetTree::decode(r));
  TALVIR_GTRY(own, r.u32("own leaf"));
  // Trees are kept at their smallest width, which the wire form gives back.
  TALVIR_TRY(tree, GroupTree::from_wire(wire));
  if (tree.leaf_count() != leaf_count) return bad("leaf count");
  TALVIR_GTRY(keys, r.vector("node keys"));
  while (!keys.empty()) {
    TALVIR_GTRY(node, keys.u32("node"));
    TALVIR_GTRY(priv, keys.opaque_secret("node private key"));
    TALVIR_GTRY(pub, keys.opaque_bytes("node public key"));
    s->node_keys[node] = NodeKeyPair{std::move(priv), std::move(pub)};
  }
  for (SecretBytes* secret :
       {&s->sender_data_secret, &s->exporter_secret, &s->membership_key, &s->epoch_authenticator, &s->init_secret}) {
    TALVIR_GTRY(v, r.opaque_secret("epoch secret"));
    *secret = std::move(v);
  }
  TALVIR_GTRY(secret_tree, SecretTree::decode(r));
  TALVIR_GTRY(epochs, r.vector("past epochs"));
  // Collected first and fetched from storage later, once the state has been read to its end and
  // found to fit the group and the identity.
  std::vector<uint64_t> past;
  while (!epochs.empty()) {
    TALVIR_GTRY(e, epochs.u64("past epoch"));
    past.push_back(e);
  }
  TALVIR_GTRY(props, r.vector("proposals"));
  while (!props.empty()) {
    CachedProposal p;
    TALVIR_GTRY(ref, props.opaque_bytes("proposal ref"));
    TALVIR_GTRY(sender, props.u32("proposal sender"));
    TALVIR_GTRY(proposal, Proposal::decode(props));
    p.ref = std::move(ref);
    p.sender = sender;
    p.proposal = std::move(proposal);
    s->proposals.push_back(std::move(p));
  }
  TALVIR_GTRY_VOID(r.finish("group state"));

  if (!std::ranges::equal(ctx.group_id, group_id)) return bad("state of another group");
  // The identity comes from the caller, so it is compared with the member's own leaf; signing with
  // another key would give messages that the group refuses.
  const LeafNode* own_leaf = tree.leaf(own);
  if (own_leaf == nullptr || own_leaf->signature_key != identity.signature_public_key)
    return bad("state of another identity");
  // Sender indexes address both trees, so their widths have to agree.
  if (secret_tree.leaf_count() != tree.leaf_count()) return bad("secret tree width");
  for (uint64_t e : past) {
    // Past epochs lie below the current one: in a state at epoch 7, a listed 7 or 8 is refused.
    if (e >= ctx.epoch) return bad("past epoch");
    auto rec = storage.read_epoch(group_id, e);
    if (!rec) return storage_err(rec.error());
    // A record that never reached storage only costs that epoch's late messages.
    if (!*rec) continue;
    TALVIR_TRY(decoded, decode_record(**rec));
    // The record was looked up by group and epoch, and what it says of itself has to agree, or
    // messages would be opened with another epoch's keys.
    if (decoded.context.epoch != e || !std::ranges::equal(decoded.context.group_id, group_id))
      return bad("epoch record does not fit");
    s->past.emplace(e, std::move(decoded));
  }
  s->context = std::move(ctx);
  s->interim_transcript_hash = std::move(interim);
  s->tree = std::move(tree);
  s->own_leaf = own;
  s->identity = std::move(identity);
  s->secret_tree = std::move(secret_tree);
  prune_node_keys(s->node_keys, s->tree);
  return Group(std::move(s));
}

}  // namespace talvir::mls::protocol
