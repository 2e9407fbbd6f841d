#pragma once
// The on-disk queue of serialized failure events: "failures.ndjson" in one
// folder, one event per line, appended at the end and taken from the front.
// It survives restarts; its bounds keep a misbehaving client from filling
// the disk.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "failure_event/lock.h"

namespace talvir::failure_event {

inline constexpr const char* kSpoolFileName = "failures.ndjson";
inline constexpr const char* kSpoolTempName = "failures.ndjson.tmp";
inline constexpr size_t kMaxSpoolLine = 4096;
inline constexpr uint64_t kMaxSpoolLines = 512;
inline constexpr uint64_t kMaxSpoolBytes = 262144;  // a file stays below this
// The crash path waits this long for the write lock, then writes without it.
inline constexpr std::chrono::milliseconds kDirectLockWait{100};

struct Spool {
  explicit Spool(std::filesystem::path dir) : folder(std::move(dir)) {}
  std::filesystem::path file() const { return folder / kSpoolFileName; }

  std::filesystem::path folder;
  std::atomic<uint64_t> line_count{0};
  NamedLock write_lock{kSpoolLockName};
};

// Creates the folder when missing (errors ignored) and counts its lines.
std::unique_ptr<Spool> spool_open(const std::filesystem::path& folder);
// True when the line and its line feed were appended and flushed to disk. A
// failed append leaves the file as it was; an append onto a file whose last
// line has no line feed (a writer that died midway) first ends that line.
bool spool_append(Spool& s, std::string_view line);
// The crash path: waits only briefly for the write lock (or not at all when a
// failed holder broke it), then appends in one write without it.
bool spool_append_direct(Spool& s, std::string_view line);
// The stored lines, oldest first, without the lock. A last line without its
// line feed is an append still under way and is left out.
std::vector<std::string> spool_read(const Spool& s);
// True when the first n lines are gone; the file goes when nothing is left.
bool spool_remove_front(Spool& s, size_t n);
uint64_t spool_count_lines(Spool& s);

}  // namespace talvir::failure_event
