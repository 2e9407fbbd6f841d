#pragma once
// The records that need no MLS step (call signals), kept in one append-only
// file per direction instead of a file per record: "opaque_in.log" and
// "opaque_out.log". A record, a new delivery state or a removal is a sealed
// frame appended to a file whose name is on disk already, so each costs one
// flush and neither a rename nor a folder sync; the record files of the
// older form are still read beside it (mls/durable.h).
//
// The file: "OL01" in the clear, then frames of a big-endian u32 length and
// a sealed blob. The first frame is the header; its nonce is the file's
// generation. Every later frame holds a kind (record, delivery state,
// removal), the delivery key and its body, and its associated data names the
// generation and the frame's offset, so that no frame fits another file,
// another place in this one, or a copy written anew. A frame that does not
// open ends what is read: an append cut short by a crash; the tail is cut off
// before the next append.
//
// The log is read once and then kept in memory; only the engine that owns
// the store's main handle writes it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "mls/durable_record.h"
#include "mls/file_store.h"

namespace talvir::mls {

// DurableIncoming or DurableOutbound.
template <class R>
class OpaqueLog {
 public:
  static std::string file_name();

  // The log as stored; an absent file is an empty log (made by the first
  // append or by `prepare`).
  static PersistResult<OpaqueLog> load(MlsFileStore& store);

  // Makes the file now, so that no later record makes a name.
  PersistResult<void> prepare(MlsFileStore& store);

  // The key's record with its latest delivery state; none when not held.
  std::optional<R> find(std::string_view key) const;
  bool holds(std::string_view key) const { return live_.count(std::string(key)) > 0; }
  // Every record held, in the order they were first written.
  std::vector<R> records() const;

  // Writes the record (replacing one of the same key) and flushes it.
  PersistResult<void> put(MlsFileStore& store, const R& record);
  // Outbound only: the key's new delivery state. Without `flush` the frame
  // reaches the disk with the next flush of the file; a crash may lose it.
  PersistResult<void> progress(MlsFileStore& store, std::string_view key, const OutboundRetry& retry, bool flush);
  // Removes the keys it holds, with one flush; false when it held none. The
  // last record's removal cuts the file back to its header instead.
  PersistResult<bool> remove(MlsFileStore& store, const std::vector<std::string>& keys);
  // Removes every record of the group.
  PersistResult<void> purge(MlsFileStore& store, const GroupId& group);

  // The file's size as this log has it, for tests and benches.
  uint64_t size() const { return size_; }

 private:
  struct Entry {
    R record;
    uint64_t order = 0;
    uint64_t bytes = 0;  // of the frames that made this state
  };
  struct Frame {
    uint8_t kind;
    std::string key;
    SecretBytes body;
  };
  // Seals the frames at the end of the file and writes them: the file made
  // afresh when it is not there, else appended (after cutting a torn tail).
  PersistResult<std::vector<uint64_t>> write_frames(MlsFileStore& store, const std::vector<Frame>& frames, bool flush);
  // The file written anew, atomically, with only the records held.
  PersistResult<void> rewrite(MlsFileStore& store);
  PersistResult<void> cut_back(MlsFileStore& store, uint64_t size, bool flush);
  PersistResult<void> compact_if_sparse(MlsFileStore& store);

  std::map<std::string, Entry, std::less<>> live_;
  uint64_t next_order_ = 0;
  bool exists_ = false;
  Bytes generation_;
  uint64_t header_end_ = 0;
  uint64_t size_ = 0;       // where the next frame goes
  uint64_t file_size_ = 0;  // as read: past size_ when the tail is torn
  uint64_t live_bytes_ = 0;
};

extern template class OpaqueLog<DurableIncoming>;
extern template class OpaqueLog<DurableOutbound>;

}  // namespace talvir::mls
