#pragma once
// The page's only ways to touch local files: file dialogs, dropped files, the
// avatar image, invitation images, temporary open paths and opening a file
// with the desktop.
//
// Every command that reads or writes a file takes only paths this process
// handed out itself: chosen in one of its dialogs, dropped onto its window,
// or prepared by prepare_open_path. Anything else is refused before the file
// system is touched, so a page that has been made to misbehave cannot read or
// open arbitrary files through these commands.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "core/bridge/records/app_state.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/command.h"

typedef struct _GtkFileFilter GtkFileFilter;

namespace talvir::desktop {

// True when `text` holds a NUL: such a name or path is refused everywhere.
bool holds_nul(std::string_view text);

// The paths handed out in this process, compared byte for byte; a path
// holding a NUL is never granted.
class PathGrants {
 public:
  static PathGrants& process();
  // Saved or prepared paths: openable with the desktop and writable by the core.
  void allow_open(std::string path);
  // Chosen in an open dialog or dropped onto the window.
  void allow_read(std::string path);
  bool may_open(std::string_view path) const;
  bool may_write(std::string_view path) const { return may_open(path); }
  bool may_read(std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> open_;
  std::set<std::string, std::less<>> read_;
};

void allow_open_path(std::string path);

inline constexpr uint64_t kAvatarFileMax = 33554432;
inline constexpr size_t kPickManyMax = 10;
inline constexpr std::string_view kImageExtensions[] = {"png", "jpg", "jpeg", "webp", "gif", "bmp", "tif", "tiff"};

// The text after the last full stop of the last component; none without one,
// when the only full stop leads the component, for "..", or when empty.
std::optional<std::string_view> path_extension(std::string_view path);
// Trailing full stops and spaces dropped first, then compared without case.
bool extension_blocked(std::string_view path);
// The first bytes of a file the desktop looks at to tell its type.
inline constexpr size_t kContentSniffBytes = 4096;
// The content type the desktop gives a file of this name that starts with
// `head` is one the blocked extensions have, or a sub-class of one.
bool content_type_blocked(std::string_view path, ByteView head);

// Starts `program` (through PATH) with one argument and the standard streams
// on the null device; true when it exits with status 0.
bool run_with_null_streams(const char* program, const std::string& argument);

// The guarded opening of a granted path with "xdg-open".
bool open_with_os(std::string_view path, const PathGrants& grants = PathGrants::process());

std::optional<core::records::PickedFileDTO> describe_local_file(std::string_view path);
std::optional<Bytes> read_avatar_image(std::string_view path);

// XDG user directory ("DOCUMENTS", "DOWNLOAD", "PICTURES") from user-dirs.dirs
// in the XDG configuration directory; none when it does not name it.
std::optional<std::string> xdg_user_dir(std::string_view name);
// HOME when set and not empty, else the password database's entry.
std::optional<std::string> home_dir();
// The named user folder when it exists, else the home folder; none when
// neither does (the dialog then keeps the toolkit's own start).
std::optional<std::string> image_picker_start_dir();
std::optional<std::string> save_dialog_start_dir();
// The image picker's one filter: the image extensions in either case, named
// in the current language. The caller owns the floating reference.
GtkFileFilter* image_file_filter();
// A local path for a file URL with no host or "localhost"; none otherwise.
std::optional<std::string> local_path_of_uri(const char* uri);

// The folder that holds this process's temporary open folder: the user's
// runtime folder (XDG_RUNTIME_DIR, memory on most systems) when it is a
// private folder of this user, else TMPDIR, else /tmp.
std::filesystem::path open_dir_parent();
// Every folder that may hold temporary open folders: the runtime folder and
// the temporary folder, where earlier runs may have left theirs.
std::vector<std::filesystem::path> open_dir_parents();
// Removes this user's "talvir-open-<pid>" folders in `parents`, with the
// plaintext saved in them: this process's own and those whose process has
// gone; a running copy's folder stays. Links and other users' folders are
// left alone. Answers how many were removed.
size_t remove_open_dirs(const std::vector<std::filesystem::path>& parents);

// Temporary paths for opening an attachment: "talvir-open-<pid>" under
// open_dir_parent(), made private to this user without following links.
class OpenPathPreparer {
 public:
  // The folder is found anew at each path, as remove_open_dirs finds it: what
  // is prepared is always where the removal looks.
  OpenPathPreparer() = default;
  explicit OpenPathPreparer(std::filesystem::path dir) : dir_(std::move(dir)) {}
  static OpenPathPreparer& process();
  // The new path (granted for opening), or none when the directory cannot be
  // made private; the counter moves only on success.
  std::optional<std::string> prepare(std::string_view suggested, PathGrants& grants = PathGrants::process());
  std::filesystem::path dir() const;

 private:
  std::filesystem::path dir_;  // none: this process's folder under open_dir_parent()
  std::atomic<uint64_t> counter_{0};
};
// The last component of `suggested`, "attachment.bin" when it has none.
std::string open_base_name(std::string_view suggested);
// Creates `dir` (and missing parents) as a directory of this user with mode
// 0700; refuses a link, another owner's directory or anything but a directory.
bool make_private_dir(const std::filesystem::path& dir);

// Records the paths of files dropped onto the window as readable; main thread.
void install_drop_watch();
// Ends every dialog still open as cancelled (at exit, so no worker waits on).
void cancel_pending_dialogs();

void register_file_commands(shell::CommandTable& table);

}  // namespace talvir::desktop
