#pragma once
// Puts a downloaded, already verified update in place: a Debian or RPM
// package through apt-get or rpm with administrator rights, or the AppImage
// replaced in place. Blocks while the installer and any password dialog run.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "updater/check.h"

namespace talvir::updater {

// Where the installer finds "pkexec", "zenity", "kdialog", "sudo",
// "apt-get" and "rpm". Empty: the fixed system paths under /usr/bin; the
// search path is never used. Only test builds and automation runs fill it.
using ProgramTable = std::map<std::string, std::filesystem::path, std::less<>>;
std::filesystem::path program_path(const ProgramTable& table, std::string_view name);

struct InstallSettings {
  ProgramTable programs;
  BundleType bundle = BundleType::Unknown;  // Unknown: the program's marker
  // The longest AppImage accepted from a tar.gz bundle.
  uint64_t entry_cap = 512ull * 1024 * 1024;
};

inline constexpr std::string_view kDebMagic = "!<arch>\ndebian-binary";
inline constexpr size_t kRpmMinSize = 97;

bool is_deb_package(ByteView bytes);
bool is_rpm_package(ByteView bytes);

// The temporary locations in their order: TMPDIR (else /tmp), the user's
// cache folder when known, the folder of `install_path`.
std::vector<std::filesystem::path> temp_locations(const std::filesystem::path& install_path);

struct ProgramRun {
  bool exited = false;  // false: ended by a signal
  int status = 0;
  std::string out;
  std::string err;
};

// What root runs through pkexec or sudo: the user's package file is never
// trusted, since any process of the same user may replace it at any moment.
// The step copies it into a folder of its own (mode 0700 in the sticky
// /var/tmp, where nobody else may rename or enter it) and runs the installer
// on the copy only when the copy has the verified length and SHA-256;
// otherwise it says kPackageChangedLine and exits with kPackageChangedStatus,
// installing nothing. Only a regular file is read, never through a link and
// never waiting on it, and never more than the verified length: a link to a
// device or a pipe at the package path cannot fill root's folder or hold the
// step. Arguments after the script: "talvir-update", the digest (lower-case
// hex), the length in bytes, the package path, its extension, then the
// installer and its arguments; the copy's path is added last. One line, so
// that every run logs as one line.
inline constexpr std::string_view kPrivilegedShell = "/bin/sh";
inline constexpr int kPackageChangedStatus = 65;
inline constexpr std::string_view kPackageChangedLine = "talvir-update: the package changed after it was verified";
inline constexpr std::string_view kVerifiedInstallScript =
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin; umask 077; want=$1; len=$2; pkg=$3; ext=$4; shift 4; "
    "case $ext in deb|rpm) ;; *) exit 1;; esac; case $len in ''|*[!0-9]*) exit 1;; esac; "
    "d=$(mktemp -d /var/tmp/talvir-update.XXXXXX) || exit 1; copy=$d/package.$ext; "
    "changed() { rm -rf -- \"$d\"; echo 'talvir-update: the package changed after it was verified' >&2; exit 65; }; "
    "{ [ -f \"$pkg\" ] && [ ! -h \"$pkg\" ]; } || changed; "
    "dd if=\"$pkg\" of=\"$copy\" bs=65536 count=\"$len\" iflag=count_bytes,nofollow,nonblock status=none "
    "2>/dev/null || changed; "
    "[ \"$(stat -c %s -- \"$copy\")\" = \"$len\" ] || changed; "
    "got=$(sha256sum -- \"$copy\") || got=; [ \"${got%% *}\" = \"$want\" ] || changed; "
    "\"$@\" \"$copy\"; s=$?; rm -rf -- \"$d\"; exit $s";

// AptGetFailed with apt-get's last 12 standard-error lines (at most 2,000
// characters) when the installer is apt-get and the run exited with 100.
std::optional<UpdaterError> apt_get_failure(std::string_view installer, const ProgramRun& run);

Result<void, UpdaterError> install_linux_update(const Update& u, ByteView bytes, const InstallSettings& s = {});

Result<void, UpdaterError> run_elevated_install(const Update& u, ByteView bytes, std::string_view installer,
                                                const std::vector<std::string>& installer_args,
                                                std::string_view extension, const InstallSettings& s);

}  // namespace talvir::updater
