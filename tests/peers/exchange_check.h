#pragma once
// The check of a numbered exchange between the members of a PeerBench after
// kills: a drain on the bench's clock, then a fresh open of every store. Each
// own row is Sent and present exactly once at its partner, and nothing is
// present that was never asked for or that its sender does not hold.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "tests/peers/peers.h"

namespace talvir::tests {

struct ExchangeCount {
  size_t sent = 0;  // own rows checked
  size_t lost = 0;  // own rows missing at the partner
  size_t duplicated = 0;
};

inline std::vector<chat::ChatRow> exchange_rows(PeerBench& bench, size_t i, size_t j) {
  return bench.core(i).chat->dialog_rows(chat::DialogKey::of(bench.group(), bench.member(i).pid, bench.member(j).pid),
                                         SIZE_MAX);
}

// Nothing is owed: the relay holds nothing for anyone and every own row is Sent.
inline bool exchange_settled(PeerBench& bench, TestRelay& relay) {
  for (size_t i = 1; i <= bench.size(); ++i) {
    if (relay.queued(bench.member(i).mailbox) != 0) return false;
    for (size_t j = 1; j <= bench.size(); ++j)
      if (j != i)
        for (const auto& r : exchange_rows(bench, i, j))
          if (r.sender == bench.member(i).pid && r.status != chat::MessageStatus::Sent) return false;
  }
  return true;
}

// Passes of every member until nothing is owed, each after the bench's clock
// moved past every back-off and the relay's leases ended.
inline void drain_exchange(PeerBench& bench, TestRelay& relay) {
  for (int round = 0; round < 40 && !exchange_settled(bench, relay); ++round) {
    for (size_t i = 1; i <= bench.size(); ++i) {
      bench.clock().advance(std::chrono::seconds(70));
      relay.expire_leases();
      bench.step(i);
    }
  }
}

inline void check_exchange(PeerBench& bench, const std::set<std::string>& planned, ExchangeCount& count) {
  for (size_t i = 1; i <= bench.size(); ++i) ASSERT_TRUE(bench.restart(i));
  for (size_t s = 1; s <= bench.size(); ++s) {
    for (size_t j = 1; j <= bench.size(); ++j) {
      if (j == s) continue;
      std::map<std::string, int> own, at_partner;
      for (const auto& r : exchange_rows(bench, s, j)) {
        if (r.sender != bench.member(s).pid) continue;
        ++own[r.text];
        EXPECT_EQ(r.status, chat::MessageStatus::Sent) << r.text << " at its sender";
        EXPECT_TRUE(planned.count(r.text)) << r.text << ": never asked for";
      }
      for (const auto& r : exchange_rows(bench, j, s))
        if (r.sender == bench.member(s).pid) ++at_partner[r.text];
      for (const auto& [text, n] : own) {
        EXPECT_EQ(n, 1) << text << " twice at its sender";
        EXPECT_EQ(at_partner[text], 1) << text << " at its partner";
        ++count.sent;
        if (at_partner[text] == 0) ++count.lost;
        if (n > 1 || at_partner[text] > 1) ++count.duplicated;
      }
      for (const auto& [text, n] : at_partner)
        EXPECT_TRUE(own.count(text)) << text << ": at the partner, not at its sender";
    }
  }
}

}  // namespace talvir::tests
