/*
 * Replays JSON test vectors against the MLS ratchet tree, path encryption, Welcome and group code
 * and counts the outcomes. run_file parses the file and hands the array to run_cases, which picks
 * a runner for a case by the keys it contains. The runners put their work inside guarded, where
 * the helpers report trouble by throwing, and guarded turns the exception into a CaseResult. A
 * case therefore stops at its first mismatch, while the cases after it still run. Cases share no
 * state: trees, keys and stores are built afresh from the case's own JSON.
 */
#include "tests/tools/mls_vectors/vectors.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "base/bytes.h"
#include "base/rng.h"
#include "crypto/x25519.h"
#include "mls/protocol/codec.h"
#include "mls/protocol/group.h"
#include "mls/protocol/key_package.h"
#include "mls/protocol/messages.h"
#include "mls/protocol/ratchet_tree.h"
#include "mls/protocol/testing/memory_storage.h"
#include "mls/protocol/treekem.h"
#include "mls/protocol/welcome.h"

namespace talvir::mls::vectors {
namespace {

using namespace talvir::mls::protocol;
using nlohmann::json;

// A failed check inside a case: caught per case, never escapes run_cases.
struct CaseFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Kept apart from CaseFailure, not derived from it, so that guarded can count a case this library
// does not cover separately from a wrong result.
struct CaseUnsupported : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) { throw CaseFailure(what); }
[[noreturn]] void unsupported(const std::string& what) { throw CaseUnsupported(what); }

// The message is built before the call even when ok is true. In the callers, a result is tested
// with && before it is dereferenced, so a failed result becomes a failed case.
void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// Takes upper or lower case digits with no prefix or spaces; an empty string gives empty Bytes.
// For example "1f" gives hi = 1 and lo = 15, and 1 << 4 | 15 is 31.
Bytes unhex(const std::string& s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Must come before the loop, which reads s[i + 1] for each even i and would run past the last
  // digit of an odd string.
  if (s.size() % 2 != 0) fail("odd hex length");
  Bytes out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    // The nibbles are tested before they are combined, because the -1 marker would otherwise be
    // shifted and cast into an ordinary byte.
    if (hi < 0 || lo < 0) fail("bad hex");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}
// A JSON value that is not a string makes get throw, which guarded reports as a malformed case.
Bytes unhex(const json& j) { return unhex(j.get<std::string>()); }

// A decode error is always a failed case, unlike in value_or_fail, where kUnsupported is told
// apart.
template <class T>
T decode_or_fail(const Bytes& bytes, const char* what) {
  auto r = decode_all<T>(bytes);
  if (!r) fail(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}

// Splits group errors in two: kUnsupported ends the case as unsupported, any other code as failed.
// Using fail directly on a GroupResult would lose that difference.
template <class T>
T value_or_fail(GroupResult<T> r, const char* what) {
  if (!r) {
    if (r.error().code == GroupErrc::kUnsupported) unsupported(std::string(what) + ": " + r.error().message());
    fail(std::string(what) + ": " + r.error().message());
  }
  return std::move(r).value();
}
void ok_or_fail(GroupResult<void> r, const char* what) {
  if (!r) {
    if (r.error().code == GroupErrc::kUnsupported) unsupported(std::string(what) + ": " + r.error().message());
    fail(std::string(what) + ": " + r.error().message());
  }
}

// Called first in the runners, so a case for another suite is set aside before its keys or trees
// are decoded. A case with no cipher_suite makes at() throw and counts as failed, not unsupported.
void require_suite_1(const json& c) {
  if (c.at("cipher_suite").get<int>() != 1) unsupported("cipher suite " + c.at("cipher_suite").dump());
}

// Works in two steps: the bytes are decoded to the wire form, then from_wire builds the tree. Only
// the second step can end the case as unsupported.
GroupTree tree_from_hex(const json& j) {
  auto wire = decode_or_fail<RatchetTree>(unhex(j), "ratchet tree");
  return value_or_fail(GroupTree::from_wire(wire), "ratchet tree");
}

Bytes tree_bytes(const GroupTree& t) {
  auto r = encode_all(t.to_wire());
  if (!r) fail("tree encode");
  return *r;
}

// The std::exception handler has to stay last: both case exceptions derive from it, and an earlier
// place would label them malformed. It catches what the JSON accessors throw for missing keys or
// wrong types. A body that runs to its end returns a default CaseResult, so that default has to
// mean passed.
template <class F>
CaseResult guarded(F&& body) {
  try {
    body();
    return {};
  } catch (const CaseUnsupported& e) {
    return CaseResult{Outcome::kUnsupported, e.what()};
  } catch (const CaseFailure& e) {
    return CaseResult{Outcome::kFailed, e.what()};
  } catch (const std::exception& e) {
    return CaseResult{Outcome::kFailed, std::string("malformed case: ") + e.what()};
  }
}

}  // namespace

// Compares computed hashes and resolutions node by node before the whole-tree checks, so a note
// names the first node that differs.
CaseResult run_tree_validation(const json& c) {
  return guarded([&] {
    require_suite_1(c);
    GroupTree tree = tree_from_hex(c.at("tree"));
    Bytes group_id = unhex(c.at("group_id"));
    const auto& hashes = c.at("tree_hashes");
    const auto& resolutions = c.at("resolutions");
    // The lengths must match before the loop, since operator[] on a const JSON array does no
    // bounds check.
    check(hashes.size() == tree.width() && resolutions.size() == tree.width(), "tree width");
    for (NodeIndex x = 0; x < tree.width(); ++x) {
      check(tree.node_tree_hash(x) == unhex(hashes[x]), "tree hash of node " + std::to_string(x));
      auto res = tree.resolution(x);
      std::vector<NodeIndex> want = resolutions[x].get<std::vector<NodeIndex>>();
      // Vector equality also compares order, so the same nodes in another sequence fail.
      check(res == want, "resolution of node " + std::to_string(x));
    }
    // These two checks run ahead of validate so that a fault in either is reported under its own
    // name.
    ok_or_fail(tree.verify_parent_hashes(), "parent hashes");
    ok_or_fail(tree.verify_leaf_signatures(group_id), "leaf signatures");
    ok_or_fail(tree.validate(group_id), "tree validation");
  });
}

// Applies one proposal to the tree and compares the result. The starting hash is checked first, so
// a wrong tree_hash_after points at the operation and not at the input.
CaseResult run_tree_operations(const json& c) {
  return guarded([&] {
    require_suite_1(c);
    GroupTree tree = tree_from_hex(c.at("tree_before"));
    check(tree.tree_hash() == unhex(c.at("tree_hash_before")), "tree hash before");
    auto proposal = decode_or_fail<Proposal>(unhex(c.at("proposal")), "proposal");
    const auto sender = c.at("proposal_sender").get<LeafIndex>();
    if (const auto* add = std::get_if<Add>(&proposal.body)) {
      tree.add_leaf(add->key_package.leaf_node);
    } else if (const auto* update = std::get_if<Update>(&proposal.body)) {
      // Rejects a blank leaf as a failed case before the tree is changed; the remove branch does
      // the same for its target.
      check(tree.leaf(sender) != nullptr, "update sender is blank");
      tree.update_leaf(sender, update->leaf_node);
    } else if (const auto* remove = std::get_if<Remove>(&proposal.body)) {
      check(tree.leaf(remove->removed) != nullptr, "removed leaf is blank");
      tree.remove_leaf(remove->removed);
    } else {
      unsupported("proposal type");
    }
    // The serialized tree is compared as well as the hash, and comes first.
    check(tree_bytes(tree) == unhex(c.at("tree_after")), "tree after");
    check(tree.tree_hash() == unhex(c.at("tree_hash_after")), "tree hash after");
  });
}

// Tests path encryption in two directions: the members decrypt the paths given in the case, then a
// path made here is encrypted, merged and decrypted by the same members.
CaseResult run_treekem(const json& c) {
  return guarded([&] {
    require_suite_1(c);
    const GroupTree tree = tree_from_hex(c.at("ratchet_tree"));
    const Bytes group_id = unhex(c.at("group_id"));
    ok_or_fail(tree.verify_parent_hashes(), "parent hashes before");

    // Each member's keys from its leaf key and path secrets.
    struct Member {
      LeafIndex index;
      NodeKeys keys;
      SecretBytes signature_priv;
    };
    std::vector<Member> members;
    for (const auto& p : c.at("leaves_private")) {
      Member m;
      m.index = p.at("index").get<LeafIndex>();
      Bytes enc_priv = unhex(p.at("encryption_priv"));
      const LeafNode* leaf = tree.leaf(m.index);
      check(leaf != nullptr, "private leaf is blank");
      // The private key must give the public key in the leaf before it is stored; otherwise a bad
      // input would show up later as a decryption failure.
      auto pub = crypto::x25519_public_from_private(enc_priv);
      check(pub.ok() && *pub == leaf->encryption_key, "leaf private key does not match");
      // Keys are stored by node index, not leaf index, so the leaf's own key and those of the
      // parent nodes share one map.
      m.keys[node_of_leaf(m.index)] = NodeKeyPair{SecretBytes(enc_priv), leaf->encryption_key};
      for (const auto& ps : p.at("path_secrets")) {
        NodeIndex node = ps.at("node").get<NodeIndex>();
        // The case gives only a path secret for a parent node. The key pair is derived from it,
        // and its public half must equal the key the tree holds at that node.
        auto kp = node_key_pair(unhex(ps.at("path_secret")));
        check(kp.ok() && std::ranges::equal(kp->public_key, tree.encryption_key(node)),
              "path secret does not match node " + std::to_string(node));
        m.keys[node] = std::move(kp).value();
      }
      m.signature_priv = SecretBytes(unhex(p.at("signature_priv")));
      members.push_back(std::move(m));
    }

    // Only the tree hash depends on the argument; group id, epoch and transcript hash come from
    // the case. Pass the tree as it stands after the path is applied, since encryption and
    // decryption must use identical context bytes.
    auto context_bytes = [&](const GroupTree& t) {
      GroupContext gc;
      gc.group_id = group_id;
      gc.epoch = c.at("epoch").get<uint64_t>();
      gc.tree_hash = t.tree_hash();
      gc.confirmed_transcript_hash = unhex(c.at("confirmed_transcript_hash"));
      auto b = encode_all(gc);
      if (!b) fail("group context encode");
      return *b;
    };

    for (const auto& u : c.at("update_paths")) {
      const auto sender = u.at("sender").get<LeafIndex>();
      const auto path = decode_or_fail<UpdatePath>(unhex(u.at("update_path")), "update path");
      // Works on a copy because each update path starts from the case's original tree, not from
      // the result of the previous path.
      GroupTree after = tree;
      ok_or_fail(merge_path(after, sender, path, group_id), "merge path");
      check(after.tree_hash() == unhex(u.at("tree_hash_after")), "tree hash after");
      ok_or_fail(after.verify_parent_hashes(), "parent hashes after");
      const Bytes ctx = context_bytes(after);
      const Bytes commit_secret = unhex(u.at("commit_secret"));
      for (const auto& m : members) {
        // The sender made the path and is not one of its recipients, so it has nothing to decrypt.
        if (m.index == sender) continue;
        auto got = value_or_fail(decrypt_path(after, sender, m.index, path, m.keys, ctx, {}), "decrypt path");
        // path_secrets is indexed by leaf index, so m.index is used and not the position in
        // members. A null entry for a member that did decrypt fails the case, and is tested before
        // unhex, which needs a string.
        const auto& want = u.at("path_secrets").at(m.index);
        check(!want.is_null() && std::ranges::equal(got.path_secret, unhex(want)),
              "path secret of leaf " + std::to_string(m.index));
        check(std::ranges::equal(got.commit_secret, commit_secret), "commit secret");
      }

      // A path of our own from the same sender must reach every member.
      auto sender_it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.index == sender; });
      // Without the sender's private entry there is no signature key to sign a path with, so only
      // the second half is skipped for this update path.
      if (sender_it == members.end()) continue;
      // mine is the sender's view and theirs, below, the receivers'. Both start from the original
      // tree and have to end up equal.
      GroupTree mine = tree;
      auto prepared = value_or_fail(
          prepare_path(mine, sender, *tree.leaf(sender), group_id, sender_it->signature_priv, OsRng::instance()),
          "prepare path");
      // Taken after prepare_path, so that the context carries the hash of the sender's updated
      // tree.
      const Bytes my_ctx = context_bytes(mine);
      auto my_path = value_or_fail(encrypt_path(mine, prepared, my_ctx, {}, OsRng::instance()), "encrypt path");
      ok_or_fail(mine.verify_parent_hashes(), "own path parent hashes");
      GroupTree theirs = tree;
      ok_or_fail(merge_path(theirs, sender, my_path, group_id), "merge own path");
      check(theirs == mine, "merged own path differs");
      for (const auto& m : members) {
        if (m.index == sender) continue;
        auto got =
            value_or_fail(decrypt_path(theirs, sender, m.index, my_path, m.keys, my_ctx, {}), "decrypt own path");
        // This path comes from fresh randomness, so the case holds no expected value; the secret
        // kept by the sender is the reference.
        check(got.commit_secret == prepared.commit_secret, "own commit secret");
      }
    }
  });
}
namespace {

MlsMessage message_from_hex(const json& j, const char* what) { return decode_or_fail<MlsMessage>(unhex(j), what); }

// Returns a copy, because callers pass a temporary message that is gone once the statement ends. A
// message of another kind fails the case.
template <class T>
T message_body(const MlsMessage& m, const char* what) {
  const T* body = std::get_if<T>(&m.message);
  if (!body) fail(std::string(what) + ": wrong wire format");
  return *body;
}

}  // namespace

// Opens the Welcome with the init key alone and checks the signature on the group info inside; no
// group is joined.
CaseResult run_welcome(const json& c) {
  return guarded([&] {
    require_suite_1(c);
    auto kp = message_body<KeyPackage>(message_from_hex(c.at("key_package"), "key package"), "key package");
    auto welcome = message_body<Welcome>(message_from_hex(c.at("welcome"), "welcome"), "welcome");
    ok_or_fail(validate_key_package(kp, std::nullopt), "key package");
    Bytes ref = value_or_fail(key_package_ref(kp), "key package ref");
    auto opened = value_or_fail(open_welcome(welcome, ref, unhex(c.at("init_priv"))), "open welcome");
    check(verify_group_info_signature(opened.group_info, unhex(c.at("signer_pub"))), "group info signature");
  });
}

// Joins a group from a Welcome, then follows it by processing the recorded messages. The epoch
// authenticator is compared after the join and after each commit, so a drift in state is caught at
// the step where it appears.
CaseResult run_passive_client(const json& c) {
  return guarded([&] {
    require_suite_1(c);
    auto kp = message_body<KeyPackage>(message_from_hex(c.at("key_package"), "key package"), "key package");
    const Bytes sig_priv = unhex(c.at("signature_priv"));
    const Bytes enc_priv = unhex(c.at("encryption_priv"));
    const Bytes init_priv = unhex(c.at("init_priv"));
    auto enc_pub = crypto::x25519_public_from_private(enc_priv);
    auto init_pub = crypto::x25519_public_from_private(init_priv);
    // The three private keys are matched to the key package before joining, so a mismatch is named
    // here and not hidden in a join error.
    check(enc_pub.ok() && *enc_pub == kp.leaf_node.encryption_key, "encryption_priv does not match");
    check(init_pub.ok() && *init_pub == kp.init_key, "init_priv does not match");
    auto identity =
        value_or_fail(SigningIdentity::from_private_key(kp.leaf_node.credential.identity, sig_priv), "identity");
    check(identity.signature_public_key == kp.leaf_node.signature_key, "signature_priv does not match");

    MemoryKeyPackageStore store;
    Bytes ref = value_or_fail(key_package_ref(kp), "key package ref");
    KeyPackagePrivate priv{kp, SecretBytes(init_priv), SecretBytes(enc_priv)};
    auto encoded = value_or_fail(priv.encode(), "key package record");
    // Must happen before Group::join, which receives the store and not the init and encryption
    // keys themselves.
    if (!store.put(ref, encoded)) fail("store");

    auto welcome = message_body<Welcome>(message_from_hex(c.at("welcome"), "welcome"), "welcome");
    std::optional<RatchetTree> tree;
    // The key must be present even when its value is null; null means that join gets no separate
    // tree.
    if (!c.at("ratchet_tree").is_null())
      tree = decode_or_fail<RatchetTree>(unhex(c.at("ratchet_tree")), "ratchet tree");
    // The group id is only known from inside the Welcome.
    auto opened = value_or_fail(open_welcome(welcome, ref, init_priv), "open welcome");
    // identity is moved into the group and must not be used afterwards. join is given the Welcome
    // itself, and the copy opened above supplies only the group id.
    auto group = value_or_fail(Group::join(welcome, opened.group_info.group_context.group_id, std::move(identity),
                                           store, tree ? &*tree : nullptr),
                               "join");
    check(std::ranges::equal(group.epoch_authenticator(), unhex(c.at("initial_epoch_authenticator"))),
          "initial epoch authenticator");

    size_t n = 0;
    for (const auto& e : c.at("epochs")) {
      // Steps count from zero, so the first commit after the join is reported as "epoch step 0".
      const std::string at = "epoch step " + std::to_string(n++) + ": ";
      // Proposals go in before the commit of the same step, because an MLS commit can refer to
      // earlier proposals by reference.
      for (const auto& p : e.at("proposals")) {
        auto r = group.process(message_from_hex(p, "proposal"));
        if (!r && r.error().code == GroupErrc::kUnsupported) unsupported(at + r.error().message());
        if (!r) fail(at + "proposal: " + r.error().message());
        check(std::holds_alternative<ProposalReceived>(*r), at + "proposal expected");
      }
      auto r = group.process(message_from_hex(e.at("commit"), "commit"));
      if (!r && r.error().code == GroupErrc::kUnsupported) unsupported(at + r.error().message());
      if (!r) fail(at + "commit: " + r.error().message());
      const auto* done = std::get_if<CommitProcessed>(&*r);
      // done is null when the message was not handled as a commit. A commit that reports removed
      // also fails the case, before the authenticator is read.
      check(done && !done->removed, at + "commit expected");
      check(std::ranges::equal(group.epoch_authenticator(), unhex(e.at("epoch_authenticator"))),
            at + "epoch authenticator");
    }
  });
}

// The first matching key decides the kind, so the order counts where kinds share keys: a case with
// both "epochs" and "welcome" goes to the passive client run.
FileResult run_cases(const json& cases) {
  FileResult out;
  if (!cases.is_array()) {
    out.error = "not a JSON array of cases";
    return out;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const json& c = cases[i];
    CaseResult r;
    if (!c.is_object()) {
      r = CaseResult{Outcome::kFailed, "case is not an object"};
    } else if (c.contains("tree_hashes")) {
      r = run_tree_validation(c);
    } else if (c.contains("proposal_sender")) {
      r = run_tree_operations(c);
    } else if (c.contains("update_paths")) {
      r = run_treekem(c);
    } else if (c.contains("epochs")) {
      r = run_passive_client(c);
    } else if (c.contains("signer_pub") && c.contains("welcome")) {
      r = run_welcome(c);
    } else {
      // An unknown kind adds to unsupported and leaves a note, but does not raise the failed
      // count.
      r = CaseResult{Outcome::kUnsupported, "unknown vector kind"};
    }
    switch (r.outcome) {
      case Outcome::kPassed: ++out.passed; break;
      case Outcome::kFailed:
        ++out.failed;
        // The number is the zero-based position in the array, so "case 0" is the first one.
        out.notes.push_back("case " + std::to_string(i) + " failed: " + r.note);
        break;
      case Outcome::kUnsupported:
        ++out.unsupported;
        out.notes.push_back("case " + std::to_string(i) + " unsupported: " + r.note);
        break;
    }
  }
  return out;
}

// Trouble with the file itself is returned in error with the counts untouched, while trouble
// within a case shows up in the counts and notes.
FileResult run_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    FileResult r;
    r.error = "cannot open";
    return r;
  }
  json cases;
  try {
    cases = json::parse(in);
  } catch (const std::exception& e) {
    FileResult r;
    r.error = std::string("not JSON: ") + e.what();
    return r;
  }
  return run_cases(cases);
}

}  // namespace talvir::mls::vectors
