#pragma once
// Ranks of the core's locks that take part in fixed orders. A ranked lock may
// only be taken while every ranked lock the thread holds has a lower rank;
// debug builds abort otherwise. Locks whose holders never call out stay
// unranked (0).
//
// The stores that core locks are held around (chat store, MLS engine,
// translations) must rank above kCoreMax.
namespace talvir::core::state::rank {

// pump before send lock before the pending-send list.
inline constexpr int kPendingPump = 110;
inline constexpr int kPendingSend = 120;
inline constexpr int kPendingSendList = 130;

// Held around the MLS engine; restore takes the registry's entities inside the
// nickname and avatar maps.
inline constexpr int kBlocks = 200;
inline constexpr int kPriority = 210;
inline constexpr int kNicknames = 220;
inline constexpr int kAvatars = 230;

// ordered before entities; the other registry maps are taken inside entities.
inline constexpr int kRegistryOrdered = 300;
inline constexpr int kRegistryEntities = 310;
inline constexpr int kRegistryExpiresAt = 320;
inline constexpr int kRegistryMetaLww = 321;
inline constexpr int kRegistryPendingTermination = 322;
inline constexpr int kRegistryMembershipOutbox = 323;

// The bridge mutex over the interface state: before the translations.
inline constexpr int kBridgeUi = 400;

inline constexpr int kCoreMax = 499;

}  // namespace talvir::core::state::rank
