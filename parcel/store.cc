/*
 * Keeps a parcel's sealed stream as numbered part files and reads ranges of it back across part
 * boundaries. Each method that takes a folder name turns it into a path through folder, which
 * refuses names that could leave the root. Writing a part makes its bytes durable but not its
 * name, so sync_parts has to follow before anything durable refers to the part. Reads map a stream
 * offset to a part and a position in it by dividing by kPartSealedSize; LocalReader does this for
 * both read_range and open_reader. RangeReader gives other stores a reader built on their
 * read_range.
 */
#include "parcel/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fs_unsynced.h"
#include "base/hex.h"
#include "data_erase/fsutil.h"
#include "parcel/frame.h"

namespace talvir::parcel {
namespace fsys = std::filesystem;
namespace {

// part_file_name spells this prefix again in its format string. The two must change together, or
// list_parts would no longer recognise the files that write_part makes.
constexpr std::string_view kPartPrefix = "part_";

// Every folder name comes from ensure_dir or a checked locator; anything that
// could leave the store root is refused all the same.
Result<fsys::path, ParcelError> folder(const fsys::path& root, std::string_view dir) {
  // A slash could add levels or, in front, make the path absolute and replace the root. A zero
  // byte would end the name early once it is passed on as a C string.
  if (dir.empty() || dir == "." || dir == ".." || dir.find('/') != std::string_view::npos ||
      dir.find('\0') != std::string_view::npos)
    return err(ParcelError::io(EINVAL));
  return root / fsys::path(std::string(dir));
}

// "part_" then an unsigned decimal that fits 64 bits (leading zeros and one
// leading plus allowed).
std::optional<uint64_t> part_index_of(std::string_view name) {
  // Asking for at least one character after the prefix makes the call to front() below valid.
  if (name.size() < kPartPrefix.size() + 1 || name.substr(0, kPartPrefix.size()) != kPartPrefix) return std::nullopt;
  std::string_view digits = name.substr(kPartPrefix.size());
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // A number above 64 bits is refused, because wrapping would list it under some other index.
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Uses pread, so the descriptor's own position is neither used nor moved. Reaching the end of the
// file before n bytes is an error, never a short success. Each call asks for at most 1 GiB, and
// the loop makes up for calls that return less.
Result<void, ParcelError> pread_exact(int fd, uint8_t* out, uint64_t n, uint64_t at) {
  uint64_t done = 0;
  while (done < n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, uint64_t{1} << 30));
    ssize_t got = ::pread(fd, out + done, want, static_cast<off_t>(at + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(ParcelError::io(errno));
    }
    if (got == 0) return err(ParcelError::io_eof());
    done += static_cast<uint64_t>(got);
  }
  return {};
}

}  // namespace

fsys::path parcel_group_dir(const fsys::path& data_root, const GroupId& group) {
  return data_root / "parcel" / group.to_hex();
}

// Ten digits make the order by name match the order by number; a larger index just gets more
// digits.
std::string part_file_name(uint64_t index) { return fmt::format("part_{:010}", index); }

// Returns the folder's name, not its path: this is the value the other methods take as dir. A
// folder that already exists is fine.
Result<std::string, ParcelError> LocalParcelStore::ensure_dir(const std::array<uint8_t, 16>& id) const {
  std::string name = hex_encode(ByteView(id.data(), id.size()));
  auto made = create_dir_all(root_ / name);
  if (!made.ok()) return err(ParcelError::io(made.error().code));
  return name;
}

Result<void, ParcelError> LocalParcelStore::write_part(std::string_view dir, uint64_t index, ByteView bytes) const {
  TALVIR_TRY(path, folder(root_, dir));
  // Makes the folder when needed, so a write also works without ensure_dir before it.
  auto made = create_dir_all(path);
  if (!made.ok()) return err(ParcelError::io(made.error().code));
  AtomicWriteOptions opts;
  // A link waiting under the temporary name makes the write fail, so its target is not
  // overwritten.
  opts.no_follow_temp = true;
  // One folder sync per parcel (sync_parts), not one per part.
  auto w = write_file_atomic_folder_unsynced(path / part_file_name(index), bytes, opts);
  if (!w.ok()) return err(ParcelError::io(w.error().code));
  return {};
}

Result<void, ParcelError> LocalParcelStore::sync_parts(std::string_view dir) const {
  TALVIR_TRY(path, folder(root_, dir));
  auto synced = sync_dir(path);
  if (!synced.ok() && synced.error().code != ENOENT) return err(ParcelError::io(synced.error().code));
  return {};
}

Result<void, ParcelError> LocalParcelStore::remove_part(std::string_view dir, uint64_t index) const {
  TALVIR_TRY(path, folder(root_, dir));
  // A part already gone counts as removed. The folder sync that follows is best effort: its result
  // is dropped, so success does not promise that the removal survives a power cut.
  if (::unlink((path / part_file_name(index)).c_str()) != 0 && errno != ENOENT) return err(ParcelError::io(errno));
  (void)sync_dir(path);
  return {};
}

Result<std::vector<uint64_t>, ParcelError> LocalParcelStore::list_parts(std::string_view dir) const {
  TALVIR_TRY(path, folder(root_, dir));
  std::vector<uint64_t> out;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return err(ParcelError::io(errno));
  }
  while (dirent* e = ::readdir(d)) {
    if (auto n = part_index_of(e->d_name)) out.push_back(*n);
  }
  ::closedir(d);
  // readdir returns names in no set order. Two spellings of one number, such as "part_5" and
  // "part_+5", both stay in the list.
  std::sort(out.begin(), out.end());
  return out;
}

Result<bool, ParcelError> LocalParcelStore::holds_files(std::string_view dir) const {
  TALVIR_TRY(path, folder(root_, dir));
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return false;
    return err(ParcelError::io(errno));
  }
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // The entries for the folder itself and its parent do not count. Anything else does, so one
    // further entry settles the answer.
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

namespace {

// Walks the parts of one folder's sealed stream; the part file last read
// stays open for the next read.
class LocalReader final : public SealedStreamReader {
 public:
  explicit LocalReader(fsys::path folder) : folder_(std::move(folder)) {}
  ~LocalReader() override { close_part(); }

  Result<void, ParcelError> read(uint64_t offset, std::span<uint8_t> out) override {
    uint64_t end;
    // A range whose end does not fit 64 bits lies past any stream, so it gets the same error as
    // one past the last part.
    if (__builtin_add_overflow(offset, uint64_t(out.size()), &end))
      return err(ParcelError::of(ParcelError::Kind::PartMissing));
    size_t done = 0;
    while (done < out.size()) {
      // Offset kPartSealedSize + 3, for example, gives part 1 and position 3 in it.
      const uint64_t part = offset / kPartSealedSize;
      const uint64_t within = offset - part * kPartSealedSize;
      TALVIR_TRY_VOID(open_part(part));
      // A part shorter than kPartSealedSize ends the stream, even if a later part exists: the next
      // offset still falls in the short part, at its size. The check also keeps take above zero,
      // so the loop advances.
      if (within >= size_) return err(ParcelError::of(ParcelError::Kind::PartMissing));
      const uint64_t take = std::min<uint64_t>(size_ - within, out.size() - done);
      TALVIR_TRY_VOID(pread_exact(fd_, out.data() + done, take, within));
      done += static_cast<size_t>(take);
      offset += take;
    }
    return {};
  }

 private:
  // Sequential reads within one part reuse the open descriptor. If write_part replaces that part
  // meanwhile, this reader keeps the old file and its size until it moves to another part.
  Result<void, ParcelError> open_part(uint64_t part) {
    if (fd_ >= 0 && part_ == part) return {};
    close_part();
    fd_ = ::open((folder_ / part_file_name(part)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      if (errno == ENOENT) return err(ParcelError::of(ParcelError::Kind::PartMissing));
      return err(ParcelError::io(errno));
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      // Saved first because closing the descriptor may change errno.
      int e = errno;
      close_part();
      return err(ParcelError::io(e));
    }
    part_ = part;
    size_ = static_cast<uint64_t>(st.st_size);
    return {};
  }
  void close_part() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 here a second close does nothing, and open_part ignores the old part number.
    fd_ = -1;
  }

  fsys::path folder_;
  int fd_ = -1;
  uint64_t part_ = 0;
  uint64_t size_ = 0;
};

// Any store's stream through its read_range.
class RangeReader final : public SealedStreamReader {
 public:
  RangeReader(const ParcelStore& store, std::string dir) : store_(store), dir_(std::move(dir)) {}
  Result<void, ParcelError> read(uint64_t offset, std::span<uint8_t> out) override {
    TALVIR_TRY(bytes, store_.read_range(dir_, offset, out.size()));
    // Relies on read_range returning exactly out.size() bytes; more would be written past the end
    // of out.
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return {};
  }

 private:
  const ParcelStore& store_;
  std::string dir_;
};

}  // namespace

Result<std::unique_ptr<SealedStreamReader>, ParcelError> ParcelStore::open_reader(std::string_view dir) const {
  return std::unique_ptr<SealedStreamReader>(std::make_unique<RangeReader>(*this, std::string(dir)));
}

// No file is opened yet, so a missing folder shows up as PartMissing at the first read.
Result<std::unique_ptr<SealedStreamReader>, ParcelError> LocalParcelStore::open_reader(std::string_view dir) const {
  TALVIR_TRY(path, folder(root_, dir));
  return std::unique_ptr<SealedStreamReader>(std::make_unique<LocalReader>(std::move(path)));
}

Result<Bytes, ParcelError> LocalParcelStore::read_range(std::string_view dir, uint64_t offset, uint64_t length) const {
  if (length == 0) return Bytes{};
  uint64_t end;
  if (__builtin_add_overflow(offset, length, &end)) return err(ParcelError::of(ParcelError::Kind::PartMissing));
  TALVIR_TRY(path, folder(root_, dir));
  // Parts are read one at a time, so a range past the stream's end fails
  // before its whole length is ever allocated.
  Bytes out;
  LocalReader reader(std::move(path));
  while (length > 0) {
    const uint64_t part = offset / kPartSealedSize;
    // Stops at the end of the current part: two bytes from kPartSealedSize - 1 become one byte
    // from part 0 and one from part 1.
    const uint64_t take = std::min(length, (part + 1) * kPartSealedSize - offset);
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(take));
    // The span is built after the resize, which may have moved the buffer.
    TALVIR_TRY_VOID(reader.read(offset, std::span<uint8_t>(out.data() + at, static_cast<size_t>(take))));
    offset += take;
    length -= take;
  }
  return out;
}

Result<void, ParcelError> LocalParcelStore::remove(std::string_view dir) const {
  TALVIR_TRY(path, folder(root_, dir));
  // Relative to the open store folder and never through a link, so a link
  // planted in the group's folder removes only itself.
  auto removed = data_erase::remove_tree_nofollow(fsys::absolute(root_).lexically_normal(),
                                                  fsys::absolute(path).lexically_normal());
  // A failure that carries no system error code is reported as EIO.
  if (!removed.ok() && removed.error().os_code != ENOENT)
    return err(ParcelError::io(removed.error().os_code != 0 ? removed.error().os_code : EIO));
  return {};
}

Result<std::unique_ptr<ParcelStore>, uint8_t> LocalParcelStoreFactory::open_parcel_store(const BindingId& binding,
                                                                                         const GroupId& group) const {
  if (std::any_of(binding.begin(), binding.end(), [](uint8_t b) { return b != 0; })) return err(kRefusedBinding);
  return std::unique_ptr<ParcelStore>(std::make_unique<LocalParcelStore>(parcel_group_dir(data_root_, group)));
}

}  // namespace talvir::parcel
