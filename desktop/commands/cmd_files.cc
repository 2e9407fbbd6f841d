/*
 * Serves the page's file commands with GTK: it shows file choosers, watches drops, reads avatar
 * and invitation images, and hands files to the desktop. A path enters PathGrants from a dialog
 * answer, a drop or a prepared temporary name, and the commands that take a path from the page
 * look it up there before using it. Workers post a dialog to the main loop and block on a future,
 * so cancel_pending_dialogs has to answer those still waiting at exit. Temporary open folders
 * carry the process id in their names, which lets a later run find what an ended one left.
 */
#include "desktop/commands/cmd_files.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>

#include "base/fs.h"
#include "desktop/local_key/installation.h"
#include "i18n/i18n.h"
#include "qr/qr_read.h"

// Passed to posix_spawnp so the child inherits this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace talvir::desktop {

using core::records::PickedFileDTO;
using core::records::serialize_picked_file;
using core::records::serialize_picked_files;
namespace fsys = std::filesystem;
using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Run;

// ---- grants ----

PathGrants& PathGrants::process() {
  // Allocated once and never deleted, so worker threads and the drop hook can still reach the
  // grants while static objects are being destroyed at exit.
  static PathGrants* grants = new PathGrants();
  return *grants;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A path holding a NUL is never granted nor matched: the file system would
// see only the bytes before it, while every check here judges the whole.
void PathGrants::allow_open(std::string path) {
  if (holds_nul(path)) return;
  std::lock_guard lock(mu_);
  // Granting the same path twice changes nothing, and a grant lasts as long as this object: there
  // is no way to withdraw one.
  open_.insert(std::move(path));
}

void PathGrants::allow_read(std::string path) {
  if (holds_nul(path)) return;
  std::lock_guard lock(mu_);
  read_.insert(std::move(path));
}

bool PathGrants::may_open(std::string_view path) const {
  if (holds_nul(path)) return false;
  std::lock_guard lock(mu_);
  // The text is matched as it stands, with no normalising: a grant for "/d/doc.pdf" does not cover
  // "/d//doc.pdf".
  return open_.find(path) != open_.end();
}

bool PathGrants::may_read(std::string_view path) const {
  if (holds_nul(path)) return false;
  std::lock_guard lock(mu_);
  // An openable path is readable too, but not the other way round: a dropped file cannot be opened
  // or written on its read grant.
  return read_.find(path) != read_.end() || open_.find(path) != open_.end();
}

void allow_open_path(std::string path) { PathGrants::process().allow_open(std::move(path)); }

// ---- names and extensions ----

namespace {

// The last component of a path, the way a path library names it: trailing
// separators and "." components do not count.
std::string_view last_component(std::string_view path) {
  // Removing a "/." may uncover more slashes, so the stripping starts over: "/a/b/./" becomes
  // "/a/b/.", then "/a/b", and the answer is "b".
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  // An input such as "/." has shrunk to nothing by now and also ends as an empty answer. ".." is
  // returned as it is, so callers test for it themselves.
  if (path == "/" || path == ".") return {};
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Entries stay in lower case without the full stop, because only the file's side is lowered before
// comparing. The list works twice, against extensions and, through blocked_content_types, against
// content types, so a new entry can widen both checks.
constexpr std::string_view kBlocked[] = {"js", "sh", "exe", "bat", "cmd", "com", "scr", "pif", "msi", "msp", "vbs",
                                         "vbe", "jse", "wsf", "wsh", "ps1", "lnk", "reg", "hta", "cpl", "jar", "run",
                                         "psm1", "bash", "desktop", "appimage",
                                         // Opening these starts a software installer.
                                         "deb", "rpm", "snap", "flatpak", "flatpakref", "flatpakrepo"};

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 sequences pass
// through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Follows links: a link to a regular file passes, while a broken link, a folder or a pipe fails.
// `size` is written only on success.
bool regular_file(const std::string& path, uint64_t* size = nullptr) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace

// The answer is a view into `path` and must not outlive the caller's text.
std::optional<std::string_view> path_extension(std::string_view path) {
  std::string_view name = last_component(path);
  if (name.empty() || name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  // Position 0 marks a hidden name: ".bashrc" has no extension, while in "..bashrc" the last full
  // stop is at position 1 and "bashrc" is the answer.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty()) return std::nullopt;
  return ext;
}

bool extension_blocked(std::string_view path) {
  while (!path.empty() && (path.back() == '.' || path.back() == ' ')) path.remove_suffix(1);
  auto ext = path_extension(path);
  // Having no extension is no reason to refuse here; open_with_os goes on to judge such a file by
  // its content type.
  if (!ext) return false;
  std::string lower = ascii_lower(*ext);
  for (auto b : kBlocked)
    if (lower == b) return true;
  return false;
}

namespace {

// What every file is, and every text file: no type of its own.
bool generic_content_type(const gchar* type) {
  // If one of these got among the blocked types, the is-a test in content_type_blocked would match
  // every file, or every text file.
  return g_content_type_is_unknown(type) || g_content_type_equals(type, "text/plain");
}

// The types the desktop gives the blocked extensions' names, where it is sure
// of one; they follow the installed database, aliases and all.
const std::vector<std::string>& blocked_content_types() {
  // Built on first use and kept until the process ends, so a type database changed meanwhile is
  // not noticed.
  static const std::vector<std::string> types = [] {
    std::vector<std::string> out;
    for (auto ext : kBlocked) {
      const std::string name = "x." + std::string(ext);
      gboolean uncertain = FALSE;
      // No data is passed, so the made-up name alone decides: "js" is looked up as "x.js".
      gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
      // Extensions that share a type add it once, and the text is copied into the vector before
      // g_free releases it.
      if (type != nullptr && !uncertain && !generic_content_type(type) &&
          std::find(out.begin(), out.end(), type) == out.end())
        out.emplace_back(type);
      g_free(type);
    }
    return out;
  }();
  return types;
}

// Up to `n` bytes from the start of the file; none when it cannot be read.
std::optional<Bytes> read_head(const std::string& path, size_t n) {
  // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts
  // meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes out(n);
  size_t got = 0;
  // A read may give less than asked, so it repeats until `n` bytes or the end of the file. With n
  // = 4096 a 10-byte file gives 10, then 0, and the buffer is cut to 10.
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

bool content_type_blocked(std::string_view path, ByteView head) {
  const std::string p(path);
  // For an empty file null data is passed, and the name alone decides.
  gchar* type = g_content_type_guess(p.c_str(), head.empty() ? nullptr : head.data(), head.size(), nullptr);
  bool blocked = false;
  if (type != nullptr)
    for (const auto& b : blocked_content_types()) blocked = blocked || g_content_type_is_a(type, b.c_str());
  g_free(type);
  return blocked;
}

// Blocks the calling thread until the program ends. No shell is involved, so spaces and quotes in
// `argument` reach the program unchanged.
bool run_with_null_streams(const char* program, const std::string& argument) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // These replace descriptors 0, 1 and 2 in the child only; this process keeps its own streams.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv wants mutable pointers, so both texts are copied into strings that live past the spawn.
  std::string prog(program);
  std::string arg(argument);
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = -1;
  // A missing program shows either as an error here or as exit status 127 of the child, depending
  // on the C library; both end as false.
  int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // The child has to be reaped or it would stay behind as a zombie. A signal that interrupts the
  // wait only repeats it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child killed by a signal has no exit status and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool open_with_os(std::string_view path, const PathGrants& grants) {
  // The extension is judged on exactly the bytes "xdg-open" is handed.
  if (holds_nul(path) || !grants.may_open(path)) return false;
  if (extension_blocked(path)) return false;
  std::string p(path);
  // A folder named "dir.pdf" stops here, and so does a pipe, on which read_head could wait without
  // end.
  if (!regular_file(p)) return false;
  // The desktop opens by the type its name and first bytes give, which more
  // names than the list's carry (a launcher as ".kdelnk", a sub-class such as
  // ".csh" or ".apk", a script with no extension at all).
  auto head = read_head(p, kContentSniffBytes);
  // A file whose start cannot be read is refused instead of being judged by name alone; an empty
  // file gives an empty head and goes on.
  if (!head || content_type_blocked(p, *head)) return false;
  return run_with_null_streams("xdg-open", p);
}

std::optional<PickedFileDTO> describe_local_file(std::string_view path) {
  if (holds_nul(path)) return std::nullopt;
  std::string p(path);
  uint64_t size = 0;
  if (!regular_file(p, &size)) return std::nullopt;
  std::string_view name = last_component(path);
  if (name.empty() || name == "..") return std::nullopt;
  return PickedFileDTO{local_key::utf8_lossy(path), local_key::utf8_lossy(name), size};
}

std::optional<Bytes> read_avatar_image(std::string_view path) {
  // The name alone decides what counts as an image; nothing is decoded here. Trailing full stops
  // are not trimmed as in extension_blocked, so "dot.png." has no extension and is refused.
  auto ext = path_extension(path);
  if (!ext) return std::nullopt;
  std::string lower = ascii_lower(*ext);
  bool image = false;
  for (auto e : kImageExtensions) image = image || lower == e;
  if (!image) return std::nullopt;
  std::string p(path);
  uint64_t size = 0;
  // Sizes from 1 byte to 33554432 (32 MiB) pass, both included. Testing before the read keeps a
  // huge file out of memory.
  if (!regular_file(p, &size) || size < 1 || size > kAvatarFileMax) return std::nullopt;
  auto bytes = read_file(p);
  // The file may have grown between the two looks.
  if (!bytes.ok() || bytes->empty() || bytes->size() > kAvatarFileMax) return std::nullopt;
  return std::move(bytes).value();
}

// ---- directories ----

std::optional<std::string> home_dir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return std::string(h);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // The strings of `pw` live in `buf`, so pw_dir is copied before returning. A zero result with
  // `found` still null means that the user has no entry.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
  return std::string(pw.pw_dir);
}

std::optional<std::string> xdg_user_dir(std::string_view name) {
  std::string config;
  const char* c = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute value is honoured; a relative or empty one leads to ".config" in the home
  // folder.
  if (c != nullptr && *c == '/') {
    config = c;
  } else {
    auto home = home_dir();
    if (!home) return std::nullopt;
    config = *home + "/.config";
  }
  std::ifstream f(config + "/user-dirs.dirs");
  if (!f) return std::nullopt;
  std::string want = "XDG_" + std::string(name) + "_DIR=";
  std::optional<std::string> found;
  // The file is in shell syntax, but nothing is executed: only a quoted absolute path or a quoted
  // value starting with $HOME is taken, and other lines are passed over.
  for (std::string line; std::getline(f, line);) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view l = std::string_view(line).substr(start);
    if (!l.starts_with(want)) continue;
    std::string_view v = l.substr(want.size());
    if (v.size() < 2 || v.front() != '"') continue;
    size_t close = v.find('"', 1);
    if (close == std::string_view::npos) continue;
    v = v.substr(1, close - 1);
    std::string value;
    if (v.starts_with("$HOME")) {
      auto home = home_dir();
      if (!home) continue;
      std::string_view rest = v.substr(5);
      // Keeps "$HOMEX/Docs" from being read as the home folder followed by "X/Docs"; "$HOME" alone
      // and "$HOME/Docs" both pass.
      if (!rest.empty() && rest.front() != '/') continue;
      value = *home + std::string(rest);
    } else if (v.starts_with("/")) {
      value = std::string(v);
    } else {
      continue;
    }
    // The loop goes on, so the last usable line for a folder wins, as with a shell variable
    // assigned twice.
    found = value;
  }
  return found;
}

namespace {
bool is_directory(const std::optional<std::string>& p) {
  if (!p) return false;
  struct stat st;
  return ::stat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

namespace {
std::optional<std::string> user_dir_or_home(std::string_view name) {
  // xdg_user_dir only reports what the configuration names, so existence is tested here: a
  // Pictures folder since deleted leads to the home folder.
  auto dir = xdg_user_dir(name);
  if (is_directory(dir)) return dir;
  auto home = home_dir();
  if (is_directory(home)) return home;
  return std::nullopt;
}
}  // namespace

std::optional<std::string> image_picker_start_dir() { return user_dir_or_home("PICTURES"); }
std::optional<std::string> save_dialog_start_dir() { return user_dir_or_home("DOWNLOAD"); }

GtkFileFilter* image_file_filter() {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, i18n::translate("avatar.image_filter").c_str());
  // A glob pattern compares case, so each extension is added twice, as "*.png" and "*.PNG".
  for (auto e : kImageExtensions) {
    std::string lower = "*." + std::string(e);
    std::string upper = lower;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    gtk_file_filter_add_pattern(f, lower.c_str());
    gtk_file_filter_add_pattern(f, upper.c_str());
  }
  return f;
}

std::optional<std::string> local_path_of_uri(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  gchar* host = nullptr;
  gchar* file = g_filename_from_uri(uri, &host, nullptr);
  std::optional<std::string> out;
  if (file != nullptr && (host == nullptr || std::string_view(host) == "localhost")) out = std::string(file);
  g_free(file);
  g_free(host);
  return out;
}

// ---- temporary open paths ----

std::string open_base_name(std::string_view suggested) {
  std::string_view name = last_component(suggested);
  // Dropping the folders keeps a suggested name inside the folder it is joined to:
  // "../../etc/passwd" becomes "passwd", and ".." gets the fallback.
  if (name.empty() || name == "." || name == "..") return "attachment.bin";
  return std::string(name);
}

bool make_private_dir(const fsys::path& dir) {
  std::error_code ec;
  // The error is ignored because mkdir fails right after if a parent is still missing.
  if (dir.has_parent_path()) fsys::create_directories(dir.parent_path(), ec);
  // An existing entry is not refused yet; the checks on the opened descriptor decide whether it
  // will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Whatever is there now must be our own directory itself, not a link to one.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Owner and mode are handled through the descriptor, not the path, so they concern one and the
  // same directory even if the name is replaced meanwhile. fchmod narrows an existing folder of
  // mode 0777 to 0700.
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

namespace {

constexpr std::string_view kOpenDirPrefix = "talvir-open-";

fsys::path system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? fsys::path(t) : fsys::path("/tmp");
}

// XDG_RUNTIME_DIR when it is an absolute path to a folder of this user that
// no one else may enter.
std::optional<fsys::path> private_runtime_dir() {
  const char* r = std::getenv("XDG_RUNTIME_DIR");
  if (r == nullptr || *r != '/') return std::nullopt;
  struct stat st;
  // 077 covers all the bits of group and others: 0700 passes, 0711 does not.
  if (::stat(r, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  return fsys::path(r);
}

// The process id in a "talvir-open-<pid>" name; none for any other name.
std::optional<pid_t> open_dir_pid(std::string_view name) {
  if (!name.starts_with(kOpenDirPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kOpenDirPrefix.size());
  // Ten digits hold every value up to 2147483647 and cannot overflow 64 bits; larger numbers such
  // as 4294967296 fall to the range check below.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Zero must not get through: kill(0, 0) asks about the caller's process group, not about one
  // process.
  if (v == 0 || v > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(v);
}

// Signal 0 is not delivered, it only asks whether the process exists. EPERM means that it does but
// belongs to another user.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

fsys::path open_dir_parent() {
  if (auto runtime = private_runtime_dir()) return *runtime;
  return system_temp_dir();
}

std::vector<fsys::path> open_dir_parents() {
  std::vector<fsys::path> out;
  if (auto runtime = private_runtime_dir()) out.push_back(*runtime);
  fsys::path temp = system_temp_dir();
  // When both variables name the same folder it is listed once, or it would be searched twice.
  if (out.empty() || out.front() != temp) out.push_back(temp);
  return out;
}

size_t remove_open_dirs(const std::vector<fsys::path>& parents) {
  const pid_t self = ::getpid();
  size_t removed = 0;
  for (const auto& parent : parents) {
    std::error_code ec;
    fsys::directory_iterator it(parent, ec);
    if (ec) continue;
    for (; it != fsys::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fsys::path& p = it->path();
      auto pid = open_dir_pid(p.filename().native());
      // This process is alive, of course, so its own number is let through before the test. A
      // number since reused by another process makes the old folder look in use, and it stays for
      // now.
      if (!pid || (*pid != self && process_alive(*pid))) continue;
      // Only a folder of this user itself: a link or another user's entry
      // under the name is not ours to remove.
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
      std::error_code rm;
      fsys::remove_all(p, rm);
      // A folder removed only in part is not counted.
      if (!rm) ++removed;
    }
  }
  return removed;
}

fsys::path OpenPathPreparer::dir() const {
  if (!dir_.empty()) return dir_;
  return open_dir_parent() / (std::string(kOpenDirPrefix) + std::to_string(::getpid()));
}

OpenPathPreparer& OpenPathPreparer::process() {
  // One preparer serves the whole process, so its counter keeps apart attachments of the same
  // name.
  static OpenPathPreparer* p = new OpenPathPreparer();
  return *p;
}

std::optional<std::string> OpenPathPreparer::prepare(std::string_view suggested, PathGrants& grants) {
  if (holds_nul(suggested)) return std::nullopt;
  std::string base = open_base_name(suggested);
  const fsys::path folder = dir();
  // Done for each path, not once, because remove_open_dirs may have taken the folder away since
  // the last call.
  if (!make_private_dir(folder)) return std::nullopt;
  // The atomic step gives two threads different numbers, so the same name becomes
  // "0000000000000000-a.txt" and "0000000000000001-a.txt".
  uint64_t n = counter_.fetch_add(1);
  // Room for the sixteen digits of any 64-bit value and the terminator.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(n));
  // No file is created here. The same converted text is granted and returned, so the page's later
  // request matches the grant, which covers writing as well as opening.
  std::string path = local_key::utf8_lossy((folder / (std::string(hex) + "-" + base)).native());
  grants.allow_open(path);
  return path;
}

// ---- dropped files ----

namespace {

gboolean on_drop_data(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
  // The values are the widget, the context, x, y and then the selection data, hence index 4.
  // Returning TRUE keeps the hook in place for the next drop.
  if (n < 5 || !G_VALUE_HOLDS_BOXED(&params[4])) return TRUE;
  auto* data = static_cast<GtkSelectionData*>(g_value_get_boxed(&params[4]));
  if (data == nullptr) return TRUE;
  // Null when the drop carries no URI list, such as plain text; the loop is then skipped and
  // g_strfreev accepts null.
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file != nullptr) {
      PathGrants::process().allow_read(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  return TRUE;
}

}  // namespace

void install_drop_watch() {
  static bool installed = false;
  // Without a display the flag stays clear, so a later call can still install the hook; once it is
  // set, no second hook is added.
  if (installed || gdk_display_get_default() == nullptr) return;
  installed = true;
  guint id = g_signal_lookup("drag-data-received", GTK_TYPE_WIDGET);
  // Emission hooks run before every handler, so the paths are granted before
  // the shell reports the drop to the page.
  if (id != 0) g_signal_add_emission_hook(id, 0, &on_drop_data, nullptr, nullptr);
}

// ---- file dialogs ----

namespace {

enum class DialogKind { OpenOne, OpenMany, Save, Image };

// One dialog and the worker waiting for it. The worker, the posted closure and the response
// handler share ownership, because the dialog can outlast a cancelled wait; g_dialogs holds only
// weak references.
struct PendingDialog {
  std::promise<std::vector<std::string>> done;
  std::atomic<bool> answered{false};
  void answer(std::vector<std::string> paths) {
    // A promise can be fulfilled once and throws at a second try. The exchange lets the first of
    // the user's answer and the cancellation win and drops the other.
    if (!answered.exchange(true)) done.set_value(std::move(paths));
  }
};

std::mutex g_dialogs_mu;
std::vector<std::weak_ptr<PendingDialog>> g_dialogs;

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // A heap copy of the shared pointer, made in run_dialog for this handler, which owns it and
  // deletes it below.
  auto* holder = static_cast<std::shared_ptr<PendingDialog>*>(data);
  std::vector<std::string> paths;
  // Cancelling or closing the dialog leaves the list empty, which the commands take as nothing
  // chosen.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* uris = gtk_file_chooser_get_uris(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = uris; it != nullptr; it = it->next) {
      // The chooser may return places that are not local files; those have no path and are left
      // out.
      if (auto p = local_path_of_uri(static_cast<const char*>(it->data))) paths.push_back(std::move(*p));
    }
    g_slist_free_full(uris, g_free);
  }
  (*holder)->answer(std::move(paths));
  delete holder;
  // Releases the reference that came with creating the dialog, which had to last until this
  // response.
  g_object_unref(dialog);
}

// Runs the dialog on the main loop and waits for it on this (worker) thread.
std::vector<std::string> run_dialog(shell::AppHandle& app, DialogKind kind, std::optional<std::string> start_dir,
                                    std::string suggested) {
  auto pending = std::make_shared<PendingDialog>();
  auto answer = pending->done.get_future();
  {
    std::lock_guard lock(g_dialogs_mu);
    // Finished dialogs are dropped here, or the list would grow with each one. The new entry goes
    // in before the closure is posted, so a cancellation can reach it from the start.
    std::erase_if(g_dialogs, [](const auto& w) { return w.expired(); });
    g_dialogs.push_back(pending);
  }
  // Everything is captured by value: a cancellation can end the waiting function before the main
  // loop gets to this closure.
  app.run_on_main([pending, kind, start_dir, suggested] {
    GtkFileChooserAction action =
        kind == DialogKind::Save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWindow* parent = nullptr;
    if (GApplication* a = g_application_get_default(); a != nullptr && GTK_IS_APPLICATION(a))
      parent = gtk_application_get_active_window(GTK_APPLICATION(a));
    GtkFileChooserNative* d = gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_local_only(fc, FALSE);
    if (kind == DialogKind::OpenMany) gtk_file_chooser_set_select_multiple(fc, TRUE);
    if (start_dir) gtk_file_chooser_set_current_folder(fc, start_dir->c_str());
    if (kind == DialogKind::Save) {
      gtk_file_chooser_set_current_name(fc, suggested.c_str());
      // The save replaces what is there: the user is asked first.
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    }
    if (kind == DialogKind::Image) gtk_file_chooser_add_filter(fc, image_file_filter());
    g_signal_connect(d, "response", G_CALLBACK(&on_dialog_response), new std::shared_ptr<PendingDialog>(pending));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  // Never call this on the main thread: it would block the very loop that has to show and answer
  // the dialog.
  return answer.get();
}

// Unlike user_dir_or_home there is no second choice: without the folder the chooser keeps its own
// start.
std::optional<std::string> existing_dir(std::optional<std::string> p) {
  if (is_directory(p)) return p;
  return std::nullopt;
}

}  // namespace

void cancel_pending_dialogs() {
  std::lock_guard lock(g_dialogs_mu);
  // The workers wake with an empty list, as if the user had cancelled. The dialogs on screen are
  // not closed here.
  for (auto& w : g_dialogs)
    if (auto p = w.lock()) p->answer({});
  g_dialogs.clear();
}

// ---- commands ----

void register_file_commands(shell::CommandTable& table) {
  table.add("pick_any_file", Run::Async, [](Call& c) -> CommandResult {
    auto paths = run_dialog(*c.app, DialogKind::OpenOne, existing_dir(xdg_user_dir("DOCUMENTS")), {});
    std::optional<PickedFileDTO> picked;
    if (!paths.empty()) picked = describe_local_file(paths.front());
    // The grant is for the text the page receives, since the page sends that text back and grants
    // match byte for byte.
    if (picked) PathGrants::process().allow_read(picked->path);
    return Answer::json_text(serialize_picked_file(picked));
  });
  table.add("pick_any_files", Run::Async, [](Call& c) -> CommandResult {
    auto paths = run_dialog(*c.app, DialogKind::OpenMany, existing_dir(xdg_user_dir("DOCUMENTS")), {});
    // A choice of 12 files is cut to the first 10 without an error, and files that cannot be
    // described are left out below.
    if (paths.size() > kPickManyMax) paths.resize(kPickManyMax);
    std::vector<PickedFileDTO> files;
    for (const auto& p : paths) {
      if (auto d = describe_local_file(p)) {
        PathGrants::process().allow_read(d->path);
        files.push_back(std::move(*d));
      }
    }
    return Answer::json_text(serialize_picked_files(files));
  });
  table.add("pick_image_file", Run::Async, [](Call& c) -> CommandResult {
    auto paths = run_dialog(*c.app, DialogKind::Image, image_picker_start_dir(), {});
    // The page gets the content and never the path, so no grant is made. A cancelled dialog and a
    // refused file both answer empty bytes.
    if (paths.empty()) return Answer::bytes({});
    auto bytes = read_avatar_image(paths.front());
    return Answer::bytes(bytes ? std::move(*bytes) : Bytes{});
  });
  table.add("pick_save_path", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(suggested, c.args.string("suggested"));
    if (holds_nul(suggested)) return Answer::null();
    // A peer chose this name: only its last component is proposed, so the
    // dialog never starts in a folder the name points at.
    auto paths = run_dialog(*c.app, DialogKind::Save, save_dialog_start_dir(), open_base_name(suggested));
    if (paths.empty()) return Answer::null();
    std::string path = local_key::utf8_lossy(paths.front());
    // This one grant lets the core write the file and the user open it afterwards.
    allow_open_path(path);
    return Answer::string(path);
  });
  table.add("open_path_with_os", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(path, c.args.string("path"));
    return Answer::boolean(open_with_os(path));
  });
  table.add("describe_dropped_file", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(path, c.args.string("path"));
    if (!PathGrants::process().may_read(path)) return Answer::null();
    return Answer::json_text(serialize_picked_file(describe_local_file(path)));
  });
  table.add("decode_invite_image", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(path, c.args.string("path"));
    // A path without a grant and a picture without a code both answer null, so the page cannot
    // tell them apart.
    if (!PathGrants::process().may_read(path)) return Answer::null();
    auto text = qr::read_invite_image(path);
    return text ? Answer::string(*text) : Answer::null();
  });
  table.add("read_avatar_file", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(path, c.args.string("path"));
    if (!PathGrants::process().may_read(path)) return Answer::bytes({});
    auto bytes = read_avatar_image(path);
    return Answer::bytes(bytes ? std::move(*bytes) : Bytes{});
  });
  table.add("prepare_open_path", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(suggested, c.args.string("suggested"));
    // Grants go to the process-wide set by default, the one open_path_with_os consults.
    auto path = OpenPathPreparer::process().prepare(suggested);
    return path ? Answer::string(*path) : Answer::null();
  });
}

}  // namespace talvir::desktop
