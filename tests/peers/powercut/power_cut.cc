/*
 * Keeps two views of one folder tree: its entries as they are now, and what the last syncs made
 * durable. A wrapped call goes through a `journal_*` helper, which finds the node it touches,
 * counts the change, runs the real call and updates the current view if it succeeded. A sync
 * copies the current view into the durable one, and the image of a cut is built from the durable
 * one alone. All helpers share a single process-wide journal, which has to be armed first; until
 * then calls go straight through. Counting is also where a cut or an injected error strikes,
 * before the real call runs.
 */
#include "tests/peers/powercut/power_cut.h"

#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

// The C library's own entries; the --wrap link options send the project's
// calls to the __wrap_ functions below. Calls made in this file go there
// too, so the journal itself uses only __real_ entries and calls that are
// not wrapped.
extern "C" {
int __real_open(const char* path, int flags, ...);
// `--wrap` works by symbol name, so the 64-bit spellings need entries of their own; a call
// compiled to `open64` would otherwise pass uncounted.
int __real_open64(const char* path, int flags, ...);
int __real_openat(int dirfd, const char* path, int flags, ...);
int __real_openat64(int dirfd, const char* path, int flags, ...);
int __real_creat(const char* path, mode_t mode);
ssize_t __real_write(int fd, const void* buf, size_t n);
ssize_t __real_pwrite(int fd, const void* buf, size_t n, off_t off);
ssize_t __real_pwrite64(int fd, const void* buf, size_t n, off64_t off);
ssize_t __real_writev(int fd, const struct iovec* iov, int count);
int __real_ftruncate(int fd, off_t length);
int __real_ftruncate64(int fd, off64_t length);
int __real_fsync(int fd);
int __real_fdatasync(int fd);
int __real_mkdir(const char* path, mode_t mode);
int __real_mkdirat(int dirfd, const char* path, mode_t mode);
int __real_rename(const char* from, const char* to);
int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);
int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
int __real_unlink(const char* path);
int __real_unlinkat(int dirfd, const char* path, int flags);
int __real_rmdir(const char* path);
}

namespace talvir::tests::power_cut {
namespace fsys = std::filesystem;

namespace {

// One file or folder, known by its inode number rather than its path, so it keeps its synced
// content across a rename. The maps lead from an entry's name to its index in `Journal::nodes`.
struct JournalNode {
  bool dir = false;
  ino_t ino = 0;
  // Serves the change descriptions only; lookups go by inode number.
  std::string name;                       // the path under the root it had last
  // None means never synced, which an image shows as an empty file.
  std::optional<std::string> synced;      // a file: its content at its last sync
  std::map<std::string, size_t> now;      // a folder: its entries
  std::map<std::string, size_t> durable;  // a folder: its entries at its last sync
};

// `mu` guards everything but the two atomics, which the helpers read before they take the lock.
struct Journal {
  std::mutex mu;
  std::atomic<bool> armed{false};
  std::atomic<bool> cutting{false};  // the power failed: the cut is being imaged
  fsys::path root;
  dev_t dev = 0;
  // Nodes are appended and never removed singly, even after an unlink: a folder's `durable` map
  // may still name one by index, and the image then needs its content. Only arming and disarming
  // clear the list.
  std::vector<JournalNode> nodes;  // [0] is the root
  // Holds files and folders that have a name now; an unlinked one is taken out, so its number can
  // be given to a new node.
  std::map<ino_t, size_t> by_ino;
  // The number of changes counted so far, and so also the index of the next one.
  uint64_t ops = 0;
  std::vector<std::string> log;
  std::vector<std::string> problems;
  Cut cut;
  std::optional<Fault> fault;
};

Journal& journal() {
  static Journal* j = new Journal;  // never destroyed: children end with _exit
  return *j;
}

// An empty file gives an empty string; none means a read failed. A read interrupted by a signal is
// tried again.
std::optional<std::string> read_whole_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Opens through `__real_open`, since it runs while the caller holds the journal's lock.
std::optional<std::string> read_whole_file(const fsys::path& p) {
  int fd = __real_open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto out = read_whole_fd(fd);
  ::close(fd);
  return out;
}

// The path under the root that (dirfd, path) names: "" for the root
// itself, none outside it.
std::optional<std::string> journal_relative(const Journal& j, int dirfd, const char* path) {
  if (!path) return std::nullopt;
  fsys::path p(path);
  // A relative path is completed by hand, because the comparison with the root below works on
  // absolute path text. The base is the working directory or, for a folder descriptor, the path
  // `/proc/self/fd` gives for it.
  if (p.is_relative()) {
    fsys::path base;
    if (dirfd == AT_FDCWD) {
      char cwd[PATH_MAX];
      if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
      base = cwd;
    } else {
      char link[64], target[PATH_MAX];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      // `readlink` does not end its result with a zero; one byte is held back for the one added
      // below.
      ssize_t n = ::readlink(link, target, sizeof target - 1);
      if (n <= 0) return std::nullopt;
      target[n] = 0;
      base = target;
    }
    p = base / p;
  }
  // Purely textual: `..` and `.` are folded without following symbolic links. With the root
  // `/a/b`, `/a/b/c/../d` gives "d", `/a/b` gives "" and `/a/c` gives none.
  p = p.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  fsys::path rel = fsys::path(s).lexically_relative(j.root);
  if (rel.empty()) return std::nullopt;
  if (rel == ".") return std::string();
  // Compares the whole first component, so an entry named `..x` still counts as inside the root.
  if (*rel.begin() == "..") return std::nullopt;
  return rel.string();
}

// The node that a full path names now, without following a final symbolic link. None if the path
// does not exist, lies on another device or was never recorded; inode numbers are unique only
// within one device, hence the `st_dev` check.
std::optional<size_t> node_at(const Journal& j, const fsys::path& full) {
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0 || st.st_dev != j.dev) return std::nullopt;
  auto it = j.by_ino.find(st.st_ino);
  if (it == j.by_ino.end()) return std::nullopt;
  return it->second;
}

// Like `node_at`, for an open descriptor. Sockets, pipes and files outside the root give none, and
// so does a file whose name was taken away, so later writes to it are not counted.
std::optional<size_t> node_of_fd(const Journal& j, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != j.dev) return std::nullopt;
  auto it = j.by_ino.find(st.st_ino);
  if (it == j.by_ino.end()) return std::nullopt;
  return it->second;
}

// The folder that holds `rel`: for "x" this is the root, node 0, and for "a/x" it is whatever node
// `a` has on disk now. None if that folder was made unseen by the journal.
std::optional<size_t> parent_node(const Journal& j, const std::string& rel) {
  fsys::path parent = fsys::path(rel).parent_path();
  if (parent.empty()) return size_t{0};
  return node_at(j, j.root / parent);
}

std::string leaf_of(const std::string& rel) { return fsys::path(rel).filename().string(); }

// A name taken away from a folder unlinks its file (nothing here makes hard
// links): its number may go to a file elsewhere from now on.
void drop_entry(Journal& j, size_t folder, const std::string& name) {
  auto it = j.nodes[folder].now.find(name);
  if (it == j.nodes[folder].now.end()) return;
  const size_t id = it->second;
  j.nodes[folder].now.erase(it);
  auto ino = j.by_ino.find(j.nodes[id].ino);
  // Erased only while the number still belongs to this node; a newer node may have taken it over,
  // and its mapping must stay.
  if (ino != j.by_ino.end() && ino->second == id) j.by_ino.erase(ino);
}

// The entry must exist on disk already, since its inode number is read here; callers therefore run
// the real call first. Appending may move the whole vector, so references into `nodes` do not
// survive this call, while indices do. The caller enters the node in its parent.
size_t add_node(Journal& j, const std::string& rel, bool dir) {
  struct stat st {};
  (void)::lstat((j.root / rel).c_str(), &st);
  JournalNode n;
  n.dir = dir;
  n.ino = st.st_ino;
  n.name = rel;
  j.nodes.push_back(std::move(n));
  const size_t id = j.nodes.size() - 1;
  j.by_ino[st.st_ino] = id;  // a number used again is a new file
  return id;
}

// Records what is there when the journal is armed, and takes it all as durable: files get their
// present content as `synced`, folders their present entries as `durable`. Symbolic links and
// other special files are not modelled and become a problem entry instead.
void scan_folder(Journal& j, size_t id, const std::string& rel) {
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(j.root / rel, ec)) {
    const std::string name = e.path().filename().string();
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      size_t c = add_node(j, child, true);
      j.nodes[id].now[name] = c;
      scan_folder(j, c, child);
    } else if (S_ISREG(st.st_mode)) {
      size_t c = add_node(j, child, false);
      j.nodes[c].synced = read_whole_file(e.path());
      j.nodes[id].now[name] = c;
    } else {
      j.problems.push_back("unrecorded special file " + child);
    }
  }
  j.nodes[id].durable = j.nodes[id].now;
}

// Walks only durable entries, so each name depends on its own folder's last sync. If `x` was
// durable in folder `a` and is renamed into `b`, syncing only `b` leaves it in both images of the
// folders, and syncing only `a` leaves it in neither.
void image_folder(const Journal& j, size_t id, const fsys::path& out) {
  for (const auto& [name, c] : j.nodes[id].durable) {
    const JournalNode& n = j.nodes[c];
    if (n.dir) {
      std::error_code ec;
      fsys::create_directory(out / name, ec);
      image_folder(j, c, out / name);
    } else {
      std::ofstream f(out / name, std::ios::binary | std::ios::trunc);
      // A durable name without synced content still leaves the file created above, empty.
      if (n.synced) f.write(n.synced->data(), static_cast<std::streamsize>(n.synced->size()));
    }
  }
}

// The caller holds the journal's lock. Whatever stood at `out` is removed first, so entries of an
// earlier image cannot mix with this one. False means that the folder itself could not be made.
bool image_locked(const Journal& j, const fsys::path& out) {
  std::error_code ec;
  fsys::remove_all(out, ec);
  fsys::create_directories(out, ec);
  if (ec) return false;
  image_folder(j, 0, out);
  return true;
}

// Compares the names on disk with the current view, not the durable one, by inode number and kind.
// Contents are not compared. It goes down only into folders that match, so a whole folder made
// unseen gives one line and not one per file in it.
void compare_folder(const Journal& j, size_t id, const std::string& rel, std::vector<std::string>& out) {
  std::map<std::string, struct stat> real;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(j.root / rel, ec)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) == 0) real[e.path().filename().string()] = st;
  }
  const auto& now = j.nodes[id].now;
  for (const auto& [name, st] : real) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    auto it = now.find(name);
    if (it == now.end()) {
      out.push_back("unrecorded new " + child);
      continue;
    }
    const JournalNode& n = j.nodes[it->second];
    if (n.ino != st.st_ino || n.dir != S_ISDIR(st.st_mode))
      out.push_back("unrecorded replaced " + child);
    else if (n.dir)
      compare_folder(j, it->second, child, out);
  }
  for (const auto& [name, _] : now)
    if (!real.count(name)) out.push_back("unrecorded removal of " + (rel.empty() ? name : rel + "/" + name));
}

std::vector<std::string> unrecorded_locked(const Journal& j) {
  std::vector<std::string> out = j.problems;
  compare_folder(j, 0, "", out);
  return out;
}

// The thread that images its cut; its own calls pass.
thread_local bool t_cutting = false;

// Once the power failed, no other thread changes the folder: one that goes
// on (a part stored beside a fetch) stops here as the machine would, rather
// than change the folder under the imaging unseen.
void stop_after_cut(const Journal& j) {
  if (!j.cutting.load() || t_cutting) return;
  for (;;) ::pause();
}

// The caller holds the lock, and it is never released: threads waiting for it stay blocked until
// the process ends.
[[noreturn]] void cut_locked(Journal& j, const std::string& at) {
  // These three come before the imaging. The thread's own flag lets its wrapped calls past
  // `stop_after_cut`, the shared flag stops the other threads, and clearing `armed` keeps this
  // thread from locking the mutex it already holds.
  t_cutting = true;
  j.cutting.store(true);
  j.armed.store(false);
  bool imaged = image_locked(j, j.cut.image);
  std::string note = "ops " + std::to_string(j.ops) + "\nat " + at + "\n";
  for (const auto& c : j.log) note += "change " + c + "\n";
  if (!imaged) note += "unrecorded image not written\n";
  for (const auto& p : unrecorded_locked(j)) note += p + "\n";
  // Written after the image and the comparison, since the note reports the outcome of both.
  int fd = __real_open(j.cut.note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!__real_write(fd, note.data(), note.size());
    ::close(fd);
  }
  ::_exit(kCutExit);
}

// Counts one change, after the power fails before it when it is the cut's.
// True when the change is to fail instead (errno is set).
bool count_change(Journal& j, std::string what) {
  // Tested before `ops` goes up: with `before` = 3, changes 0, 1 and 2 are in the log, the note
  // says "ops 3", and the fourth change does not run. With 0 nothing was changed at all.
  if (j.cut.before && j.ops == *j.cut.before) cut_locked(j, what);
  // With `first` = 5 and `count` = 3, changes 5, 6 and 7 fail and 8 goes through. Subtracting,
  // rather than adding `first` and `count`, cannot overflow when `first` is near the top of its
  // range.
  const bool fails = j.fault && j.ops >= j.fault->first && j.ops - j.fault->first < j.fault->count;
  // A failed change is logged and keeps its number, so the numbers of the changes after it do not
  // shift.
  j.log.push_back(fails ? "failed " + what : std::move(what));
  ++j.ops;
  // Set last, so that building the log entry cannot overwrite it before the wrapped call returns
  // -1.
  if (fails) errno = j.fault->error;
  return fails;
}

// Reading a variadic argument that was not passed is undefined, so the mode is fetched only for
// flags that require one. `O_TMPFILE` consists of several bits, one shared with `O_DIRECTORY`, and
// so all of them are compared.
mode_t mode_arg(int flags, va_list ap) {
  const bool has_mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
  return has_mode ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// Opens that neither create nor truncate pass uncounted. An open that creates adds a node without
// synced content to the parent's current entries; the name reaches an image once the parent is
// synced. Truncating leaves the recorded content alone, because the old bytes stay durable until
// the next sync.
template <class Real>
int journal_open(int dirfd, const char* path, int flags, Real real) {
  Journal& j = journal();
  stop_after_cut(j);
  if (!j.armed.load() || !(flags & (O_CREAT | O_TRUNC))) return real();
  std::lock_guard<std::mutex> g(j.mu);
  auto rel = journal_relative(j, dirfd, path);
  if (!rel) return real();
  struct stat st;
  // Has to be asked before the real call, after which a created file looks like one that was
  // there.
  const bool existed = ::lstat((j.root / *rel).c_str(), &st) == 0;
  // Opening a file that is there changes it only when it cuts it.
  if (existed && !(flags & O_TRUNC)) return real();
  if (count_change(j, (existed ? "truncate " : "create ") + *rel)) return -1;
  int fd = real();
  if (fd >= 0 && !existed) {
    auto parent = parent_node(j, *rel);
    // Happens when the parent was made by a call the journal does not see, such as
    // `std::filesystem::create_directory`. The open still succeeds; the problem shows up among the
    // unrecorded changes.
    if (!parent) {
      j.problems.push_back("unrecorded parent of " + *rel);
      return fd;
    }
    size_t id = add_node(j, *rel, false);
    j.nodes[*parent].now[leaf_of(*rel)] = id;
  }
  return fd;
}

// Writes and truncations are only counted. No content is kept here, as `journal_sync` reads the
// whole file when it is synced; bytes written since then are simply absent from an image. The
// return type follows the real call, `int` or `ssize_t`, and -1 fits both.
template <class Real>
auto journal_fd_change(int fd, const char* what, Real real) -> decltype(real()) {
  Journal& j = journal();
  stop_after_cut(j);
  if (!j.armed.load()) return real();
  {
    std::lock_guard<std::mutex> g(j.mu);
    auto id = node_of_fd(j, fd);
    if (id && count_change(j, std::string(what) + " " + j.nodes[*id].name)) return -1;
  }
  return real();
}

// Moves the current view into the durable one, and only when the real sync succeeded; an injected
// or real failure leaves the former durable state. Syncing a file does not make its name durable:
// that takes a sync of its folder.
template <class Real>
int journal_sync(int fd, const char* what, Real real) {
  Journal& j = journal();
  stop_after_cut(j);
  if (!j.armed.load()) return real();
  std::lock_guard<std::mutex> g(j.mu);
  auto id = node_of_fd(j, fd);
  if (!id) return real();
  JournalNode& n = j.nodes[*id];
  // A folder is logged with a slash at the end and the root as "./", so "fsync a/" and "fsync a"
  // tell a folder from a file.
  if (count_change(j, std::string(what) + " " + (n.name.empty() ? "." : n.name) + (n.dir ? "/" : ""))) return -1;
  int rc = real();
  if (rc != 0) return rc;
  if (n.dir) {
    n.durable = n.now;
  } else {
    char link[64];
    // The file is opened anew through `/proc`: the caller's descriptor may be write-only, and
    // reading from it would move the offset the caller writes at.
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    n.synced = read_whole_file(link);
  }
  return rc;
}

// The new folder starts with no entries in either view. For a file in it to reach an image, the
// folder's parent and the folder itself must both be synced afterwards.
template <class Real>
int journal_mkdir(int dirfd, const char* path, Real real) {
  Journal& j = journal();
  stop_after_cut(j);
  if (!j.armed.load()) return real();
  std::lock_guard<std::mutex> g(j.mu);
  auto rel = journal_relative(j, dirfd, path);
  if (!rel || rel->empty()) return real();
  if (count_change(j, "mkdir " + *rel)) return -1;
  int rc = real();
  if (rc != 0) return rc;
  auto parent = parent_node(j, *rel);
  if (!parent) {
    j.problems.push_back("unrecorded parent of " + *rel);
    return rc;
  }
  size_t id = add_node(j, *rel, true);
  j.nodes[*parent].now[leaf_of(*rel)] = id;
  return rc;
}

// Moves the node between the current entries of two folders; both durable maps wait for their own
// syncs. A rename with just one end under the root cannot be modelled and is noted as a problem.
template <class Real>
int journal_rename(int from_dir, const char* from, int to_dir, const char* to, Real real) {
  Journal& j = journal();
  stop_after_cut(j);
  if (!j.armed.load()) return real();
  std::lock_guard<std::mutex> g(j.mu);
  auto a = journal_relative(j, from_dir, from);
  auto b = journal_relative(j, to_dir, to);
  if (!a && !b) return real();
  if (!a || !b || a->empty() || b->empty()) {
    j.problems.push_back("unrecorded rename across the root: " + std::string(from) + " -> " + std::string(to));
    return real();
  }
  if (count_change(j, "rename " + *a + " -> " + *b)) return -1;
  // Looked up before the real call, because afterwards nothing is left at the old path to find the
  // node by.
  auto moved = node_at(j, j.root / *a);
  auto pa = parent_node(j, *a), pb = parent_node(j, *b);
  int rc = real();
  if (rc != 0) return rc;
  if (!moved || !pa || !pb) {
    j.problems.push_back("unrecorded rename " + *a + " -> " + *b);
    return rc;
  }
  // A plain erase, not `drop_entry`: the file lives on under its inode number, and its descriptor
  // must still lead to this node.
  j.nodes[*pa].now.erase(leaf_of(*a));
  // A different file at the target is replaced by the rename, so it loses its name and its number
  // as if unlinked. It remains in the image until the target's folder is synced.
  if (auto over = j.nodes[*pb].now.find(leaf_of(*b)); over != j.nodes[*pb].now.end() && over->second != *moved)
    drop_entry(j, *pb, leaf_of(*b));
  j.nodes[*pb].now[leaf_of(*b)] = *moved;
  j.nodes[*moved].name = *b;
  return rc;
}

// Serves files and folders alike. The entry leaves only the current view, so an image still holds
// it, with its synced content, until the parent is synced.
template <class Real>
int journal_unlink(int dirfd, const char* path, const char* what, Real real) {
  Journal& j = journal();
  stop_after_cut(j);
  if (!j.armed.load()) return real();
  std::lock_guard<std::mutex> g(j.mu);
  auto rel = journal_relative(j, dirfd, path);
  if (!rel || rel->empty()) return real();
  if (count_change(j, std::string(what) + " " + *rel)) return -1;
  auto parent = parent_node(j, *rel);
  int rc = real();
  if (rc != 0) return rc;
  if (!parent) {
    j.problems.push_back("unrecorded parent of " + *rel);
    return rc;
  }
  drop_entry(j, *parent, leaf_of(*rel));
  return rc;
}

}  // namespace

namespace {

// Starts from an empty journal, with the folder's present state as the durable one. Exactly one of
// the two uses applies: a cut without a fault, or a fault with an empty cut.
void arm_with(const fsys::path& root, Cut cut, std::optional<Fault> fault) {
  Journal& j = journal();
  std::lock_guard<std::mutex> g(j.mu);
  std::error_code ec;
  // Symbolic links in the root are resolved, because `getcwd` and `/proc/self/fd` give resolved
  // paths and `journal_relative` compares text.
  j.root = fsys::weakly_canonical(root, ec);
  if (ec) j.root = root;
  struct stat st {};
  (void)::lstat(j.root.c_str(), &st);
  j.dev = st.st_dev;
  j.nodes.clear();
  j.by_ino.clear();
  j.ops = 0;
  j.log.clear();
  j.problems.clear();
  j.cut = std::move(cut);
  j.fault = fault;
  // The root must be node 0, which `parent_node`, the imaging and the comparison take for granted;
  // it is therefore added before the scan.
  JournalNode r;
  r.dir = true;
  r.ino = st.st_ino;
  j.nodes.push_back(std::move(r));
  j.by_ino[st.st_ino] = 0;
  scan_folder(j, 0, "");
  // Set last, so that no call is journalled against a half-filled journal.
  j.armed.store(true);
}

}  // namespace

void arm(const fsys::path& root, Cut cut) { arm_with(root, std::move(cut), std::nullopt); }

void arm_faults(const fsys::path& root, Fault fault) { arm_with(root, Cut{}, fault); }

void disarm() {
  Journal& j = journal();
  std::lock_guard<std::mutex> g(j.mu);
  j.armed.store(false);
  j.nodes.clear();
  j.by_ino.clear();
  j.ops = 0;
  j.log.clear();
  j.problems.clear();
  j.fault.reset();
}

void cut_now() {
  Journal& j = journal();
  std::lock_guard<std::mutex> g(j.mu);
  // The tests compare the note's "at" line with this exact text to tell a cut after the last
  // change from one before a change.
  cut_locked(j, "the end");
}

uint64_t changes() {
  Journal& j = journal();
  std::lock_guard<std::mutex> g(j.mu);
  return j.ops;
}

std::vector<std::string> change_log() {
  Journal& j = journal();
  std::lock_guard<std::mutex> g(j.mu);
  return j.log;
}

bool write_image(const fsys::path& out) {
  Journal& j = journal();
  std::lock_guard<std::mutex> g(j.mu);
  return image_locked(j, out);
}

std::vector<std::string> unrecorded_changes() {
  Journal& j = journal();
  std::lock_guard<std::mutex> g(j.mu);
  return unrecorded_locked(j);
}

// Unset and empty both give `fallback`. Text that does not start with a number gives 0, not
// `fallback`.
uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::vector<std::optional<uint64_t>> cut_points(uint64_t total) {
  std::vector<std::optional<uint64_t>> out;
  const uint64_t sample = env_or("TALVIR_POWERCUT_CUTS", 8);
  if (env_or("TALVIR_POWERCUT_FULL", 0) || sample >= total) {
    for (uint64_t k = 0; k < total; ++k) out.push_back(k);
  } else {
    std::set<uint64_t> picked;
    // Takes a point near the middle of each of `sample` equal stretches. For 20 changes and a
    // sample of 8 the step is 2.5 and the shift 1, which gives 1, 3, 6, 8, 11, 13, 16 and 18. A
    // sample of 0 skips the loop, and so the division too.
    for (uint64_t k = 0; k < sample; ++k) picked.insert(k * total / sample + (total / sample) / 2);
    for (uint64_t k : picked) out.push_back(k);
  }
  // None stands for the cut after the last change, and is there even when `total` is 0.
  out.push_back(std::nullopt);
  return out;
}

}  // namespace talvir::tests::power_cut

using talvir::tests::power_cut::journal_fd_change;
using talvir::tests::power_cut::journal_mkdir;
using talvir::tests::power_cut::journal_open;
using talvir::tests::power_cut::journal_rename;
using talvir::tests::power_cut::journal_sync;
using talvir::tests::power_cut::journal_unlink;
using talvir::tests::power_cut::mode_arg;

extern "C" {

// The variadic mode is read here, since a lambda cannot reach the caller's arguments. It is 0 when
// the flags need none, and the real call then ignores it.
int __wrap_open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return journal_open(AT_FDCWD, path, flags, [&] { return __real_open(path, flags, mode); });
}

int __wrap_open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return journal_open(AT_FDCWD, path, flags, [&] { return __real_open64(path, flags, mode); });
}

int __wrap_openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return journal_open(dirfd, path, flags, [&] { return __real_openat(dirfd, path, flags, mode); });
}

int __wrap_openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return journal_open(dirfd, path, flags, [&] { return __real_openat64(dirfd, path, flags, mode); });
}

// `creat` is `open` with these flags, so it is counted as a create or a truncate in the same way.
int __wrap_creat(const char* path, mode_t mode) {
  return journal_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, [&] { return __real_creat(path, mode); });
}

ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  return journal_fd_change(fd, "write", [&] { return __real_write(fd, buf, n); });
}

// All write variants share the label "write", so a log reads the same whichever of them the
// program calls.
ssize_t __wrap_pwrite(int fd, const void* buf, size_t n, off_t off) {
  return journal_fd_change(fd, "write", [&] { return __real_pwrite(fd, buf, n, off); });
}

ssize_t __wrap_pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  return journal_fd_change(fd, "write", [&] { return __real_pwrite64(fd, buf, n, off); });
}

ssize_t __wrap_writev(int fd, const struct iovec* iov, int count) {
  return journal_fd_change(fd, "write", [&] { return __real_writev(fd, iov, count); });
}

int __wrap_ftruncate(int fd, off_t length) {
  return journal_fd_change(fd, "truncate", [&] { return __real_ftruncate(fd, length); });
}

int __wrap_ftruncate64(int fd, off64_t length) {
  return journal_fd_change(fd, "truncate", [&] { return __real_ftruncate64(fd, length); });
}

int __wrap_fsync(int fd) {
  return journal_sync(fd, "fsync", [&] { return __real_fsync(fd); });
}

int __wrap_fdatasync(int fd) {
  return journal_sync(fd, "fdatasync", [&] { return __real_fdatasync(fd); });
}

int __wrap_mkdir(const char* path, mode_t mode) {
  return journal_mkdir(AT_FDCWD, path, [&] { return __real_mkdir(path, mode); });
}

int __wrap_mkdirat(int dirfd, const char* path, mode_t mode) {
  return journal_mkdir(dirfd, path, [&] { return __real_mkdirat(dirfd, path, mode); });
}

int __wrap_rename(const char* from, const char* to) {
  return journal_rename(AT_FDCWD, from, AT_FDCWD, to, [&] { return __real_rename(from, to); });
}

int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return journal_rename(from_dir, from, to_dir, to, [&] { return __real_renameat(from_dir, from, to_dir, to); });
}

int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return journal_rename(from_dir, from, to_dir, to,
                        [&] { return __real_renameat2(from_dir, from, to_dir, to, flags); });
}

int __wrap_unlink(const char* path) {
  return journal_unlink(AT_FDCWD, path, "unlink", [&] { return __real_unlink(path); });
}

int __wrap_unlinkat(int dirfd, const char* path, int flags) {
  // The flag picks just the word in the log; the real call receives it unchanged and decides what
  // is removed.
  return journal_unlink(dirfd, path, (flags & AT_REMOVEDIR) ? "rmdir" : "unlink",
                        [&] { return __real_unlinkat(dirfd, path, flags); });
}

int __wrap_rmdir(const char* path) {
  return journal_unlink(AT_FDCWD, path, "rmdir", [&] { return __real_rmdir(path); });
}

}  // extern "C"
