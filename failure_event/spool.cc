#include "failure_event/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/json.h"

namespace talvir::failure_event {
namespace fsys = std::filesystem;
namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

struct ReadLines {
  std::vector<std::string> lines;
  bool unterminated_last = false;  // the last line kept had no line feed
};

// Lines end at a line feed (a carriage return before it goes with it); the
// reading stops at a read error or at the first line that is not UTF-8.
ReadLines read_lines(const fsys::path& file) {
  ReadLines out;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string pending;
  auto take = [&](std::string line, bool terminated) {
    if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return false;
    if (blank(line)) return true;
    out.lines.push_back(std::move(line));
    out.unterminated_last = !terminated;
    return true;
  };
  char buf[8192];
  bool stopped = false;
  while (!stopped) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t lf;
    while ((lf = chunk.find('\n')) != std::string_view::npos) {
      pending.append(chunk.substr(0, lf));
      chunk.remove_prefix(lf + 1);
      if (!take(std::move(pending), true)) {
        stopped = true;
        break;
      }
      pending.clear();
    }
    if (!stopped) pending.append(chunk);
  }
  if (!stopped && !pending.empty()) take(std::move(pending), false);
  ::close(fd);
  return out;
}

std::optional<uint64_t> size_of(const fsys::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool ends_in_line_feed(const fsys::path& file, uint64_t size) {
  if (size == 0) return true;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char last = '\n';
  ssize_t n = ::pread(fd, &last, 1, static_cast<off_t>(size - 1));
  ::close(fd);
  return n != 1 || last == '\n';
}

bool line_acceptable(std::string_view line) {
  return line.size() <= kMaxSpoolLine && line.find('\n') == std::string_view::npos;
}

bool room_for(const Spool& s, uint64_t size, size_t bytes) {
  return size + bytes < kMaxSpoolBytes && s.line_count.load() < kMaxSpoolLines;
}

// Under the write lock.
bool append_locked(Spool& s, std::string_view line) {
  const fsys::path file = s.file();
  const uint64_t size = size_of(file).value_or(0);
  std::string record;
  record.reserve(line.size() + 2);
  if (!ends_in_line_feed(file, size)) record += '\n';
  record.append(line);
  if (!room_for(s, size, record.size())) return false;
  record += '\n';
  if (!append_file_synced(file, as_bytes(record)).ok()) return false;
  s.line_count.fetch_add(1);
  return true;
}

}  // namespace

std::unique_ptr<Spool> spool_open(const fsys::path& folder) {
  (void)create_dir_all(folder);
  auto s = std::make_unique<Spool>(folder);
  spool_count_lines(*s);
  return s;
}

uint64_t spool_count_lines(Spool& s) {
  uint64_t n = read_lines(s.file()).lines.size();
  s.line_count.store(n);
  return n;
}

bool spool_append(Spool& s, std::string_view line) {
  if (!line_acceptable(line)) return false;
  auto g = s.write_lock.lock();
  return append_locked(s, line);
}

bool spool_append_direct(Spool& s, std::string_view line) {
  if (!line_acceptable(line)) return false;
  if (auto g = s.write_lock.try_lock_for(kDirectLockWait)) return append_locked(s, line);
  // The holder is stuck or gone and may have left half a line: ours starts on
  // a line of its own (a blank line costs nothing), in one write.
  const fsys::path file = s.file();
  const uint64_t size = size_of(file).value_or(0);
  std::string record = "\n";
  record.append(line);
  record += '\n';
  if (!room_for(s, size, record.size() - 1)) return false;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, record.data(), record.size());
  bool ok = n == static_cast<ssize_t>(record.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (ok) s.line_count.fetch_add(1);
  return ok;
}

std::vector<std::string> spool_read(const Spool& s) {
  auto r = read_lines(s.file());
  if (r.unterminated_last) r.lines.pop_back();
  return std::move(r.lines);
}

bool spool_remove_front(Spool& s, size_t n) {
  if (n == 0) return true;
  auto g = s.write_lock.lock();
  const fsys::path file = s.file();
  auto r = read_lines(file);
  if (r.lines.size() <= n) {
    bool removed = ::unlink(file.c_str()) == 0;
    s.line_count.store(0);
    return removed;
  }
  std::string rest;
  for (size_t i = n; i < r.lines.size(); ++i) {
    rest += r.lines[i];
    rest += '\n';
  }
  // The temporary name is the spool's own; the folder sync is not needed for
  // a queue whose loss only repeats an upload.
  auto written =
      write_file_atomic(file, as_bytes(rest), {AtomicWriteOptions::TempName::kAppendTmp, SyncDirPolicy::kIgnore});
  spool_count_lines(s);
  return written.ok();
}

}  // namespace talvir::failure_event
