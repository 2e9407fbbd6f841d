/*
 * Turns the enum codes into fixed names by using the code as an index into a table. The order of
 * each table therefore has to follow the codes of its enum.
 */
#include "core/bridge/state/codes.h"

#include <array>

namespace talvir::core {

namespace {
template <size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, uint8_t c) {
  // With N = 3, codes 0 to 2 give a name and 3 gives an empty view instead of a read past the
  // array.
  return c < N ? names[c] : std::string_view{};
}
}  // namespace

std::string_view entity_list_name(EntityList v) {
  static constexpr std::array<std::string_view, 3> kNames{"Groups", "Membership", "Channels"};
  return pick(kNames, code_of(v));
}

std::string_view lifetime_name(Lifetime v) {
  static constexpr std::array<std::string_view, 6> kNames{"Days1", "Days2", "Days3", "Days7", "Days30", "Unlimited"};
  return pick(kNames, code_of(v));
}

std::string_view slot_zone_name(SlotZone v) {
  static constexpr std::array<std::string_view, 3> kNames{"Name", "Avatar", "Other"};
  return pick(kNames, code_of(v));
}

std::string_view last_error_name(LastError v) {
  // The blank entry at index 8 holds its place; without it DiskFull would move from 9 to 8 and the
  // names after it would shift too.
  static constexpr std::array<std::string_view, 12> kNames{
      "StorageUnavailable", "AttachmentUnreadable", "InvalidInviteCode",
      "InviteNotFound",     "NetworkUnavailable",   "InviteNotConfirmed",
      "Internal",           "InvalidNickname",      "",
      "DiskFull",           "ClockWrong",           "TextTooLong"};
  return pick(kNames, code_of(v));
}

std::string_view offline_notice_name(OfflineNotice v) {
  static constexpr std::array<std::string_view, 2> kNames{"MessageQueued", "PriorityQueued"};
  return pick(kNames, code_of(v));
}

}  // namespace talvir::core
