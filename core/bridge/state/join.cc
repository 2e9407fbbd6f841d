/*
 * Guards the join attempt with two atomics, one telling that a join runs and one that it was
 * claimed ahead of its start. A caller may claim first and let the attempt take the claim over, or
 * begin directly; either way end_join makes room for the next. The codes and the join kind sit in
 * separate locked cells that these transitions do not touch.
 */
#include "core/bridge/state/join.h"

namespace talvir::core::state {

namespace {
using Text = std::optional<std::string>;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

void set_pending_join(JoinState& j, std::string code) {
  j.pending_join.with([&](Text& t) { t = std::move(code); });
}

void clear_pending_join(JoinState& j) {
  j.pending_join.with([](Text& t) { t.reset(); });
}

std::optional<std::string> pending_join(JoinState& j) {
  return j.pending_join.with([](Text& t) { return t; });
}

void set_join_code(JoinState& j, std::string_view code) {
  std::string upper(code);
  for (char& c : upper) c = ascii_upper(c);
  j.join_code.with([&](Text& t) { t = std::move(upper); });
}

bool join_code_matches(JoinState& j, std::string_view code) {
  return j.join_code.with([&](Text& t) {
    if (!t || t->size() != code.size()) return false;
    for (size_t i = 0; i < code.size(); ++i)
      if (ascii_upper((*t)[i]) != ascii_upper(code[i])) return false;
    return true;
  });
}

JoinKind join_kind(JoinState& j) {
  return j.kind.with([](JoinKind& k) { return k; });
}

void set_join_kind(JoinState& j, JoinKind kind) {
  j.kind.with([&](JoinKind& k) { k = kind; });
}

bool begin_join(JoinState& j) {
  bool expected = false;
  if (j.join_in_progress.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return true;
  // A join is already marked as running; the exchange hands a waiting claim to just one caller.
  // After claim_join, the first begin_join gets true here and a second gets false.
  return j.join_claimed.exchange(false, std::memory_order_acq_rel);
}

bool claim_join(JoinState& j) {
  bool expected = false;
  if (!j.join_in_progress.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  j.join_claimed.store(true, std::memory_order_release);
  return true;
}

void release_join_claim(JoinState& j) {
  // Once begin_join has taken the claim over, this finds it unset and leaves the running attempt
  // alone.
  if (j.join_claimed.exchange(false, std::memory_order_acq_rel)) end_join(j);
}

void end_join(JoinState& j) { j.join_in_progress.store(false, std::memory_order_release); }

}  // namespace talvir::core::state
