/*
 * Installs a downloaded package on Linux in the way its bundle type asks for. An AppImage is
 * replaced by renames within one file system, with the old program kept as a backup until the new
 * name is on disk. Deb and rpm packages are written to a private folder and given to the system
 * installer through up to three ways of gaining root. Child processes go through one runner that
 * collects their output, and temporary folders are removed when their owner goes out of scope.
 */
#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/fs.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/secret_bytes.h"
#include "crypto/hash.h"
#include "updater/bundle.h"
#include "updater/log.h"

extern char** environ;

namespace talvir::updater {
namespace {

namespace fs = std::filesystem;
using K = UpdaterErrorKind;

UpdaterError io_error(int e) { return UpdaterError::of(K::Io, std::generic_category().message(e)); }
UpdaterError io_error(std::string text) { return UpdaterError::of(K::Io, std::move(text)); }

// A folder made by mkdtemp (mode 0700), removed with its contents when the
// step that made it ends.
class TempDir {
 public:
  static Result<TempDir, int> create(const fs::path& location, std::string_view prefix) {
    // mkdtemp replaces the six X characters in this very string, so the string holds the real path
    // afterwards.
    std::string tmpl = (location / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return err(errno);
    return TempDir(fs::path(tmpl));
  }
  // The source path is cleared so that its destructor does not remove the folder the new owner now
  // holds.
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    // Takes errors without throwing; a folder that cannot be removed is left behind silently.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// A new file (never an existing one, never through a link) holding `bytes`,
// flushed to disk before it is closed.
Result<void, int> write_new_file(const fs::path& p, ByteView bytes, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return err(errno);
  size_t off = 0;
  // A write may take only part of the data, so the loop goes on from the offset reached. A count
  // of zero is treated as an I/O error, or the loop might never end.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is saved first because close may overwrite errno.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return err(e);
    }
    off += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask: 0755 under umask 077 would become 0700. fchmod
  // sets the exact bits.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return err(e);
  }
  if (::close(fd) != 0) return err(errno);
  return {};
}

// Runs `program` (an absolute path, no shell, no search path) with `args`,
// feeding `input` (none: /dev/null) and collecting both outputs. None when
// it cannot be started.
std::optional<ProgramRun> run_program(const fs::path& program, const std::vector<std::string>& args,
                                      const std::optional<ByteView>& input, int* start_error = nullptr) {
  // The pipes are close-on-exec, so the child keeps only the ends duplicated onto descriptors 0, 1
  // and 2.
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::nullopt;
  }
  if (input && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input)
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> argv;
  std::string prog = program.string();
  argv.push_back(prog.data());
  // posix_spawn wants writable char pointers, so the arguments are copied; the copies must outlive
  // the call.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Returns its error code directly instead of setting errno. This form does no PATH search.
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent's copies of the child's ends are closed next. While a write end stayed open here,
  // the read loop would never see the end of the output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // With this read end still open in the parent, writing to a child that has exited would not
  // fail.
  if (input) ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (input) ::close(in_pipe[1]);
    if (start_error) *start_error = rc;
    return std::nullopt;
  }
  ProgramRun run;
  bool write_failed = false;
  if (input) {
    // A password line is far below a pipe's buffer; a child that exits
    // without reading it must not kill us.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    // A blocked SIGPIPE stays pending for this thread, so write reports EPIPE instead of the
    // signal ending the process.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    size_t off = 0;
    while (off < input->size()) {
      ssize_t n = ::write(in_pipe[1], input->data() + off, input->size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The failure is only noted here; the child's output must still be drained and the child
        // waited for.
        write_failed = true;
        break;
      }
      off += static_cast<size_t>(n);
    }
    ::close(in_pipe[1]);
    // A zero timeout takes a pending signal without waiting. This has to happen before the old
    // mask returns, or the signal would be delivered then.
    timespec zero{};
    sigtimedwait(&block, nullptr, &zero);  // drop a SIGPIPE of ours
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  // Both outputs are watched at once. Reading one to its end first could hang if the child blocked
  // on a full pipe for the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished output drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_fds;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  // Waits for the child to end and reaps it, starting over when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (start_error) *start_error = errno;
      return std::nullopt;
    }
  }
  // Input that was not fully written counts as a failed run, even if the child exited with status
  // 0.
  if (write_failed) {
    if (start_error) *start_error = EPIPE;
    return std::nullopt;
  }
  // The status is an exit code or a signal number, and only this flag tells them apart: 9 may be
  // exit code 9 or SIGKILL.
  run.exited = WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return run;
}

// A negative decoding result becomes U+FFFD, so program output can be shown as valid UTF-8.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    int32_t cp = decode_utf8(p, end);
    append_utf8(out, cp < 0 ? 0xFFFD : static_cast<uint32_t>(cp));
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The password a dialog printed, trimmed; none when it did not give one.
std::optional<SecretBytes> ask_password(const fs::path& program, const std::vector<std::string>& args) {
  auto run = run_program(program, args, std::nullopt);
  // A dialog that is missing, killed or left with a nonzero status gives no password. Output it
  // printed is wiped even then.
  if (!run || !run->exited || run->status != 0) {
    if (run) secure_wipe(run->out.data(), run->out.size());
    return std::nullopt;
  }
  std::string text = utf8_lossy(run->out);
  secure_wipe(run->out.data(), run->out.size());
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  // Confirming an empty field still yields a password, of length zero, which differs from none.
  SecretBytes pw(as_bytes(std::string_view(text).substr(b, e - b)));
  secure_wipe(text.data(), text.size());
  return pw;
}

// An explicit bundle type in the settings wins; Unknown means use the type of the running program.
BundleType bundle_of(const InstallSettings& s) {
  return s.bundle == BundleType::Unknown ? current_bundle_type() : s.bundle;
}

// ---- AppImage ----

bool has_appimage_extension(std::string_view path) { return fs::path(std::string(path)).extension() == ".AppImage"; }

// The first regular-file entry named *.AppImage, its data written by us into
// `out` (a new file with `mode`). No such entry: NoBinaryInArchive.
Result<void, UpdaterError> unpack_appimage(ByteView bytes, const fs::path& out, mode_t mode, uint64_t cap) {
  // The deleter frees the reader on every return path.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  if (!a) return err(io_error(ENOMEM));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return err(io_error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable archive"));
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    // The end of the archive and a fatal error both stop the search, so an archive broken before
    // any match gives NoBinaryInArchive. An entry that merely failed is skipped.
    if (rc == ARCHIVE_EOF || rc == ARCHIVE_FATAL) break;
    if (rc < ARCHIVE_WARN || entry == nullptr) continue;
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || !has_appimage_extension(name)) continue;
    // Links, folders and devices are never taken, whatever their name.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    // Refuses by the declared size before reading. The loop below counts real bytes as well, since
    // an entry need not declare a size.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(cap))
      return err(io_error("the AppImage in the archive is larger than allowed"));
    Bytes data;
    char buf[65536];
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) return err(io_error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error"));
      if (data.size() + static_cast<size_t>(n) > cap)
        return err(io_error("the AppImage in the archive is larger than allowed"));
      data.insert(data.end(), buf, buf + n);
    }
    // The file is created only once the whole entry has been read, so a read error leaves no
    // partial program.
    if (auto w = write_new_file(out, data, mode); !w) return err(io_error(w.error()));
    return {};
  }
  return err(UpdaterError::of(K::NoBinaryInArchive));
}

Result<void, UpdaterError> replace_appimage(const Update& u, ByteView bytes, const InstallSettings& s) {
  const fs::path& target = u.install_path;
  struct stat prog {};
  if (::lstat(target.c_str(), &prog) != 0) return err(io_error(errno));
  std::optional<TempDir> dir;
  for (const fs::path& loc : temp_locations(target)) {
    auto made = TempDir::create(loc, "talvir-appimage-");
    if (!made) return err(io_error(made.error()));
    struct stat st {};
    if (::stat(made->path().c_str(), &st) != 0) return err(io_error(errno));
    // rename cannot cross file systems, so a temporary folder is usable only on the device that
    // holds the program.
    if (st.st_dev != prog.st_dev) continue;  // removed as `made` goes
    if (::chmod(made->path().c_str(), 0700) != 0) return err(io_error(errno));
    dir.emplace(std::move(*made));
    break;
  }
  if (!dir) return err(UpdaterError::of(K::TempDirOtherMount));
  // Keeps the permission bits of the old program and drops the file type bits.
  mode_t mode = prog.st_mode & 07777;

  // The new program is complete on disk before the old one is moved away,
  // so that a failure here leaves the running program where it was.
  fs::path fresh = dir->path() / "new_app.AppImage";
  // The gzip signature followed by the deflate method byte. Other content is taken to be the
  // AppImage itself and written unchanged.
  bool gz = bytes.size() >= 3 && bytes[0] == 0x1f && bytes[1] == 0x8b && bytes[2] == 0x08;
  if (gz) {
    log(LogLevel::Debug, "extracting AppImage");
    TALVIR_TRY_VOID(unpack_appimage(bytes, fresh, mode, s.entry_cap));
  } else {
    log(LogLevel::Debug, "rewriting AppImage");
    if (auto w = write_new_file(fresh, bytes, mode); !w) return err(io_error(w.error()));
  }
  fs::path backup = dir->path() / "current_app.AppImage";
  // From here until the next rename succeeds, no program exists under the target name, so a
  // failure there must put the backup back.
  if (::rename(target.c_str(), backup.c_str()) != 0) return err(io_error(errno));
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    int e = errno;
    // If restoring fails too, this newer error is returned; otherwise the caller gets the one from
    // the failed replacement.
    if (::rename(backup.c_str(), target.c_str()) != 0) return err(io_error(errno));
    (void)sync_dir(target.parent_path());
    return err(io_error(e));
  }
  // The program's folder holds the new name on disk before the backup goes
  // with its folder: a power loss in between must leave a program there.
  if (auto synced = sync_dir(target.parent_path()); !synced) return err(io_error(synced.error().code));
  return {};
}

// The privileged step's own refusal, told apart from any status of the
// installer by its line on standard error.
bool package_changed(const ProgramRun& run) {
  return run.exited && run.status == kPackageChangedStatus && run.err.find(kPackageChangedLine) != std::string::npos;
}

}  // namespace

// An entry in the table wins; any other name is looked for in /usr/bin, so PATH plays no part.
fs::path program_path(const ProgramTable& table, std::string_view name) {
  if (auto it = table.find(name); it != table.end()) return it->second;
  return fs::path("/usr/bin") / std::string(name);
}

bool is_deb_package(ByteView bytes) {
  // Must be longer than the magic: a file holding the magic alone is refused.
  return bytes.size() > kDebMagic.size() && std::memcmp(bytes.data(), kDebMagic.data(), kDebMagic.size()) == 0;
}

bool is_rpm_package(ByteView bytes) {
  static constexpr uint8_t kLead[] = {0xED, 0xAB, 0xEE, 0xDB};
  return bytes.size() >= kRpmMinSize && std::memcmp(bytes.data(), kLead, sizeof kLead) == 0;
}

// The order is the order of trial. With TMPDIR unset, HOME=/home/u and the program at
// /opt/app/x.AppImage, and no XDG_CACHE_HOME, it is /tmp, /home/u/.cache, /opt/app. A relative
// XDG_CACHE_HOME is ignored in favour of HOME. The program's own folder comes last.
std::vector<fs::path> temp_locations(const fs::path& install_path) {
  std::vector<fs::path> out;
  const char* tmp = std::getenv("TMPDIR");
  out.emplace_back(tmp && *tmp ? tmp : "/tmp");
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache && *cache == '/')
    out.emplace_back(cache);
  else if (home && *home)
    out.push_back(fs::path(home) / ".cache");
  if (!install_path.empty() && install_path.has_parent_path()) out.push_back(install_path.parent_path());
  return out;
}

std::optional<UpdaterError> apt_get_failure(std::string_view installer, const ProgramRun& run) {
  // Only apt-get's exit status 100, its error status, is reported with its output. Other failures
  // return none and leave the decision to the caller.
  if (installer != "apt-get" || !run.exited || run.status != 100) return std::nullopt;
  std::string text = utf8_lossy(run.err);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A carriage return is dropped only when a line feed follows it, so a last line without one
    // keeps it. A closing line feed adds no empty line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Keeps the last 12 lines: of 15 lines, those from index 3 on.
  size_t from = lines.size() > 12 ? lines.size() - 12 : 0;
  std::string joined;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) joined += '\n';
    joined += lines[i];
  }
  // The first 2,000 scalar values: cut before the 2,001st lead byte.
  size_t count = 0, cut = joined.size();
  for (size_t i = 0; i < joined.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut cannot split
    // one.
    if ((static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) continue;
    if (count++ == 2000) {
      cut = i;
      break;
    }
  }
  joined.resize(cut);
  return UpdaterError::of(K::AptGetFailed, std::move(joined));
}

// Tries pkexec, then sudo with a password from a dialog, then plain sudo. A changed package or an
// apt-get error ends the series at once, since another way to root would not cure it; other
// nonzero results go on to the next way. The temporary folder lives until the return, so every
// attempt finds the package.
Result<void, UpdaterError> run_elevated_install(const Update& u, ByteView bytes, std::string_view installer,
                                                const std::vector<std::string>& installer_args,
                                                std::string_view extension, const InstallSettings& s) {
  std::optional<TempDir> dir;
  fs::path package;
  std::string prefix = "talvir-update-" + std::string(extension) + "-";
  for (const fs::path& loc : temp_locations(u.install_path)) {
    auto made = TempDir::create(loc, prefix);
    // Unlike the AppImage path, a location that cannot be used is passed over, and only running
    // out of them is an error.
    if (!made) continue;
    fs::path p = made->path() / ("package." + std::string(extension));
    if (!write_new_file(p, bytes, 0600)) continue;  // the folder goes with `made`
    dir.emplace(std::move(*made));
    package = std::move(p);
    break;
  }
  if (!dir) return err(UpdaterError::of(K::NoTempDir));

  // After the script text, a shell takes the first argument as $0. The script thus sees the hash
  // as $1, the size as $2, the path as $3, the extension as $4, the installer as $5 and the
  // installer's own arguments after that. Hash and size come from the bytes in memory, not from
  // the file.
  std::vector<std::string> command = {std::string(kPrivilegedShell),
                                      "-c",
                                      std::string(kVerifiedInstallScript),
                                      "talvir-update",
                                      hex_encode(crypto::sha256(bytes)),
                                      std::to_string(bytes.size()),
                                      package.string(),
                                      std::string(extension),
                                      program_path(s.programs, installer).string()};
  command.insert(command.end(), installer_args.begin(), installer_args.end());
  const UpdaterError changed = UpdaterError::of(K::PackageChanged);

  if (auto run = run_program(program_path(s.programs, "pkexec"), command, std::nullopt)) {
    if (package_changed(*run)) return err(changed);
    if (auto e = apt_get_failure(installer, *run)) return err(std::move(*e));
    if (run->exited && run->status == 0) {
      log(LogLevel::Debug, "installed {} with pkexec", package.string());
      return {};
    }
  }

  std::optional<SecretBytes> password = ask_password(
      program_path(s.programs, "zenity"),
      {"--password", "--title=Authentication Required", "--text=Enter your password to install the update:"});
  if (!password)
    password =
        ask_password(program_path(s.programs, "kdialog"), {"--password", "Enter your password to install the update:"});
  if (password) {
    // -k: a cached credential would let sudo pass the password line on to
    // the installer's standard input.
    std::vector<std::string> args = {"-k", "-S"};
    args.insert(args.end(), command.begin(), command.end());
    // With -S, sudo reads the password from standard input up to a line feed.
    password->append(as_bytes(std::string_view("\n")));
    int start_error = 0;
    auto run = run_program(program_path(s.programs, "sudo"), args, ByteView(*password), &start_error);
    password->clear();
    // Once a password was given, a sudo that cannot be run, or does not take the whole password,
    // ends the install here; plain sudo is not tried.
    if (!run) return err(io_error(start_error != 0 ? start_error : EIO));
    if (package_changed(*run)) return err(changed);
    if (auto e = apt_get_failure(installer, *run)) return err(std::move(*e));
    if (run->exited && run->status == 0) {
      log(LogLevel::Debug, "installed {} with GUI sudo", package.string());
      return {};
    }
  }

  int start_error = 0;
  // The child's standard input is /dev/null here, so sudo must ask on the terminal if it needs a
  // password.
  auto run = run_program(program_path(s.programs, "sudo"), command, std::nullopt, &start_error);
  if (!run) return err(io_error(start_error != 0 ? start_error : EIO));
  if (package_changed(*run)) return err(changed);
  if (auto e = apt_get_failure(installer, *run)) return err(std::move(*e));
  if (run->exited && run->status == 0) {
    log(LogLevel::Debug, "installed {} with sudo", package.string());
    return {};
  }
  return err(UpdaterError::of(K::InstallFailed));
}

Result<void, UpdaterError> install_linux_update(const Update& u, ByteView bytes, const InstallSettings& s) {
  switch (bundle_of(s)) {
    case BundleType::Deb:
      // The format is checked before anything is written or root is asked for.
      if (!is_deb_package(bytes)) {
        log(LogLevel::Warn, "update is not a valid deb package");
        return err(UpdaterError::of(K::BadPackageFormat));
      }
      // --no-remove makes apt-get stop rather than remove other packages, and -- ends its options.
      return run_elevated_install(u, bytes, "apt-get", {"install", "--yes", "--no-remove", "--"}, "deb", s);
    case BundleType::Rpm:
      if (!is_rpm_package(bytes)) return err(UpdaterError::of(K::BadPackageFormat));
      return run_elevated_install(u, bytes, "rpm", {"-U"}, "rpm", s);
    // Every type other than deb and rpm takes the AppImage path, including a type that is still
    // unknown.
    default: return replace_appimage(u, bytes, s);
  }
}

}  // namespace talvir::updater
