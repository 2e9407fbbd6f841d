/*
 * Translates MLS structures between wire bytes and structs. A decode method reads its fields in
 * wire order from a shared Reader and gives up at the first error; the matching encode writes the
 * same order to a Writer, so the two must change together. Type codes are read first and choose
 * the fields that follow, and where a struct holds a variant, the code is computed from the
 * variant's index. Signatures, tags and ciphertexts are only carried here: checking them is left
 * to the callers, and the encode_tbs methods supply the bytes that signatures cover.
 */
#include "mls/protocol/messages.h"

namespace talvir::mls::protocol {

// The decoders below store whatever suite number they read, so a caller that depends on the suite
// has to run this check itself.
Result<void, CodecError> check_cipher_suite(uint16_t cipher_suite) {
  if (cipher_suite != kCipherSuiteX25519Aes128GcmSha256Ed25519) {
    return codec_err(CodecErrc::kUnsupported, "cipher_suite");
  }
  return {};
}

namespace {

void encode_extensions(Writer& w, const Extensions& e) { encode_vector(w, e); }
CodecResult<Extensions> decode_extensions(Reader& r) { return decode_vector<Extension>(r, "extensions"); }

}  // namespace

// ---- Extension, HpkeCiphertext, Credential, Capabilities, Lifetime

CodecResult<Extension> Extension::decode(Reader& r) {
  // The type is not compared with a list of known ones. An unfamiliar extension keeps its raw data
  // and can be encoded again as it came.
  Extension e;
  TALVIR_TRY(type, r.u16("extension_type"));
  TALVIR_TRY(data, r.opaque_bytes("extension_data"));
  e.extension_type = type;
  e.extension_data = std::move(data);
  return e;
}
void Extension::encode(Writer& w) const {
  w.u16(extension_type);
  w.opaque(extension_data);
}

CodecResult<HpkeCiphertext> HpkeCiphertext::decode(Reader& r) {
  TALVIR_TRY(kem, r.opaque_bytes("kem_output"));
  TALVIR_TRY(ct, r.opaque_bytes("ciphertext"));
  return HpkeCiphertext{std::move(kem), std::move(ct)};
}
void HpkeCiphertext::encode(Writer& w) const {
  w.opaque(kem_output);
  w.opaque(ciphertext);
}

namespace {
// Adapter that gives decode_vector a type with a decode method for each certificate entry.
// Credential keeps only the bare byte strings.
struct Certificate {
  Bytes cert_data;
  static CodecResult<Certificate> decode(Reader& r) {
    TALVIR_TRY(d, r.opaque_bytes("cert_data"));
    return Certificate{std::move(d)};
  }
  void encode(Writer& w) const { w.opaque(cert_data); }
};
}  // namespace

CodecResult<Credential> Credential::decode(Reader& r) {
  TALVIR_TRY(type, r.u16("credential_type"));
  Credential c;
  switch (type) {
    case static_cast<uint16_t>(CredentialType::kBasic): {
      c.credential_type = CredentialType::kBasic;
      TALVIR_TRY(id, r.opaque_bytes("identity"));
      c.identity = std::move(id);
      return c;
    }
    case static_cast<uint16_t>(CredentialType::kX509): {
      c.credential_type = CredentialType::kX509;
      TALVIR_TRY(certs, decode_vector<Certificate>(r, "certificates"));
      for (auto& cert : certs) c.certificates.push_back(std::move(cert.cert_data));
      return c;
    }
    // The body has no length around it, so an unknown credential cannot be skipped: there is no
    // way to tell where the next field starts.
    default: return codec_err(CodecErrc::kUnsupported, "credential_type");
  }
}
void Credential::encode(Writer& w) const {
  w.u16(static_cast<uint16_t>(credential_type));
  if (credential_type == CredentialType::kBasic) {
    w.opaque(identity);
  } else {
    // The entries go to an inner writer because the length in front of the list counts their
    // bytes, which is known only once they are written.
    w.vector([&](Writer& inner) {
      for (const auto& cert : certificates) inner.opaque(cert);
    });
  }
}

CodecResult<Capabilities> Capabilities::decode(Reader& r) {
  // The five lists share one wire form, so swapping two of them here would still decode without an
  // error and just fill the wrong fields. The order has to stay equal to the one in encode.
  Capabilities c;
  TALVIR_TRY(versions, decode_u16_vector(r, "versions"));
  TALVIR_TRY(suites, decode_u16_vector(r, "cipher_suites"));
  TALVIR_TRY(exts, decode_u16_vector(r, "extensions"));
  TALVIR_TRY(props, decode_u16_vector(r, "proposals"));
  TALVIR_TRY(creds, decode_u16_vector(r, "credentials"));
  c.versions = std::move(versions);
  c.cipher_suites = std::move(suites);
  c.extensions = std::move(exts);
  c.proposals = std::move(props);
  c.credentials = std::move(creds);
  return c;
}
void Capabilities::encode(Writer& w) const {
  encode_u16_vector(w, versions);
  encode_u16_vector(w, cipher_suites);
  encode_u16_vector(w, extensions);
  encode_u16_vector(w, proposals);
  encode_u16_vector(w, credentials);
}

CodecResult<Lifetime> Lifetime::decode(Reader& r) {
  TALVIR_TRY(nb, r.u64("not_before"));
  TALVIR_TRY(na, r.u64("not_after"));
  // The bounds are taken as read. Comparing them with the current time is up to the caller.
  return Lifetime{nb, na};
}
void Lifetime::encode(Writer& w) const {
  w.u64(not_before);
  w.u64(not_after);
}

// ---- LeafNode, KeyPackage

CodecResult<LeafNode> LeafNode::decode(Reader& r) {
  LeafNode n;
  TALVIR_TRY(enc, r.opaque_bytes("encryption_key"));
  TALVIR_TRY(sig_key, r.opaque_bytes("signature_key"));
  TALVIR_TRY(cred, Credential::decode(r));
  TALVIR_TRY(caps, Capabilities::decode(r));
  TALVIR_TRY(source, r.u8("leaf_node_source"));
  n.encryption_key = std::move(enc);
  n.signature_key = std::move(sig_key);
  n.credential = std::move(cred);
  n.capabilities = std::move(caps);
  // The source decides what stands between it and the extensions: a lifetime for a key package
  // leaf, nothing for an update, a parent hash for a commit. Fields belonging to the other sources
  // keep their defaults.
  switch (source) {
    case static_cast<uint8_t>(LeafNodeSource::kKeyPackage): {
      n.leaf_node_source = LeafNodeSource::kKeyPackage;
      TALVIR_TRY(lt, Lifetime::decode(r));
      n.lifetime = lt;
      break;
    }
    case static_cast<uint8_t>(LeafNodeSource::kUpdate): n.leaf_node_source = LeafNodeSource::kUpdate; break;
    case static_cast<uint8_t>(LeafNodeSource::kCommit): {
      n.leaf_node_source = LeafNodeSource::kCommit;
      TALVIR_TRY(ph, r.opaque_bytes("parent_hash"));
      n.parent_hash = std::move(ph);
      break;
    }
    default: return codec_err(CodecErrc::kInvalidValue, "leaf_node_source");
  }
  TALVIR_TRY(exts, decode_extensions(r));
  TALVIR_TRY(sig, r.opaque_bytes("signature"));
  n.extensions = std::move(exts);
  n.signature = std::move(sig);
  return n;
}

namespace {
// Writes the whole leaf except its signature. encode and encode_tbs both use it, so the bytes sent
// and the bytes signed cannot drift apart.
void encode_leaf_body(Writer& w, const LeafNode& n) {
  w.opaque(n.encryption_key);
  w.opaque(n.signature_key);
  n.credential.encode(w);
  n.capabilities.encode(w);
  w.u8(static_cast<uint8_t>(n.leaf_node_source));
  switch (n.leaf_node_source) {
    case LeafNodeSource::kKeyPackage: n.lifetime.encode(w); break;
    case LeafNodeSource::kUpdate: break;
    case LeafNodeSource::kCommit: w.opaque(n.parent_hash); break;
  }
  encode_extensions(w, n.extensions);
}
}  // namespace

void LeafNode::encode(Writer& w) const {
  encode_leaf_body(w, *this);
  w.opaque(signature);
}

// Produces the bytes the leaf signature covers. Update and commit leaves are bound to the group
// and the leaf index as well, so their signature does not hold in another group or position. A key
// package leaf is made before its group is known, so both arguments are ignored for it.
void LeafNode::encode_tbs(Writer& w, ByteView group_id, uint32_t leaf_index) const {
  encode_leaf_body(w, *this);
  if (leaf_node_source != LeafNodeSource::kKeyPackage) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
}

CodecResult<KeyPackage> KeyPackage::decode(Reader& r) {
  KeyPackage k;
  TALVIR_TRY(version, r.u16("version"));
  TALVIR_TRY(suite, r.u16("cipher_suite"));
  TALVIR_TRY(init, r.opaque_bytes("init_key"));
  // The leaf brings its own signature, which LeafNode::decode consumes. The one read at the end of
  // this method belongs to the key package.
  TALVIR_TRY(leaf, LeafNode::decode(r));
  TALVIR_TRY(exts, decode_extensions(r));
  TALVIR_TRY(sig, r.opaque_bytes("signature"));
  k.version = version;
  k.cipher_suite = suite;
  k.init_key = std::move(init);
  k.leaf_node = std::move(leaf);
  k.extensions = std::move(exts);
  k.signature = std::move(sig);
  return k;
}
// The leaf is written in full, with its signature, so it has to be signed before the key package
// is. Changing the leaf afterwards invalidates both signatures.
void KeyPackage::encode_tbs(Writer& w) const {
  w.u16(version);
  w.u16(cipher_suite);
  w.opaque(init_key);
  leaf_node.encode(w);
  encode_extensions(w, extensions);
}
void KeyPackage::encode(Writer& w) const {
  encode_tbs(w);
  w.opaque(signature);
}

// ---- GroupContext, GroupInfo

CodecResult<GroupContext> GroupContext::decode(Reader& r) {
  GroupContext g;
  TALVIR_TRY(version, r.u16("version"));
  TALVIR_TRY(suite, r.u16("cipher_suite"));
  TALVIR_TRY(gid, r.opaque_bytes("group_id"));
  TALVIR_TRY(epoch, r.u64("epoch"));
  TALVIR_TRY(th, r.opaque_bytes("tree_hash"));
  TALVIR_TRY(cth, r.opaque_bytes("confirmed_transcript_hash"));
  TALVIR_TRY(exts, decode_extensions(r));
  g.version = version;
  g.cipher_suite = suite;
  g.group_id = std::move(gid);
  g.epoch = epoch;
  g.tree_hash = std::move(th);
  g.confirmed_transcript_hash = std::move(cth);
  g.extensions = std::move(exts);
  return g;
}
// The key schedule takes these bytes as input, so a changed order or field width would give this
// member different epoch secrets from the rest of the group.
void GroupContext::encode(Writer& w) const {
  w.u16(version);
  w.u16(cipher_suite);
  w.opaque(group_id);
  w.u64(epoch);
  w.opaque(tree_hash);
  w.opaque(confirmed_transcript_hash);
  encode_extensions(w, extensions);
}

CodecResult<GroupInfo> GroupInfo::decode(Reader& r) {
  GroupInfo g;
  TALVIR_TRY(ctx, GroupContext::decode(r));
  // Two extension lists appear in a GroupInfo. The first belongs to the group context and was
  // consumed by GroupContext::decode; this one is the GroupInfo's own.
  TALVIR_TRY(exts, decode_extensions(r));
  TALVIR_TRY(tag, r.opaque_bytes("confirmation_tag"));
  TALVIR_TRY(signer, r.u32("signer"));
  TALVIR_TRY(sig, r.opaque_bytes("signature"));
  g.group_context = std::move(ctx);
  g.extensions = std::move(exts);
  g.confirmation_tag = std::move(tag);
  g.signer = signer;
  g.signature = std::move(sig);
  return g;
}
// The signature covers the confirmation tag and the signer's index, so both must be set before
// signing.
void GroupInfo::encode_tbs(Writer& w) const {
  group_context.encode(w);
  encode_extensions(w, extensions);
  w.opaque(confirmation_tag);
  w.u32(signer);
}
void GroupInfo::encode(Writer& w) const {
  encode_tbs(w);
  w.opaque(signature);
}

// ---- PSKs, GroupSecrets, Welcome

CodecResult<PreSharedKeyId> PreSharedKeyId::decode(Reader& r) {
  PreSharedKeyId p;
  TALVIR_TRY(type, r.u8("psktype"));
  // An external PSK is named by an id of its own, a resumption PSK by its usage, group and epoch.
  // The fields of the kind not chosen keep their defaults.
  switch (type) {
    case static_cast<uint8_t>(PskType::kExternal): {
      p.psktype = PskType::kExternal;
      TALVIR_TRY(id, r.opaque_bytes("psk_id"));
      p.psk_id = std::move(id);
      break;
    }
    case static_cast<uint8_t>(PskType::kResumption): {
      p.psktype = PskType::kResumption;
      TALVIR_TRY(usage, r.u8("usage"));
      // Checked before the cast so that the enum ends up with 1, 2 or 3; 0 and 4 are refused.
      if (usage < 1 || usage > 3) return codec_err(CodecErrc::kInvalidValue, "usage");
      p.usage = static_cast<ResumptionPskUsage>(usage);
      TALVIR_TRY(gid, r.opaque_bytes("psk_group_id"));
      TALVIR_TRY(epoch, r.u64("psk_epoch"));
      p.psk_group_id = std::move(gid);
      p.psk_epoch = epoch;
      break;
    }
    default: return codec_err(CodecErrc::kInvalidValue, "psktype");
  }
  // The nonce follows both kinds and is therefore read after the switch.
  TALVIR_TRY(nonce, r.opaque_bytes("psk_nonce"));
  p.psk_nonce = std::move(nonce);
  return p;
}
void PreSharedKeyId::encode(Writer& w) const {
  w.u8(static_cast<uint8_t>(psktype));
  if (psktype == PskType::kExternal) {
    w.opaque(psk_id);
  } else {
    w.u8(static_cast<uint8_t>(usage));
    w.opaque(psk_group_id);
    w.u64(psk_epoch);
  }
  w.opaque(psk_nonce);
}

CodecResult<PathSecret> PathSecret::decode(Reader& r) {
  // Key material is read with opaque_secret, as is the joiner secret in GroupSecrets; public
  // fields use opaque_bytes.
  TALVIR_TRY(s, r.opaque_secret("path_secret"));
  return PathSecret{std::move(s)};
}
void PathSecret::encode(Writer& w) const { w.opaque(path_secret); }

CodecResult<GroupSecrets> GroupSecrets::decode(Reader& r) {
  GroupSecrets g;
  TALVIR_TRY(joiner, r.opaque_secret("joiner_secret"));
  // A presence marker comes before the path secret, so a Welcome that gives the joiner none is
  // distinct from one that gives an empty value.
  TALVIR_TRY(path, decode_optional<PathSecret>(r, "path_secret"));
  TALVIR_TRY(psks, decode_vector<PreSharedKeyId>(r, "psks"));
  g.joiner_secret = std::move(joiner);
  g.path_secret = std::move(path);
  g.psks = std::move(psks);
  return g;
}
void GroupSecrets::encode(Writer& w) const {
  w.opaque(joiner_secret);
  encode_optional(w, path_secret);
  encode_vector(w, psks);
}

CodecResult<EncryptedGroupSecrets> EncryptedGroupSecrets::decode(Reader& r) {
  // The key package reference stays outside the ciphertext, so a joiner can find its own entry
  // before decrypting anything.
  TALVIR_TRY(ref, r.opaque_bytes("new_member"));
  TALVIR_TRY(ct, HpkeCiphertext::decode(r));
  return EncryptedGroupSecrets{std::move(ref), std::move(ct)};
}
void EncryptedGroupSecrets::encode(Writer& w) const {
  w.opaque(new_member);
  encrypted_group_secrets.encode(w);
}

CodecResult<Welcome> Welcome::decode(Reader& r) {
  Welcome wl;
  TALVIR_TRY(suite, r.u16("cipher_suite"));
  TALVIR_TRY(secrets, decode_vector<EncryptedGroupSecrets>(r, "secrets"));
  // The GroupInfo stays as ciphertext at this stage. Its key and nonce come from the welcome
  // secret, which a joiner can derive only after opening its entry in secrets.
  TALVIR_TRY(egi, r.opaque_bytes("encrypted_group_info"));
  wl.cipher_suite = suite;
  wl.secrets = std::move(secrets);
  wl.encrypted_group_info = std::move(egi);
  return wl;
}
void Welcome::encode(Writer& w) const {
  w.u16(cipher_suite);
  encode_vector(w, secrets);
  w.opaque(encrypted_group_info);
}

// ---- Proposals

CodecResult<Add> Add::decode(Reader& r) {
  // The wrapper adds no bytes: an Add is encoded exactly like its key package. Update and
  // PreSharedKey work the same way, and the type code written by Proposal is what tells the bodies
  // apart.
  TALVIR_TRY(kp, KeyPackage::decode(r));
  return Add{std::move(kp)};
}
void Add::encode(Writer& w) const { key_package.encode(w); }

CodecResult<Update> Update::decode(Reader& r) {
  TALVIR_TRY(leaf, LeafNode::decode(r));
  return Update{std::move(leaf)};
}
void Update::encode(Writer& w) const { leaf_node.encode(w); }

CodecResult<Remove> Remove::decode(Reader& r) {
  // Only the number is read. Whether a leaf exists at that index depends on the tree, which is not
  // at hand here.
  TALVIR_TRY(removed, r.u32("removed"));
  return Remove{removed};
}
void Remove::encode(Writer& w) const { w.u32(removed); }

CodecResult<PreSharedKey> PreSharedKey::decode(Reader& r) {
  // Carries the identifier and nonce of the PSK, not the key itself.
  TALVIR_TRY(psk, PreSharedKeyId::decode(r));
  return PreSharedKey{std::move(psk)};
}
void PreSharedKey::encode(Writer& w) const { psk.encode(w); }

CodecResult<ReInit> ReInit::decode(Reader& r) {
  ReInit ri;
  TALVIR_TRY(gid, r.opaque_bytes("group_id"));
  // Version and suite describe the group that is to replace this one. They are stored as read,
  // without the check in check_cipher_suite.
  TALVIR_TRY(version, r.u16("version"));
  TALVIR_TRY(suite, r.u16("cipher_suite"));
  TALVIR_TRY(exts, decode_extensions(r));
  ri.group_id = std::move(gid);
  ri.version = version;
  ri.cipher_suite = suite;
  ri.extensions = std::move(exts);
  return ri;
}
void ReInit::encode(Writer& w) const {
  w.opaque(group_id);
  w.u16(version);
  w.u16(cipher_suite);
  encode_extensions(w, extensions);
}

CodecResult<ExternalInit> ExternalInit::decode(Reader& r) {
  TALVIR_TRY(kem, r.opaque_bytes("kem_output"));
  return ExternalInit{std::move(kem)};
}
void ExternalInit::encode(Writer& w) const { w.opaque(kem_output); }

CodecResult<GroupContextExtensions> GroupContextExtensions::decode(Reader& r) {
  TALVIR_TRY(exts, decode_extensions(r));
  return GroupContextExtensions{std::move(exts)};
}
void GroupContextExtensions::encode(Writer& w) const { encode_extensions(w, extensions); }

ProposalType Proposal::proposal_type() const {
  // Alternatives are declared in the order of their type codes.
  return static_cast<ProposalType>(body.index() + 1);
}

CodecResult<Proposal> Proposal::decode(Reader& r) {
  TALVIR_TRY(type, r.u16("proposal_type"));
  switch (type) {
    case static_cast<uint16_t>(ProposalType::kAdd): {
      TALVIR_TRY(p, Add::decode(r));
      return Proposal{std::move(p)};
    }
    case static_cast<uint16_t>(ProposalType::kUpdate): {
      TALVIR_TRY(p, Update::decode(r));
      return Proposal{std::move(p)};
    }
    case static_cast<uint16_t>(ProposalType::kRemove): {
      TALVIR_TRY(p, Remove::decode(r));
      return Proposal{p};
    }
    case static_cast<uint16_t>(ProposalType::kPsk): {
      TALVIR_TRY(p, PreSharedKey::decode(r));
      return Proposal{std::move(p)};
    }
    case static_cast<uint16_t>(ProposalType::kReInit): {
      TALVIR_TRY(p, ReInit::decode(r));
      return Proposal{std::move(p)};
    }
    case static_cast<uint16_t>(ProposalType::kExternalInit): {
      TALVIR_TRY(p, ExternalInit::decode(r));
      return Proposal{std::move(p)};
    }
    case static_cast<uint16_t>(ProposalType::kGroupContextExtensions): {
      TALVIR_TRY(p, GroupContextExtensions::decode(r));
      return Proposal{std::move(p)};
    }
    default:
      // Other proposal types carry bodies whose length is not framed.
      return codec_err(CodecErrc::kUnsupported, "proposal_type");
  }
}
void Proposal::encode(Writer& w) const {
  w.u16(static_cast<uint16_t>(proposal_type()));
  // The variant that gave the type code also selects the encoder, so code and body cannot
  // disagree.
  std::visit([&](const auto& p) { p.encode(w); }, body);
}

CodecResult<ProposalOrRef> ProposalOrRef::decode(Reader& r) {
  TALVIR_TRY(type, r.u8("proposal_or_ref_type"));
  // Code 1 embeds a whole proposal. Code 2 carries just the hash of one sent separately, as
  // make_proposal_ref computes it.
  if (type == 1) {
    TALVIR_TRY(p, Proposal::decode(r));
    return ProposalOrRef{std::move(p)};
  }
  if (type == 2) {
    TALVIR_TRY(ref, r.opaque_bytes("reference"));
    return ProposalOrRef{ProposalRef{std::move(ref)}};
  }
  return codec_err(CodecErrc::kInvalidValue, "proposal_or_ref_type");
}
void ProposalOrRef::encode(Writer& w) const {
  if (const auto* p = std::get_if<Proposal>(&value)) {
    w.u8(1);
    p->encode(w);
  } else {
    w.u8(2);
    w.opaque(std::get<ProposalRef>(value).value);
  }
}

// ---- Commit and update paths

CodecResult<UpdatePathNode> UpdatePathNode::decode(Reader& r) {
  TALVIR_TRY(key, r.opaque_bytes("encryption_key"));
  // The format does not fix the number of ciphertexts. There is one for each node that has to
  // receive the path secret, so checking the count needs the tree.
  TALVIR_TRY(cts, decode_vector<HpkeCiphertext>(r, "encrypted_path_secret"));
  return UpdatePathNode{std::move(key), std::move(cts)};
}
void UpdatePathNode::encode(Writer& w) const {
  w.opaque(encryption_key);
  encode_vector(w, encrypted_path_secret);
}

CodecResult<UpdatePath> UpdatePath::decode(Reader& r) {
  TALVIR_TRY(leaf, LeafNode::decode(r));
  TALVIR_TRY(nodes, decode_vector<UpdatePathNode>(r, "nodes"));
  return UpdatePath{std::move(leaf), std::move(nodes)};
}
void UpdatePath::encode(Writer& w) const {
  leaf_node.encode(w);
  encode_vector(w, nodes);
}

CodecResult<Commit> Commit::decode(Reader& r) {
  TALVIR_TRY(proposals, decode_vector<ProposalOrRef>(r, "proposals"));
  // A commit may come without a path; the member then stays empty and encode writes only the
  // marker for an absent value.
  TALVIR_TRY(path, decode_optional<UpdatePath>(r, "path"));
  return Commit{std::move(proposals), std::move(path)};
}
void Commit::encode(Writer& w) const {
  encode_vector(w, proposals);
  encode_optional(w, path);
}

// ---- Framing

CodecResult<Sender> Sender::decode(Reader& r) {
  TALVIR_TRY(type, r.u8("sender_type"));
  Sender s;
  switch (type) {
    case static_cast<uint8_t>(SenderType::kMember):
    // Both kinds share the index field with different meanings: a leaf index for a member, a
    // position in the group's list of external senders for an external one. Read it together with
    // sender_type.
    case static_cast<uint8_t>(SenderType::kExternal): {
      s.sender_type = static_cast<SenderType>(type);
      TALVIR_TRY(index, r.u32("sender index"));
      s.index = index;
      return s;
    }
    case static_cast<uint8_t>(SenderType::kNewMemberProposal):
    // A new member has no leaf yet, so nothing follows the type byte and the index keeps its
    // default.
    case static_cast<uint8_t>(SenderType::kNewMemberCommit): s.sender_type = static_cast<SenderType>(type); return s;
    default: return codec_err(CodecErrc::kInvalidValue, "sender_type");
  }
}
void Sender::encode(Writer& w) const {
  w.u8(static_cast<uint8_t>(sender_type));
  // Must name the same two types as the decoder. An index written for a new member would be taken
  // for the start of the next field.
  if (sender_type == SenderType::kMember || sender_type == SenderType::kExternal) w.u32(index);
}

// Variant indices 0, 1 and 2 become content types 1, 2 and 3, which makes the order of the
// alternatives in Content part of the wire format.
ContentType content_type_of(const Content& c) { return static_cast<ContentType>(c.index() + 1); }

CodecResult<ContentType> decode_content_type(Reader& r) {
  TALVIR_TRY(type, r.u8("content_type"));
  // The range check comes before the cast, so decode_content receives one of the three types it
  // handles.
  if (type < 1 || type > 3) return codec_err(CodecErrc::kInvalidValue, "content_type");
  return static_cast<ContentType>(type);
}

// Takes the type as an argument because it does not always stand directly before the body: a
// PrivateMessage shows it in its readable header while the content itself is encrypted.
CodecResult<Content> decode_content(Reader& r, ContentType type) {
  switch (type) {
    case ContentType::kApplication: {
      TALVIR_TRY(data, r.opaque_bytes("application_data"));
      return Content{ApplicationData{std::move(data)}};
    }
    case ContentType::kProposal: {
      TALVIR_TRY(p, Proposal::decode(r));
      return Content{std::move(p)};
    }
    case ContentType::kCommit: {
      TALVIR_TRY(c, Commit::decode(r));
      return Content{std::move(c)};
    }
  }
  // Reached only when a caller casts some other number to ContentType; decode_content_type refuses
  // such numbers beforehand.
  return codec_err(CodecErrc::kInvalidValue, "content_type");
}

void encode_content(Writer& w, const Content& c) {
  if (const auto* a = std::get_if<ApplicationData>(&c)) {
    w.opaque(a->data);
  } else if (const auto* p = std::get_if<Proposal>(&c)) {
    p->encode(w);
  } else {
    std::get<Commit>(c).encode(w);
  }
}

CodecResult<FramedContent> FramedContent::decode(Reader& r) {
  FramedContent f;
  TALVIR_TRY(gid, r.opaque_bytes("group_id"));
  TALVIR_TRY(epoch, r.u64("epoch"));
  TALVIR_TRY(sender, Sender::decode(r));
  TALVIR_TRY(aad, r.opaque_bytes("authenticated_data"));
  TALVIR_TRY(type, decode_content_type(r));
  TALVIR_TRY(content, decode_content(r, type));
  f.group_id = std::move(gid);
  f.epoch = epoch;
  f.sender = sender;
  f.authenticated_data = std::move(aad);
  f.content = std::move(content);
  return f;
}
void FramedContent::encode(Writer& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  sender.encode(w);
  w.opaque(authenticated_data);
  // The type byte has to come directly before the body, since decode uses it to choose the body's
  // decoder.
  w.u8(static_cast<uint8_t>(content_type()));
  encode_content(w, content);
}

CodecResult<FramedContentAuthData> FramedContentAuthData::decode(Reader& r, ContentType type) {
  FramedContentAuthData a;
  TALVIR_TRY(sig, r.opaque_bytes("signature"));
  a.signature = std::move(sig);
  // Only a commit has a confirmation tag, and nothing in these bytes tells whether one follows.
  // The caller therefore passes the type of the content it belongs to; a wrong type would shift
  // the fields after it.
  if (type == ContentType::kCommit) {
    TALVIR_TRY(tag, r.opaque_bytes("confirmation_tag"));
    a.confirmation_tag = std::move(tag);
  }
  return a;
}
void FramedContentAuthData::encode(Writer& w, ContentType type) const {
  w.opaque(signature);
  if (type == ContentType::kCommit) w.opaque(confirmation_tag);
}

CodecResult<PublicMessage> PublicMessage::decode(Reader& r) {
  PublicMessage m;
  // The content must be decoded first, because its type and its sender decide which of the later
  // fields exist.
  TALVIR_TRY(content, FramedContent::decode(r));
  TALVIR_TRY(auth, FramedContentAuthData::decode(r, content.content_type()));
  // The membership tag is made with a key of the group, which only members hold. Messages from
  // other senders have none, and the field stays empty.
  if (content.sender.sender_type == SenderType::kMember) {
    TALVIR_TRY(tag, r.opaque_bytes("membership_tag"));
    m.membership_tag = std::move(tag);
  }
  // Moved only now because the steps above still read the type and sender from content.
  m.content = std::move(content);
  m.auth = std::move(auth);
  return m;
}
void PublicMessage::encode(Writer& w) const {
  content.encode(w);
  auth.encode(w, content.content_type());
  if (content.sender.sender_type == SenderType::kMember) w.opaque(membership_tag);
}

CodecResult<PrivateMessage> PrivateMessage::decode(Reader& r) {
  PrivateMessage m;
  // Group, epoch and content type are readable without keys, which lets a receiver find the right
  // epoch. The sender is hidden in the encrypted sender data and has to be recovered before the
  // ciphertext can be opened. Neither is decrypted here.
  TALVIR_TRY(gid, r.opaque_bytes("group_id"));
  TALVIR_TRY(epoch, r.u64("epoch"));
  TALVIR_TRY(type, decode_content_type(r));
  TALVIR_TRY(aad, r.opaque_bytes("authenticated_data"));
  TALVIR_TRY(esd, r.opaque_bytes("encrypted_sender_data"));
  TALVIR_TRY(ct, r.opaque_bytes("ciphertext"));
  m.group_id = std::move(gid);
  m.epoch = epoch;
  m.content_type = type;
  m.authenticated_data = std::move(aad);
  m.encrypted_sender_data = std::move(esd);
  m.ciphertext = std::move(ct);
  return m;
}
void PrivateMessage::encode(Writer& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<uint8_t>(content_type));
  w.opaque(authenticated_data);
  w.opaque(encrypted_sender_data);
  w.opaque(ciphertext);
}

namespace {
CodecResult<WireFormat> decode_wire_format(Reader& r) {
  TALVIR_TRY(wf, r.u16("wire_format"));
  // The five accepted values are the ones MlsMessage::decode handles. Checking before the cast
  // keeps 0 and 6 out of the enum.
  if (wf < 1 || wf > 5) return codec_err(CodecErrc::kUnsupported, "wire_format");
  return static_cast<WireFormat>(wf);
}
}  // namespace

CodecResult<AuthenticatedContent> AuthenticatedContent::decode(Reader& r) {
  AuthenticatedContent a;
  TALVIR_TRY(wf, decode_wire_format(r));
  // Welcome, GroupInfo and KeyPackage are valid wire formats but do not carry framed content, so
  // they are refused here although decode_wire_format lets them pass.
  if (wf != WireFormat::kPublicMessage && wf != WireFormat::kPrivateMessage) {
    return codec_err(CodecErrc::kInvalidValue, "wire_format");
  }
  // The content is in plain form even when the wire format says private: that value records how
  // the message is sent. Being part of the encoding, it also enters the hash of a proposal
  // reference.
  TALVIR_TRY(content, FramedContent::decode(r));
  TALVIR_TRY(auth, FramedContentAuthData::decode(r, content.content_type()));
  a.wire_format = wf;
  a.content = std::move(content);
  a.auth = std::move(auth);
  return a;
}
void AuthenticatedContent::encode(Writer& w) const {
  w.u16(static_cast<uint16_t>(wire_format));
  content.encode(w);
  auth.encode(w, content.content_type());
}

// ---- MLSMessage

WireFormat MlsMessage::wire_format() const { return static_cast<WireFormat>(message.index() + 1); }

// Gives the epoch where it can be read without keys. A Welcome keeps it inside the encrypted
// GroupInfo, and a KeyPackage does not belong to a group yet, so both give nullopt.
std::optional<uint64_t> MlsMessage::epoch() const {
  if (const auto* p = std::get_if<PublicMessage>(&message)) return p->content.epoch;
  if (const auto* p = std::get_if<PrivateMessage>(&message)) return p->epoch;
  if (const auto* g = std::get_if<GroupInfo>(&message)) return g->group_context.epoch;
  return std::nullopt;
}

CodecResult<MlsMessage> MlsMessage::decode(Reader& r) {
  TALVIR_TRY(version, r.u16("version"));
  // Checked before the wire format is read, so that a message of another version is not parsed by
  // the rules of this one.
  if (version != kProtocolVersionMls10) return codec_err(CodecErrc::kUnsupported, "version");
  TALVIR_TRY(wf, decode_wire_format(r));
  MlsMessage m;
  m.version = version;
  // All five wire formats have a case and decode_wire_format has refused other values, so message
  // is set whenever the switch ends normally.
  switch (wf) {
    case WireFormat::kPublicMessage: {
      TALVIR_TRY(v, PublicMessage::decode(r));
      m.message = std::move(v);
      break;
    }
    case WireFormat::kPrivateMessage: {
      TALVIR_TRY(v, PrivateMessage::decode(r));
      m.message = std::move(v);
      break;
    }
    case WireFormat::kWelcome: {
      TALVIR_TRY(v, Welcome::decode(r));
      m.message = std::move(v);
      break;
    }
    case WireFormat::kGroupInfo: {
      TALVIR_TRY(v, GroupInfo::decode(r));
      m.message = std::move(v);
      break;
    }
    case WireFormat::kKeyPackage: {
      TALVIR_TRY(v, KeyPackage::decode(r));
      m.message = std::move(v);
      break;
    }
  }
  return m;
}
void MlsMessage::encode(Writer& w) const {
  w.u16(version);
  w.u16(static_cast<uint16_t>(wire_format()));
  std::visit([&](const auto& v) { v.encode(w); }, message);
}

// ---- Ratchet tree

CodecResult<ParentNode> ParentNode::decode(Reader& r) {
  TALVIR_TRY(key, r.opaque_bytes("encryption_key"));
  TALVIR_TRY(ph, r.opaque_bytes("parent_hash"));
  // Indices of leaves below this node that do not know its private key yet. They are kept in the
  // order received.
  TALVIR_TRY(unmerged, decode_u32_vector(r, "unmerged_leaves"));
  return ParentNode{std::move(key), std::move(ph), std::move(unmerged)};
}
void ParentNode::encode(Writer& w) const {
  w.opaque(encryption_key);
  w.opaque(parent_hash);
  encode_u32_vector(w, unmerged_leaves);
}

CodecResult<Node> Node::decode(Reader& r) {
  TALVIR_TRY(type, r.u8("node_type"));
  // Code 1 is a leaf and code 2 a parent. Whether that kind fits the node's place in the tree is
  // checked later by RatchetTree::decode, which knows the position.
  if (type == 1) {
    TALVIR_TRY(leaf, LeafNode::decode(r));
    return Node{std::move(leaf)};
  }
  if (type == 2) {
    TALVIR_TRY(parent, ParentNode::decode(r));
    return Node{std::move(parent)};
  }
  return codec_err(CodecErrc::kInvalidValue, "node_type");
}
void Node::encode(Writer& w) const {
  // Index 0, the leaf, becomes 1 and index 1, the parent, becomes 2, matching the codes tested in
  // decode.
  w.u8(static_cast<uint8_t>(value.index() + 1));
  std::visit([&](const auto& v) { v.encode(w); }, value);
}

namespace {
// Lets decode_vector read a list whose entries may be blank, by giving the optional node a decode
// method. It is used only while decoding; RatchetTree::encode calls encode_optional directly.
struct OptionalNode {
  std::optional<Node> node;
  static CodecResult<OptionalNode> decode(Reader& r) {
    TALVIR_TRY(n, decode_optional<Node>(r, "node"));
    return OptionalNode{std::move(n)};
  }
};
}  // namespace

CodecResult<RatchetTree> RatchetTree::decode(Reader& r) {
  TALVIR_TRY(items, decode_vector<OptionalNode>(r, "ratchet_tree"));
  RatchetTree t;
  t.nodes.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto& n = items[i].node;
    // In the array form of the tree, leaves sit at even indices and parents at odd ones: a node at
    // index 2 must be a leaf and one at index 3 a parent. A blank is accepted at either kind of
    // position.
    if (n && std::holds_alternative<LeafNode>(n->value) != (i % 2 == 0)) {
      return codec_err(CodecErrc::kInvalidValue, "ratchet_tree node position");
    }
    t.nodes.push_back(std::move(n));
  }
  // Blanks at the right end are left off the wire, so a list ending in one is refused. Leaf,
  // blank, leaf passes; leaf, blank does not. An empty list passes, and testing for it first keeps
  // back() from being called on it.
  if (!t.nodes.empty() && !t.nodes.back()) {
    return codec_err(CodecErrc::kInvalidValue, "ratchet_tree trailing blank");
  }
  // The nodes keep the length that was received and are not padded to a full tree, so code that
  // indexes them must allow for missing blanks on the right.
  return t;
}
// Writes the nodes as they stand. The caller has to drop blanks at the right end first, or decode
// will refuse the result.
void RatchetTree::encode(Writer& w) const {
  w.vector([&](Writer& inner) {
    for (const auto& n : nodes) encode_optional(inner, n);
  });
}

CodecResult<MlsMessage> decode_mls_message(ByteView bytes, size_t max_vector_size) {
  // Entry point for a complete message: the version and wire format at its front select the
  // decoder for the rest.
  return decode_all<MlsMessage>(bytes, max_vector_size);
}

CodecResult<Bytes> encode_mls_message(const MlsMessage& m) { return encode_all(m); }

}  // namespace talvir::mls::protocol
