#pragma once
// One-byte codes shared by the core's actions, its records and the page's
// records. The numeric values are part of the stored and exchanged formats.
#include <cstdint>
#include <optional>
#include <string_view>

namespace talvir::core {

// The three lists of entities the page shows.
enum class EntityList : uint8_t { Groups = 0, Membership = 1, Channels = 2 };

enum class Lifetime : uint8_t {
  Days1 = 0,
  Days2 = 1,
  Days3 = 2,
  Days7 = 3,
  Days30 = 4,
  Unlimited = 5,
};

// Which zone of the user's own slot a long tap hit.
enum class SlotZone : uint8_t { Name = 0, Avatar = 1, Other = 2 };

// The last error shown to the user; 8 means none. DiskFull, ClockWrong and
// TextTooLong came later, so they follow None.
enum class LastError : uint8_t {
  StorageUnavailable = 0,
  AttachmentUnreadable = 1,
  InvalidInviteCode = 2,
  InviteNotFound = 3,
  NetworkUnavailable = 4,
  InviteNotConfirmed = 5,
  Internal = 6,
  InvalidNickname = 7,
  None = 8,
  DiskFull = 9,
  ClockWrong = 10,
  // A text longer than a message may carry: nothing is stored or sent.
  TextTooLong = 11,
};

// The notice that something was queued while offline; 2 means none.
enum class OfflineNotice : uint8_t { MessageQueued = 0, PriorityQueued = 1, None = 2 };

constexpr uint8_t code_of(EntityList v) { return static_cast<uint8_t>(v); }
constexpr uint8_t code_of(Lifetime v) { return static_cast<uint8_t>(v); }
constexpr uint8_t code_of(SlotZone v) { return static_cast<uint8_t>(v); }
constexpr uint8_t code_of(LastError v) { return static_cast<uint8_t>(v); }
constexpr uint8_t code_of(OfflineNotice v) { return static_cast<uint8_t>(v); }

constexpr std::optional<EntityList> entity_list_from_code(uint8_t c) {
  if (c > 2) return std::nullopt;
  return static_cast<EntityList>(c);
}
constexpr std::optional<Lifetime> lifetime_from_code(uint8_t c) {
  if (c > 5) return std::nullopt;
  return static_cast<Lifetime>(c);
}

// The names under which the page's records write these codes.
std::string_view entity_list_name(EntityList v);
std::string_view lifetime_name(Lifetime v);
std::string_view slot_zone_name(SlotZone v);
// "StorageUnavailable" … "InvalidNickname", "DiskFull", "ClockWrong",
// "TextTooLong"; empty
// for None.
std::string_view last_error_name(LastError v);
// "MessageQueued", "PriorityQueued"; empty for None.
std::string_view offline_notice_name(OfflineNotice v);

// Seconds a limited lifetime lasts; none for Unlimited.
constexpr std::optional<uint64_t> lifetime_secs(Lifetime v) {
  switch (v) {
    case Lifetime::Days1: return 86'400;
    case Lifetime::Days2: return 172'800;
    case Lifetime::Days3: return 259'200;
    case Lifetime::Days7: return 604'800;
    case Lifetime::Days30: return 2'592'000;
    case Lifetime::Unlimited: break;
  }
  return std::nullopt;
}

}  // namespace talvir::core
