// Small reads, frames and texts that the handlers of several subsystems share.
#include "core/bridge/shared.h"

#include <fmt/format.h>

#include <map>

#include "base/hex.h"
#include "core/bridge/bridge.h"
#include "core/bridge/messaging/relay_frames.h"
#include "i18n/i18n.h"

namespace talvir::core {

// Returns a copy taken under the entities lock, so it stays valid when the record is changed or
// removed later, and changes to it do not reach the registry.
std::optional<state::EntityRecord> entity_record(TalvirBridge& b, const GroupId& id) {
  return b.registry.entities.with([&](state::EntityMap& m) -> std::optional<state::EntityRecord> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<ParticipantId> current_members(TalvirBridge& b, const GroupId& group) {
  return b.mls->with([&](mls::MlsEngine& e) { return e.group_members(group); });
}

uint64_t now_unix_secs(TalvirBridge& b) {
  int64_t ms = b.clock().wall_ms();
  // A negative time would wrap to a huge unsigned value, so it becomes 0; otherwise the
  // milliseconds are cut, 1999 giving 1.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms / 1000);
}

Bytes group_settings_frame(TalvirBridge& b, const GroupId& group, const state::EntityRecord& rec,
                           const state::MetaLww& stamp) {
  uint64_t began = stamp.updated_unix;
  const auto secs = lifetime_secs(rec.lifetime);
  if (secs) {
    b.registry.expires_at.with([&](std::map<GroupId, state::UnixTime>& m) {
      // A deadline of 10000 with a lifetime of 3600 gives 6400. A deadline no later than the
      // lifetime gives 0, since the unsigned subtraction would wrap below that.
      if (auto it = m.find(group); it != m.end()) began = it->second.secs > *secs ? it->second.secs - *secs : 0;
    });
  }
  return messaging::encode_group_settings(
      {group, rec.size_limit, code_of(rec.lifetime), rec.name, stamp.version, began});
}

std::string attachment_caption(uint8_t kind, std::string_view name, uint64_t size) {
  // In the sender's interface language: the caption is the row's text, read
  // wherever the file itself is not drawn.
  const char* label_key = kind == 1   ? "attachment.kind_photo"
                          : kind == 2 ? "attachment.kind_video"
                          : kind == 3 ? "attachment.kind_audio"
                          : kind == 4 ? "attachment.kind_document"
                                      : "attachment.kind_file";
  // Decimal units, one digit after the mark, cut rather than rounded.
  struct Step {
    uint64_t unit;
    const char* key;
  };
  // Largest unit first: the loop stops at the first one the size reaches, and a size under 1000
  // keeps the text in bytes.
  static constexpr Step kSteps[] = {
      {1'000'000'000, "units.gigabytes"}, {1'000'000, "units.megabytes"}, {1'000, "units.kilobytes"}};
  std::string size_text = i18n::translate_fmt("units.bytes", {{"n", std::to_string(size)}});
  for (const auto& step : kSteps) {
    if (size < step.unit) continue;
    // The digit after the mark is the remainder divided by a tenth of the unit: 1999999 gives 1
    // and 999999 / 100000 = 9, so 1.9 megabytes and not 2.0.
    const std::string n = fmt::format("{}{}{}", size / step.unit, i18n::translate("units.decimal_mark"),
                                      size % step.unit / (step.unit / 10));
    size_text = i18n::translate_fmt(step.key, {{"n", n}});
    break;
  }
  return fmt::format("{} · {} · {}", i18n::translate(label_key), name, size_text);
}

}  // namespace talvir::core
