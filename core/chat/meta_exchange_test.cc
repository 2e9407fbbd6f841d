// Nicknames and avatars between members on the bench. Member 1 (A) is the
// receiver under test; records from others are handed to its handlers with
// the sender the MLS layer would have authenticated.
#include "core/chat/meta_exchange.h"
#include "core/chat/handlers.h"

#include <gtest/gtest.h>

#include <limits>

#include "chat/message.h"
#include "core/bridge/messaging/meta_records.h"
#include "core/routing/routing.h"
#include "tests/peers/pump_fixture.h"

namespace talvir::core {
namespace meta_exchange_test {
using messaging::encode_avatar_record;
using messaging::encode_meta_request;
using messaging::encode_nickname_peer;
using messaging::encode_nickname_update;
using messaging::encode_peer_avatar_record;
using messaging::MetaType;
using tests::RelayFault;

// Bench members count from 1, as the loop in frames_total does.
constexpr size_t A = 1, B = 2, C = 3;
// No revision can be higher, so a Relay carrying it would win any comparison by revision alone.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

class Meta : public tests::PumpBench {
 protected:
  // The bytes after the three nines are zero. The tests rely on this id not being in the roster.
  ParticipantId stranger() { return ParticipantId(std::array<uint8_t, 16>{9, 9, 9}); }
  std::optional<std::pair<uint64_t, std::optional<std::string>>> nick(size_t i, const ParticipantId& of) {
    return core(i).nicknames.with([&](state::NicknameMap& m) { return state::nickname_entry(m, group(), of); });
  }
  std::optional<std::pair<uint64_t, Bytes>> avatar(size_t i, const ParticipantId& of) {
    return core(i).avatars.with([&](state::AvatarMap& m) { return state::avatar_entry(m, group(), of); });
  }
  // An own entry that does not exist counts as not flagged.
  bool own_nick_flagged(size_t i) {
    return core(i).nicknames.with([&](state::NicknameMap& m) {
      auto it = m.find({group(), pid(i)});
      return it != m.end() && it->second.announce_pending;
    });
  }
  // Writes to the map directly instead of dispatching the action, so no frame goes out. The first
  // call gives revision 1, which the tests name when they clear the flag.
  void set_own_nick(size_t i, std::string name) {
    core(i).nicknames.with(
        [&](state::NicknameMap& m) { state::bump_own_nickname(m, group(), pid(i), std::move(name)); });
  }
  // The result means that the record was taken, not that it was stored, so tests also look at the
  // entry.
  bool to_a(const ParticipantId& sender, const Bytes& plaintext) {
    return receive_nickname_record(core(A), group(), sender, plaintext);
  }
  size_t frames_total() {
    size_t n = 0;
    for (size_t j = 1; j <= bench().size(); ++j) n += bench().frames_for(j).size();
    return n;
  }
};

using Nick = std::optional<std::pair<uint64_t, std::optional<std::string>>>;
// entry(3, std::nullopt) is a cleared nickname held at revision 3; a bare std::nullopt means that
// nothing is held. The steps below need both.
Nick entry(uint64_t rev, std::optional<std::string> v) { return std::pair{rev, std::move(v)}; }

// The steps share one map and build on each other, so their order matters. B's entry goes from
// nothing to revision 2, ignores 2 and 1, and is cleared at 3.
TEST_F(Meta, NicknameRecordsAreWeighedByRevisionAndMembership) {
  set_own_nick(A, "Ann");
  struct Step {
    const char* name;
    ParticipantId sender;
    Bytes record;
    // Whose entry is looked at afterwards; for a Relay this is the subject, not the sender.
    ParticipantId about;
    Nick expected;
  };
  // The Relay with revision 9 loses to B's own 3 because B has spoken for itself. The last two
  // steps hand over the same Relay about C: from the stranger it leaves no entry, from B it is
  // kept, so the relaying member makes the difference.
  const Step steps[] = {
      {"B's first value", pid(B), encode_nickname_update(2, "Bo"), pid(B), entry(2, "Bo")},
      {"equal revision ignored", pid(B), encode_nickname_update(2, "Other"), pid(B), entry(2, "Bo")},
      {"lower revision ignored", pid(B), encode_nickname_update(1, "Old"), pid(B), entry(2, "Bo")},
      {"null clears", pid(B), encode_nickname_update(3, std::nullopt), pid(B), entry(3, std::nullopt)},
      {"relay about B's own value refused", pid(C), encode_nickname_peer(pid(B), 9, "Forged"), pid(B),
       entry(3, std::nullopt)},
      {"relay about a non-member dropped", pid(B), encode_nickname_peer(stranger(), 1, "X"), stranger(), std::nullopt},
      {"relay about oneself dropped", pid(B), encode_nickname_peer(pid(A), kMax, "Not Ann"), pid(A), entry(1, "Ann")},
      {"update from a non-member dropped", stranger(), encode_nickname_update(5, "X"), stranger(), std::nullopt},
      {"relay from a non-member dropped", stranger(), encode_nickname_peer(pid(C), 5, "Cee"), pid(C), std::nullopt},
      {"relay of C from a member kept", pid(B), encode_nickname_peer(pid(C), 5, "Cee"), pid(C), entry(5, "Cee")},
  };
  for (const auto& s : steps) {
    // Dropped records answer true as well.
    EXPECT_TRUE(to_a(s.sender, s.record)) << s.name;
    EXPECT_EQ(nick(A, s.about), s.expected) << s.name;
  }
  // A chat message is no meta record, so both handlers must answer false and leave it to the chat
  // path.
  const Bytes chat = *chat::encode_v1({pid(A), "hi", 1, 1, chat::MessageKind::Plain, {}, false});
  EXPECT_FALSE(to_a(pid(B), chat));
  EXPECT_FALSE(receive_avatar_record(core(A), group(), pid(B), chat));
  EXPECT_EQ(frames_total(), 0u) << "Updates and Relays are never answered";
}

TEST_F(Meta, ARelayCannotPinAnotherMembersNicknameWithAHugeRevision) {
  // Nothing held of B yet: C's Relay fills the entry.
  ASSERT_TRUE(to_a(pid(C), encode_nickname_peer(pid(B), kMax, "Mallory")));
  ASSERT_EQ(nick(A, pid(B)), entry(kMax, "Mallory"));
  // B's own Update replaces it whatever the revisions.
  ASSERT_TRUE(to_a(pid(B), encode_nickname_update(1, "Bo")));
  // Revision 1 replaces the highest possible one because the held value came from a Relay, not
  // from B.
  EXPECT_EQ(nick(A, pid(B)), entry(1, "Bo"));
  // From then on no Relay touches it.
  ASSERT_TRUE(to_a(pid(C), encode_nickname_peer(pid(B), kMax, "Mallory")));
  EXPECT_EQ(nick(A, pid(B)), entry(1, "Bo"));

  // After a restart a stored value counts as relayed again: B's own word still wins.
  ASSERT_TRUE(bench().restart(A));
  // Revision 1 equals the stored one and would have been ignored before the restart. It is
  // accepted now because the stored value counts as relayed.
  ASSERT_TRUE(to_a(pid(B), encode_nickname_update(1, "Bob")));
  EXPECT_EQ(nick(A, pid(B)), entry(1, "Bob"));
}

TEST_F(Meta, ARequestIsAnsweredWithTheOwnUpdateAndARelayPerHeldValue) {
  set_own_nick(A, "Ann");
  ASSERT_TRUE(to_a(pid(C), encode_nickname_update(4, "Cee")));
  // Cleared first, so that the check below shows that a delivered answer does not set the flag.
  core(A).nicknames.with([&](state::NicknameMap& m) { state::clear_nickname_flag(m, group(), pid(A), 1); });

  ASSERT_TRUE(to_a(pid(B), encode_meta_request(MetaType::Nickname)));
  // One frame is A's own Update, the other the Relay of C's value. Nothing is held of B, and B
  // would be skipped anyway.
  EXPECT_EQ(bench().frames_for(B).size(), 2u);
  EXPECT_EQ(bench().frames_for(C).size(), 0u) << "answers go to the requester alone";
  EXPECT_FALSE(own_nick_flagged(A));
  // B reads the frames from its mailbox, so this part also covers encryption and B's own handler.
  // The Relay about C passes because A and C are both members.
  bench().step(B);
  EXPECT_EQ(nick(B, pid(A)), entry(1, "Ann"));
  EXPECT_EQ(nick(B, pid(C)), entry(4, "Cee"));
}

TEST_F(Meta, ARequestFromANonMemberSetsTheFlagAndSendsNothing) {
  set_own_nick(A, "Ann");
  core(A).nicknames.with([&](state::NicknameMap& m) { state::clear_nickname_flag(m, group(), pid(A), 1); });
  ASSERT_TRUE(to_a(stranger(), encode_meta_request(MetaType::Nickname)));
  EXPECT_TRUE(own_nick_flagged(A));
  // The answer would have gone to an id outside the roster; flagging sends nothing by itself.
  EXPECT_EQ(frames_total(), 0u);
}

TEST_F(Meta, AnAnswerThatCannotBeDeliveredFlagsTheOwnEntry) {
  set_own_nick(A, "Ann");
  core(A).nicknames.with([&](state::NicknameMap& m) { state::clear_nickname_flag(m, group(), pid(A), 1); });
  // Any outcome other than Ok counts as not delivered. A holds no value of C here, so the own
  // Update is the one frame that meets the fault.
  relay().inject_for(mailbox(B), RelayFault::with_status(410));
  ASSERT_TRUE(to_a(pid(B), encode_meta_request(MetaType::Nickname)));
  EXPECT_TRUE(own_nick_flagged(A));
}

TEST_F(Meta, AnAnnouncementClearsTheFlagOnlyWhenEveryMemberTookIt) {
  dispatch_action(core(A), act::SetOwnNickname{EntityList::Groups, 0, std::string("Ann")});
  EXPECT_FALSE(own_nick_flagged(A));
  EXPECT_EQ(bench().frames_for(B).size(), 1u);
  EXPECT_EQ(bench().frames_for(C).size(), 1u);

  // The fault hits a single post: the pump's later attempt reaches C.
  relay().inject_for(mailbox(C), RelayFault::with_status(410));
  dispatch_action(core(A), act::SetOwnNickname{EntityList::Groups, 0, std::string("Anna")});
  EXPECT_TRUE(own_nick_flagged(A));
  // The first name and the second one. C's failure does not stop the loop over the members.
  EXPECT_EQ(bench().frames_for(B).size(), 2u) << "the others still got it";

  // The pump announces it again, and then the flag goes.
  pump(A);
  EXPECT_FALSE(own_nick_flagged(A));
  bench().step(C);
  // The second name raised the revision from 1 to 2, and the repeated announcement keeps 2.
  EXPECT_EQ(nick(C, pid(A)), entry(2, "Anna"));
}

TEST_F(Meta, SendingToAMemberWithoutAMailboxIsNotASuccess) {
  // With nobody to address there is nothing to fail.
  EXPECT_TRUE(send_meta_record(core(A), group(), encode_nickname_update(1, "x"), {}));
  // B has a mailbox and gets its frame; the stranger has none, which alone turns the result to
  // false.
  EXPECT_FALSE(send_meta_record(core(A), group(), encode_nickname_update(1, "x"), {pid(B), stranger()}));
  EXPECT_EQ(bench().frames_for(B).size(), 1u);
  EXPECT_EQ(other_members(core(A), group()), (std::vector{pid(B), pid(C)}));
  EXPECT_TRUE(is_group_member(*core(A).mls, group(), pid(C)));
  EXPECT_FALSE(is_group_member(*core(A).mls, group(), stranger()));
}

TEST_F(Meta, AFlaggedNicknameOfARemovedGroupWaits) {
  set_own_nick(A, "Ann");
  // Only the registry entry is removed. The nickname entry and its flag stay in their own map, so
  // the announcement is still pending.
  core(A).registry.entities.with([&](state::EntityMap& m) { m.erase(group()); });
  pump(A);
  EXPECT_TRUE(own_nick_flagged(A));
  EXPECT_EQ(frames_total(), 0u);
}

TEST_F(Meta, AvatarsFollowTheSameRules) {
  const Bytes img{1, 2, 3};
  auto to_a_avatar = [&](const ParticipantId& s, const Bytes& r) {
    return receive_avatar_record(core(A), group(), s, r);
  };
  // Revision 0 is malformed: taken (true) and dropped, so no nickname handler runs.
  Bytes zero = *encode_avatar_record(1, img);
  // The record was encoded with revision 1; zeroing this byte leaves revision 0.
  zero[15] = 0;
  EXPECT_TRUE(to_a_avatar(pid(B), zero));
  EXPECT_FALSE(avatar(A, pid(B)));

  ASSERT_TRUE(to_a_avatar(pid(C), *encode_peer_avatar_record(pid(B), kMax, Bytes{6})));
  ASSERT_TRUE(to_a_avatar(pid(B), *encode_avatar_record(2, img)));
  // Revision 2 wins over the relayed maximum, as with nicknames.
  EXPECT_EQ(avatar(A, pid(B)), (std::pair{uint64_t{2}, img})) << "the member's own image replaces a relayed one";
  ASSERT_TRUE(to_a_avatar(pid(B), *encode_avatar_record(2, Bytes{7})));
  EXPECT_EQ(avatar(A, pid(B)), (std::pair{uint64_t{2}, img})) << "equal revision";
  ASSERT_TRUE(to_a_avatar(pid(C), *encode_peer_avatar_record(pid(B), kMax, Bytes{6})));
  EXPECT_EQ(avatar(A, pid(B)), (std::pair{uint64_t{2}, img}));

  // An own avatar reaches the others through the action and the pump.
  relay().inject_for(mailbox(B), RelayFault::drop());
  *core(A).active_entity.lock() = group();
  // The action names no group; it works on the active entity set just above.
  dispatch_action(core(A), act::SetOwnAvatar{Bytes{4, 4}});
  bench().step(C);
  // C has the image although the post to B was dropped.
  EXPECT_EQ(avatar(C, pid(A)), (std::pair{uint64_t{1}, Bytes{4, 4}}));
  set_online(A);
  pump(A);
  bench().step(B);
  // Still revision 1: the pump repeats the same value and does not raise it.
  EXPECT_EQ(avatar(B, pid(A)), (std::pair{uint64_t{1}, Bytes{4, 4}}));
}

}  // namespace meta_exchange_test
}  // namespace talvir::core
