// Reads arbitrary bytes as a nickname and as an avatar record: nothing may
// crash, a record is never both, whatever decodes is written back and reads
// the same, and avatar records (which have one encoding) come back byte for
// byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "core/bridge/messaging/meta_records.h"

namespace talvir::core::messaging {
namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void avatar(ByteView in) {
  const AvatarRecord r = decode_avatar_record(in);
  std::optional<Bytes> again;
  if (const auto* u = std::get_if<AvatarUpdate>(&r))
    again = encode_avatar_record(u->revision, u->image);
  else if (const auto* p = std::get_if<AvatarRelay>(&r))
    again = encode_peer_avatar_record(p->subject, p->revision, p->image);
  else if (std::holds_alternative<MetaRequest>(r))
    again = encode_meta_request(MetaType::Avatar);
  else
    return;
  check(again && *again == Bytes(in.begin(), in.end()));
}

void nickname(ByteView in) {
  const NicknameRecord r = decode_nickname_record(in);
  Bytes again;
  if (const auto* u = std::get_if<NicknameUpdate>(&r))
    again = encode_nickname_update(u->revision, u->nickname);
  else if (const auto* p = std::get_if<NicknameRelay>(&r))
    again = encode_nickname_peer(p->subject, p->revision, p->nickname);
  else if (std::holds_alternative<MetaRequest>(r))
    again = encode_meta_request(MetaType::Nickname);
  else
    return;
  // The display-name rule leaves an accepted nickname unchanged when it is
  // read a second time.
  check(decode_nickname_record(again) == r);
}

}  // namespace
}  // namespace talvir::core::messaging

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvir;
  using namespace talvir::core::messaging;
  Bytes copy(data, data + size);
  ByteView in(copy);
  check(std::holds_alternative<NotMetaRecord>(decode_avatar_record(in)) ||
        std::holds_alternative<NotMetaRecord>(decode_nickname_record(in)));
  avatar(in);
  nickname(in);
  // The same bytes behind each header, so that the fuzzer reaches the
  // bodies without first finding the magic.
  for (const auto& magic : {kNicknameMagic, kAvatarMagic}) {
    for (uint8_t kind : {1, 3}) {
      Bytes framed(magic.begin(), magic.end());
      framed.push_back(kMetaVersion);
      framed.push_back(kind);
      framed.insert(framed.end(), copy.begin(), copy.end());
      avatar(framed);
      nickname(framed);
    }
  }
  return 0;
}
