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

// AptGetFailed with apt-get's last 12 standard-error lines (at most 2,000
// characters) when the installer is apt-get and the run exited with 100.
std::optional<UpdaterError> apt_get_failure(std::string_view installer, const ProgramRun& run);

Result<void, UpdaterError> install_linux_update(const Update& u, ByteView bytes, const InstallSettings& s = {});

Result<void, UpdaterError> run_elevated_install(const Update& u, ByteView bytes, std::string_view installer,
                                                const std::vector<std::string>& installer_args,
                                                std::string_view extension, const InstallSettings& s);

}  // namespace talvir::updater
