#pragma once
// MLS 1.0 structures in their wire encoding. Each type decodes from a Reader
// and encodes into a Writer; decoding is strict so that a decoded value
// re-encodes to exactly the bytes it came from.
//
// The structures are suite-agnostic (every key and hash is length-prefixed);
// refusing suites other than 1 happens where keys are used (see
// check_cipher_suite).
#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/secret_bytes.h"
#include "mls/protocol/codec.h"

namespace talvir::mls::protocol {

inline constexpr uint16_t kProtocolVersionMls10 = 1;
// MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519, the only suite in use.
inline constexpr uint16_t kCipherSuiteX25519Aes128GcmSha256Ed25519 = 1;

// kUnsupported for any suite but 1.
Result<void, CodecError> check_cipher_suite(uint16_t cipher_suite);

enum class WireFormat : uint16_t {
  kPublicMessage = 1,
  kPrivateMessage = 2,
  kWelcome = 3,
  kGroupInfo = 4,
  kKeyPackage = 5,
};
enum class ContentType : uint8_t { kApplication = 1, kProposal = 2, kCommit = 3 };
enum class SenderType : uint8_t {
  kMember = 1,
  kExternal = 2,
  kNewMemberProposal = 3,
  kNewMemberCommit = 4,
};
enum class ProposalType : uint16_t {
  kAdd = 1,
  kUpdate = 2,
  kRemove = 3,
  kPsk = 4,
  kReInit = 5,
  kExternalInit = 6,
  kGroupContextExtensions = 7,
};
enum class CredentialType : uint16_t { kBasic = 1, kX509 = 2 };
enum class LeafNodeSource : uint8_t { kKeyPackage = 1, kUpdate = 2, kCommit = 3 };
enum class PskType : uint8_t { kExternal = 1, kResumption = 2 };
enum class ResumptionPskUsage : uint8_t { kApplication = 1, kReInit = 2, kBranch = 3 };

// Extension types used by groups; others pass through as opaque data.
inline constexpr uint16_t kExtensionApplicationId = 1;
inline constexpr uint16_t kExtensionRatchetTree = 2;
inline constexpr uint16_t kExtensionRequiredCapabilities = 3;
inline constexpr uint16_t kExtensionExternalPub = 4;
inline constexpr uint16_t kExtensionExternalSenders = 5;

#define TALVIR_MLS_CODEC_MEMBERS(T)        \
  static CodecResult<T> decode(Reader& r); \
  void encode(Writer& w) const;            \
  bool operator==(const T&) const = default

struct Extension {
  uint16_t extension_type = 0;
  Bytes extension_data;
  TALVIR_MLS_CODEC_MEMBERS(Extension);
};
using Extensions = std::vector<Extension>;

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  TALVIR_MLS_CODEC_MEMBERS(HpkeCiphertext);
};

struct Credential {
  CredentialType credential_type = CredentialType::kBasic;
  Bytes identity;                   // basic
  std::vector<Bytes> certificates;  // x509, each DER as carried
  TALVIR_MLS_CODEC_MEMBERS(Credential);
};

struct Capabilities {
  std::vector<uint16_t> versions;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> extensions;
  std::vector<uint16_t> proposals;
  std::vector<uint16_t> credentials;
  TALVIR_MLS_CODEC_MEMBERS(Capabilities);
};

struct Lifetime {
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  TALVIR_MLS_CODEC_MEMBERS(Lifetime);
};

struct LeafNode {
  Bytes encryption_key;  // HPKEPublicKey
  Bytes signature_key;   // SignaturePublicKey
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource leaf_node_source = LeafNodeSource::kKeyPackage;
  Lifetime lifetime;  // only with kKeyPackage
  Bytes parent_hash;  // only with kCommit
  Extensions extensions;
  Bytes signature;
  TALVIR_MLS_CODEC_MEMBERS(LeafNode);

  // LeafNodeTBS: the signed part; group_id and leaf_index are bound for
  // update and commit sources and ignored for key packages.
  void encode_tbs(Writer& w, ByteView group_id, uint32_t leaf_index) const;
};

struct KeyPackage {
  uint16_t version = kProtocolVersionMls10;
  uint16_t cipher_suite = kCipherSuiteX25519Aes128GcmSha256Ed25519;
  Bytes init_key;
  LeafNode leaf_node;
  Extensions extensions;
  Bytes signature;
  TALVIR_MLS_CODEC_MEMBERS(KeyPackage);
  void encode_tbs(Writer& w) const;  // KeyPackageTBS
};

struct GroupContext {
  uint16_t version = kProtocolVersionMls10;
  uint16_t cipher_suite = kCipherSuiteX25519Aes128GcmSha256Ed25519;
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  Extensions extensions;
  TALVIR_MLS_CODEC_MEMBERS(GroupContext);
};

struct GroupInfo {
  GroupContext group_context;
  Extensions extensions;
  Bytes confirmation_tag;
  uint32_t signer = 0;
  Bytes signature;
  TALVIR_MLS_CODEC_MEMBERS(GroupInfo);
  void encode_tbs(Writer& w) const;  // GroupInfoTBS
};

struct PreSharedKeyId {
  PskType psktype = PskType::kExternal;
  Bytes psk_id;                                                 // external
  ResumptionPskUsage usage = ResumptionPskUsage::kApplication;  // resumption
  Bytes psk_group_id;                                           // resumption
  uint64_t psk_epoch = 0;                                       // resumption
  Bytes psk_nonce;
  TALVIR_MLS_CODEC_MEMBERS(PreSharedKeyId);
};

struct PathSecret {
  SecretBytes path_secret;
  TALVIR_MLS_CODEC_MEMBERS(PathSecret);
};

struct GroupSecrets {
  SecretBytes joiner_secret;
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyId> psks;
  TALVIR_MLS_CODEC_MEMBERS(GroupSecrets);
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
  TALVIR_MLS_CODEC_MEMBERS(EncryptedGroupSecrets);
};

struct Welcome {
  uint16_t cipher_suite = kCipherSuiteX25519Aes128GcmSha256Ed25519;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  TALVIR_MLS_CODEC_MEMBERS(Welcome);
};

// Proposal bodies.
struct Add {
  KeyPackage key_package;
  TALVIR_MLS_CODEC_MEMBERS(Add);
};
struct Update {
  LeafNode leaf_node;
  TALVIR_MLS_CODEC_MEMBERS(Update);
};
struct Remove {
  uint32_t removed = 0;
  TALVIR_MLS_CODEC_MEMBERS(Remove);
};
struct PreSharedKey {
  PreSharedKeyId psk;
  TALVIR_MLS_CODEC_MEMBERS(PreSharedKey);
};
struct ReInit {
  Bytes group_id;
  uint16_t version = kProtocolVersionMls10;
  uint16_t cipher_suite = kCipherSuiteX25519Aes128GcmSha256Ed25519;
  Extensions extensions;
  TALVIR_MLS_CODEC_MEMBERS(ReInit);
};
struct ExternalInit {
  Bytes kem_output;
  TALVIR_MLS_CODEC_MEMBERS(ExternalInit);
};
struct GroupContextExtensions {
  Extensions extensions;
  TALVIR_MLS_CODEC_MEMBERS(GroupContextExtensions);
};

struct Proposal {
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions> body;
  ProposalType proposal_type() const;
  TALVIR_MLS_CODEC_MEMBERS(Proposal);
};

struct ProposalRef {
  Bytes value;
  bool operator==(const ProposalRef&) const = default;
};

struct ProposalOrRef {
  std::variant<Proposal, ProposalRef> value;
  TALVIR_MLS_CODEC_MEMBERS(ProposalOrRef);
};

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
  TALVIR_MLS_CODEC_MEMBERS(UpdatePathNode);
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  TALVIR_MLS_CODEC_MEMBERS(UpdatePath);
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  TALVIR_MLS_CODEC_MEMBERS(Commit);
};

struct Sender {
  SenderType sender_type = SenderType::kMember;
  uint32_t index = 0;  // leaf_index (member) or sender_index (external)
  TALVIR_MLS_CODEC_MEMBERS(Sender);
};

struct ApplicationData {
  Bytes data;
  bool operator==(const ApplicationData&) const = default;
};

// The content of a FramedContent or PrivateMessageContent, selected by its type.
using Content = std::variant<ApplicationData, Proposal, Commit>;
ContentType content_type_of(const Content& c);
CodecResult<Content> decode_content(Reader& r, ContentType type);
void encode_content(Writer& w, const Content& c);
CodecResult<ContentType> decode_content_type(Reader& r);

struct FramedContent {
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  Content content;
  ContentType content_type() const { return content_type_of(content); }
  TALVIR_MLS_CODEC_MEMBERS(FramedContent);
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // only for commits
  static CodecResult<FramedContentAuthData> decode(Reader& r, ContentType type);
  void encode(Writer& w, ContentType type) const;
  bool operator==(const FramedContentAuthData&) const = default;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // only for member senders
  TALVIR_MLS_CODEC_MEMBERS(PublicMessage);
};

struct PrivateMessage {
  Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::kApplication;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  TALVIR_MLS_CODEC_MEMBERS(PrivateMessage);
};

struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::kPublicMessage;
  FramedContent content;
  FramedContentAuthData auth;
  TALVIR_MLS_CODEC_MEMBERS(AuthenticatedContent);
};

struct MlsMessage {
  uint16_t version = kProtocolVersionMls10;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> message;
  WireFormat wire_format() const;
  // The epoch carried by public, private and group info messages.
  std::optional<uint64_t> epoch() const;
  TALVIR_MLS_CODEC_MEMBERS(MlsMessage);
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<uint32_t> unmerged_leaves;
  TALVIR_MLS_CODEC_MEMBERS(ParentNode);
};

struct Node {
  std::variant<LeafNode, ParentNode> value;
  TALVIR_MLS_CODEC_MEMBERS(Node);
};

// optional<Node> ratchet_tree<V>: leaves at even positions, parents at odd
// ones, never ending in a blank node.
struct RatchetTree {
  std::vector<std::optional<Node>> nodes;
  TALVIR_MLS_CODEC_MEMBERS(RatchetTree);
};

#undef TALVIR_MLS_CODEC_MEMBERS

// Whole-buffer helpers for the one type the engine exchanges.
CodecResult<MlsMessage> decode_mls_message(ByteView bytes, size_t max_vector_size = kDefaultMaxVectorSize);
CodecResult<Bytes> encode_mls_message(const MlsMessage& m);

}  // namespace talvir::mls::protocol
