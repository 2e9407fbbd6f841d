// The owner's cost that grows with a group: set_parcel_state in a group of
// 1,000 records (the whole MANIFEST sealed, written and synced each time;
// report the median of the repetitions). The cost that grows with a parcel,
// verify_parcel, is measured beside its references in
// bench/parcel_verify_bench.cc.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include "parcel/owner.h"
#include "parcel/testing/test_support.h"

namespace talvir::parcel {
namespace parcel_owner_bench {

using testing::make_owner;
using testing::TempDir;

const GroupId kGroup = test_ids::gid(3);

void BM_SetParcelStateIn1000Records(benchmark::State& st) {
  TempDir dir;
  auto owner = make_owner(dir.path());
  auto filled = owner->with_group(kGroup, [&](std::vector<ParcelRecord>& records) -> Result<void, ParcelError> {
    for (uint32_t i = 0; i < 1000; ++i) {
      ParcelRecord r = testing::sample_record(static_cast<uint8_t>(i));
      std::array<uint8_t, 16> id{};
      id[0] = static_cast<uint8_t>(i >> 8);
      id[1] = static_cast<uint8_t>(i);
      r.attachment_id = AttachmentId(id);
      r.locator = r.attachment_id.to_hex();
      records.push_back(std::move(r));
    }
    return owner->save_group(kGroup, records);
  });
  if (!filled.ok()) {
    st.SkipWithError("could not fill the group");
    return;
  }
  const ParcelRecord middle = *owner->with_group(
      kGroup, [](std::vector<ParcelRecord>& r) -> Result<ParcelRecord, ParcelError> { return r[500]; });
  const ParcelKey key(kGroup, middle.peer_lo, middle.peer_hi, middle.attachment_id, middle.client_txn_id);
  bool committed = false;
  for (auto _ : st) {
    committed = !committed;
    auto r = owner->set_parcel_state(key, committed ? ParcelState::Committed : ParcelState::Uploading);
    if (!r.ok()) st.SkipWithError("set_parcel_state failed");
  }
  st.counters["manifest_bytes"] = double(std::filesystem::file_size(manifest_path(dir.path(), kGroup)));
}

BENCHMARK(BM_SetParcelStateIn1000Records)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(talvir::bench::repetitions(9))
    ->ReportAggregatesOnly(true);

}  // namespace parcel_owner_bench
}  // namespace talvir::parcel
