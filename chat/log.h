#pragma once
// A group's chat history on disk: an append-only log of sealed journal
// records in numbered segments, described by one sealed manifest that holds
// the segment list, the log's own record key and the next sequence number;
// and the older single-file feed, read only to migrate it.
//
//   base/chat/<gid hex>/MANIFEST
//   base/chat/<gid hex>/seg_<n>.log     frames: seq u64 LE, len u32 LE, sealed record
//   base/chat/feed_<gid hex>.bin        legacy
//
// The functions keep no state and take no lock; the caller keeps the
// ChatLogState of each group between calls.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "chat/feed_record.h"
#include "chat/persisted_row.h"

namespace talvir::chat {

// The newest segment is closed once it holds this many bytes.
inline constexpr uint64_t kSegmentRolloverBytes = 1'048'576;
// A successful append that leaves this many segments listed compacts the log.
inline constexpr size_t kCompactAtSegments = 9;
inline constexpr uint8_t kManifestVersion = 2;

struct ChatLogState {
  std::vector<uint64_t> segments;  // manifest order; the largest is the newest
  SecretBytes dek;                 // 32 bytes: the key of every record
  uint64_t next_seq = 0;
  // The next_seq of the MANIFEST as last read or written (not stored).
  uint64_t stored_next_seq = 0;
  // Size of the newest segment as far as this state knows (not stored).
  uint64_t bytes = 0;
  // Set by a load that found a torn tail on the newest segment: the next
  // append cuts the file to this length first. Loading itself never writes.
  std::optional<uint64_t> cut_before_append;
  // How far the log is committed: every record below it was appended and
  // flushed (not stored here: the core keeps it with its snapshot, written
  // after each cycle). A load given it finds the record before it, or the
  // log is damaged.
  uint64_t committed = 0;
  // A load found fewer records than `committed` tells of: it stays there,
  // so that every start tells of the loss, not only the first.
  bool committed_cut = false;
  // Set by a failed append that could not be taken back: until the next
  // append cuts them off, the file holds its records, and a load reads them.
  bool records_left_behind = false;

  uint64_t newest_segment() const;
  bool needs_compaction() const { return segments.size() >= kCompactAtSegments; }
};

std::filesystem::path chat_log_dir(const std::filesystem::path& base, const GroupId& group);
std::filesystem::path chat_manifest_path(const std::filesystem::path& base, const GroupId& group);
std::filesystem::path segment_path(const std::filesystem::path& base, const GroupId& group, uint64_t n);
std::filesystem::path legacy_feed_path(const std::filesystem::path& base, const GroupId& group);
Bytes chat_manifest_aad(const GroupId& group);
Bytes chat_record_aad(const GroupId& group, uint64_t seq);
Bytes legacy_feed_aad(const GroupId& group);

// Nothing when the manifest is absent, does not open or decode, or is not
// version 2. `bytes` is 0.
std::optional<ChatLogState> read_chat_manifest(const std::filesystem::path& base, ByteView data_key,
                                               const GroupId& group);
Result<void, IoError> write_chat_manifest(const std::filesystem::path& base, ByteView data_key, const GroupId& group,
                                          const ChatLogState& state);
// A new log with a fresh record key, segments [0] and next_seq 0. Refuses to
// replace a MANIFEST that exists: its records would become unreadable.
Result<ChatLogState, IoError> create_chat_log(const std::filesystem::path& base, ByteView data_key,
                                              const GroupId& group);
// Appends the records, in order, to the newest segment with one write and one
// fdatasync. Returns the number of bytes appended.
Result<uint64_t, IoError> append_chat_records(const std::filesystem::path& base, ByteView data_key,
                                              const GroupId& group, ChatLogState& state,
                                              const std::vector<FeedRecord>& records);
// Rewrites the log as one segment of "Msg" records, one per row.
Result<void, IoError> compact_chat_log(const std::filesystem::path& base, ByteView data_key, const GroupId& group,
                                       ChatLogState& state, const std::vector<PersistedRow>& rows);

struct LoadedChatLog {
  ChatLogState state;
  std::vector<FeedRecord> records;  // segment after segment, ascending; frames in file order
  // Listed segments with a whole frame that did not open, a stretch that
  // could not be parsed, no readable file, or fewer records than the
  // manifest tells of: part of the history is lost.
  // A torn tail (a frame cut short by the end of the file, or a last frame
  // that does not open) is not damage: it is an append that never finished.
  std::vector<uint64_t> damaged_segments;
  bool damaged() const { return !damaged_segments.empty(); }
};
// Reads every listed segment, skipping damaged frames; writes nothing. A torn
// tail of the newest segment is noted in `cut_before_append`. `committed` is
// the state's `committed` as last recorded (0: not known, as in a store from
// before it was recorded).
std::optional<LoadedChatLog> load_chat_log(const std::filesystem::path& base, ByteView data_key, const GroupId& group,
                                           uint64_t committed = 0);
// Segment files in the group's log folder with no MANIFEST beside them: a
// log that existed, since a segment is written only once its MANIFEST is.
bool chat_segments_without_manifest(const std::filesystem::path& base, const GroupId& group);
std::optional<std::vector<PersistedRow>> read_legacy_feed(const std::filesystem::path& base, ByteView data_key,
                                                          const GroupId& group);
// Deletes the legacy feed (ignoring failures) and the log folder; no files at
// all is success.
Result<void, IoError> remove_chat_files(const std::filesystem::path& base, const GroupId& group);

}  // namespace talvir::chat
