// The owner's two costs that grow with a group or a parcel:
// set_parcel_state in a group of 1,000 records (the whole MANIFEST sealed,
// written and synced each time; report the median of the repetitions), and
// verify_parcel of 64 MiB, to hold against BM_OpenFrame of frame_bench.
#include <benchmark/benchmark.h>

#include "parcel/frame.h"
#include "parcel/owner.h"
#include "parcel/test_support.h"

namespace talvir::parcel {
namespace {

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

void BM_VerifyParcel64MiB(benchmark::State& st) {
  constexpr uint64_t kSize = 64 * 1024 * 1024;
  TempDir dir;
  const auto source = dir.path() / "source";
  testing::write_bytes(source, testing::pattern_bytes(kSize, 7));
  const ParcelKey key(kGroup, test_ids::pid(1), test_ids::pid(2), test_ids::aid(9), 5);
  auto sender = make_owner(dir.path() / "sender");
  auto recipient = make_owner(dir.path() / "recipient");
  if (!sender->register_outgoing_parcel(key, kSize, source.string()).ok() ||
      !sender->seal_source_parts(key, source.string()).ok()) {
    st.SkipWithError("could not seal");
    return;
  }
  auto km = sender->parcel_key_material(key);
  if (!recipient
           ->register_incoming_parcels(key, kSize, km->dek, km->stream_nonce, 0, "h",
                                       ParcelGrant{ParcelGrant::Kind::Recipient, 1, "", "d", ""})
           .ok()) {
    st.SkipWithError("could not register");
    return;
  }
  const uint64_t parts = recipient->parcel_status(key).part_count;
  for (uint64_t n = 0; n < parts; ++n)
    if (!recipient->store_fetched_part(key, n, *sender->read_sealed_part(key, n)).ok()) {
      st.SkipWithError("could not store");
      return;
    }
  for (auto _ : st) {
    if (!recipient->verify_parcel(key).ok()) st.SkipWithError("verify failed");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kSize));
}

BENCHMARK(BM_SetParcelStateIn1000Records)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_VerifyParcel64MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvir::parcel
