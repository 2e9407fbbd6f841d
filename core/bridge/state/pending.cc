/*
 * Implements the work queues, fetch claims and single-slot targets of Pending as short operations,
 * each under the lock of the field it touches. Queued work follows a cycle: queueing drops
 * repeats, taking empties the whole list at once so that the caller works on it without the list
 * lock, and requeueing puts a record back at the end. A fetch claim instead reserves a group in a
 * set until it is released or destroyed. Targets are overwritten, read and cleared, and the
 * conditional clears leave another group's target alone.
 */
#include "core/bridge/state/pending.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace talvir::core::state {

namespace {

// Spreads the input over all 64 bits. Each step can be undone (a shifted xor, or multiplication by
// an odd number modulo 2^64), so different inputs never give the same result.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The other key fields, such as client_txn_id, are not compared, so records differing only there
// count as the same transfer.
bool same_transfer(const ParcelKey& a, const ParcelKey& b) {
  return a.group_id == b.group_id && a.attachment_id == b.attachment_id;
}

using FetchSet = std::unordered_set<GroupId, GroupIdHasher>;

}  // namespace

// Reads the first 16 bytes of the id, which must therefore have at least that many. memcpy avoids
// any alignment requirement on the id's bytes.
size_t GroupIdHasher::operator()(const GroupId& id) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  // The first half is mixed before the second joins it. With a plain xor of both, all ids with
  // equal a ^ b would collide whatever the keys.
  return static_cast<size_t>(mix(mix(a ^ k0_) ^ b ^ k1_));
}

// The set keeps this hasher for its lifetime; lookups depend on the keys staying the same.
Pending::Pending(Rng& rng) : inbox_fetches("pending.inbox_fetches", 0, FetchSet(0, GroupIdHasher(rng))) {}

Pending::Pending() : Pending(OsRng::instance()) {}

// The search and the append share one hold, so two threads cannot both add the same transfer. The
// record queued first stays, with its own handle.
void queue_followup(Pending& p, FollowUp f) {
  p.followups.with([&](std::vector<FollowUp>& list) {
    for (const FollowUp& q : list)
      if (same_transfer(q.key, f.key)) return;
    list.push_back(std::move(f));
  });
}

std::vector<FollowUp> take_followups(Pending& p) {
  return p.followups.with([](std::vector<FollowUp>& list) { return std::exchange(list, {}); });
}

// The record lands behind whatever was queued since the take.
void requeue_followup(Pending& p, FollowUp f) {
  p.followups.with([&](std::vector<FollowUp>& list) { list.push_back(std::move(f)); });
}

void queue_pending_send(Pending& p, PendingSend s) {
  p.pending_sends.with([&](std::vector<PendingSend>& list) {
    for (const PendingSend& q : list)
      if (same_transfer(q.key, s.key)) return;
    list.push_back(std::move(s));
  });
}

// The send lock is taken first and the list lock inside it, so the call waits while another thread
// holds lock_sends. Sorting happens after the list lock is released.
std::vector<PendingSend> take_pending_sends(Pending& p) {
  return p.send_lock.with([&](std::monostate&) {
    auto taken = p.pending_sends.with([](std::vector<PendingSend>& list) { return std::exchange(list, {}); });
    // For example, 7 normal, 9 priority and 3 normal come out as 9, 3, 7.
    std::stable_sort(taken.begin(), taken.end(), [](const PendingSend& a, const PendingSend& b) {
      if (a.priority != b.priority) return a.priority;
      return a.key.client_txn_id < b.key.client_txn_id;
    });
    return taken;
  });
}

void requeue_pending_send(Pending& p, PendingSend s) {
  p.pending_sends.with([&](std::vector<PendingSend>& list) { list.push_back(std::move(s)); });
}

// The lists are filtered one after another, with no two locks held together. Acknowledgements are
// not touched; drop_acks_for removes those.
void drop_group_transfers(Pending& p, const GroupId& group) {
  p.followups.with([&](std::vector<FollowUp>& list) {
    std::erase_if(list, [&](const FollowUp& f) { return f.key.group_id == group; });
  });
  p.pending_sends.with([&](std::vector<PendingSend>& list) {
    std::erase_if(list, [&](const PendingSend& s) { return s.key.group_id == group; });
  });
  p.reuploads.with([&](std::vector<Reupload>& list) {
    std::erase_if(list, [&](const Reupload& r) { return r.key.group_id == group; });
  });
}

// The generation is part of the identity: requests for generations 2 and 3 of one attachment are
// both kept, a second one for 2 is dropped.
void queue_reupload(Pending& p, Reupload r) {
  p.reuploads.with([&](std::vector<Reupload>& list) {
    for (const Reupload& q : list)
      if (same_transfer(q.key, r.key) && q.generation == r.generation) return;
    list.push_back(std::move(r));
  });
}

std::vector<Reupload> take_reuploads(Pending& p) {
  return p.reuploads.with([](std::vector<Reupload>& list) { return std::exchange(list, {}); });
}

void requeue_reupload(Pending& p, Reupload r) {
  p.reuploads.with([&](std::vector<Reupload>& list) { list.push_back(std::move(r)); });
}

// Looks at one list at a time, so the answer can be out of date once returned. Records already
// taken no longer count.
bool pending_has_work(Pending& p) {
  if (p.pending_sends.with([](std::vector<PendingSend>& l) { return !l.empty(); })) return true;
  if (p.reuploads.with([](std::vector<Reupload>& l) { return !l.empty(); })) return true;
  return p.followups.with([](std::vector<FollowUp>& l) { return !l.empty(); });
}

void queue_ack(Pending& p, InboxAck ack) {
  p.acks.with([&](std::vector<InboxAck>& queue) {
    for (const InboxAck& q : queue)
      if (q.group == ack.group && q.body == ack.body) return;
    // At 256 entries the oldest makes room for the new one. This comes after the duplicate check,
    // so a repeat never pushes anything out.
    if (queue.size() >= kMaxQueuedAcks) queue.erase(queue.begin());
    queue.push_back(std::move(ack));
  });
}

std::vector<InboxAck> take_acks(Pending& p) {
  return p.acks.with([](std::vector<InboxAck>& queue) { return std::exchange(queue, {}); });
}

void requeue_acks(Pending& p, std::vector<InboxAck> acks) {
  if (acks.empty()) return;
  p.acks.with([&](std::vector<InboxAck>& queue) {
    queue.insert(queue.end(), std::make_move_iterator(acks.begin()), std::make_move_iterator(acks.end()));
  });
}

void drop_acks_for(Pending& p, const GroupId& group) {
  p.acks.with(
      [&](std::vector<InboxAck>& queue) { std::erase_if(queue, [&](const InboxAck& a) { return a.group == group; }); });
}

// The insert both tests and claims under one hold, so only one of two competing callers gets the
// group. The claim keeps a pointer to p, which must outlive it.
std::optional<InboxFetchClaim> claim_inbox_fetch(Pending& p, const GroupId& group) {
  const bool inserted = p.inbox_fetches.with([&](FetchSet& s) { return s.insert(group).second; });
  if (!inserted) return std::nullopt;
  return InboxFetchClaim(&p, group);
}

void InboxFetchClaim::release() {
  if (!pending_) return;
  // The pointer is cleared first, so the destructor does nothing after an explicit release or a
  // move. Erasing twice could free a claim made by someone else in between.
  std::exchange(pending_, nullptr)->inbox_fetches.with([&](FetchSet& s) { s.erase(group_); });
}

void set_removal_target(Pending& p, EntityList list, const GroupId& group) {
  p.removal_target.with([&](std::optional<EntityTarget>& t) { t = EntityTarget{list, group}; });
}

// Returns a copy and leaves the target in place, unlike take_leave_target.
std::optional<EntityTarget> removal_target(Pending& p) {
  return p.removal_target.with([](std::optional<EntityTarget>& t) { return t; });
}

void clear_removal_target(Pending& p) {
  p.removal_target.with([](std::optional<EntityTarget>& t) { t.reset(); });
}

// Comparing and clearing under one hold keeps a target that was just set for another group.
void clear_removal_target_if(Pending& p, const GroupId& group) {
  p.removal_target.with([&](std::optional<EntityTarget>& t) {
    if (t && t->group == group) t.reset();
  });
}

void set_participant_removal(Pending& p, const GroupId& group, const ParticipantId& participant) {
  p.participant_removal.with([&](std::optional<ParticipantTarget>& t) { t = ParticipantTarget{group, participant}; });
}

std::optional<ParticipantTarget> participant_removal(Pending& p) {
  return p.participant_removal.with([](std::optional<ParticipantTarget>& t) { return t; });
}

void clear_participant_removal(Pending& p) {
  p.participant_removal.with([](std::optional<ParticipantTarget>& t) { t.reset(); });
}

void clear_participant_removal_if(Pending& p, const GroupId& group) {
  p.participant_removal.with([&](std::optional<ParticipantTarget>& t) {
    if (t && t->group == group) t.reset();
  });
}

void set_leave_target(Pending& p, const GroupId& group) {
  p.leave_target.with([&](std::optional<GroupId>& t) { t = group; });
}

// Reading and emptying are one step, so a second caller gets none until a new target is set.
std::optional<GroupId> take_leave_target(Pending& p) {
  return p.leave_target.with([](std::optional<GroupId>& t) { return std::exchange(t, std::nullopt); });
}

void clear_leave_target(Pending& p) {
  p.leave_target.with([](std::optional<GroupId>& t) { t.reset(); });
}

void clear_leave_target_if(Pending& p, const GroupId& group) {
  p.leave_target.with([&](std::optional<GroupId>& t) {
    // An empty optional never equals a group, so no separate check is needed.
    if (t == group) t.reset();
  });
}

namespace {
// An empty cell and a target for another group both give none, and the stored target stays as it
// was.
std::optional<uint8_t> slot_for(Locked<std::optional<SlotTarget>>& cell, const GroupId& group) {
  return cell.with([&](std::optional<SlotTarget>& t) -> std::optional<uint8_t> {
    if (t && t->group == group) return t->slot;
    return std::nullopt;
  });
}
}  // namespace

void set_owner_restriction_target(Pending& p, const GroupId& group, uint8_t slot) {
  p.owner_restriction_target.with([&](std::optional<SlotTarget>& t) { t = SlotTarget{group, slot}; });
}

void set_personal_mute_target(Pending& p, const GroupId& group, uint8_t slot) {
  p.personal_mute_target.with([&](std::optional<SlotTarget>& t) { t = SlotTarget{group, slot}; });
}

std::optional<uint8_t> owner_restriction_slot(Pending& p, const GroupId& group) {
  return slot_for(p.owner_restriction_target, group);
}

std::optional<uint8_t> personal_mute_slot(Pending& p, const GroupId& group) {
  return slot_for(p.personal_mute_target, group);
}

// Clears both slots whatever their group, each under its own lock.
void clear_participant_targets(Pending& p) {
  p.owner_restriction_target.with([](std::optional<SlotTarget>& t) { t.reset(); });
  p.personal_mute_target.with([](std::optional<SlotTarget>& t) { t.reset(); });
}

}  // namespace talvir::core::state
