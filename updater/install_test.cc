/*
 * Drives install_linux_update end to end with stub programs in place of pkexec, sudo, zenity,
 * kdialog, apt-get and rpm, and compares the stubs' log of calls with the exact order expected.
 * The Install fixture points the temporary and cache folders at its own directories, so a test can
 * count what an install leaves behind, and it gathers the logged warnings. The AppImage fixture
 * builds on it with an existing program file, whose content and mode show whether the replacement
 * or the restore worked. Package tests put a file's swap, change or exit status into the stubs
 * first, then check both the error and which programs ran.
 */
#include "updater/install.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "updater/log.h"
#include "updater/test_programs.h"
#include "updater/testing/test_signer.h"

// Every fsync of the updater's code in this test program passes here (the
// program is linked with --wrap=fsync), so that a test can see what was on
// disk at the moment a folder was synced.
namespace {
// Empty except while a test watches syncs. A hook that captures a test's locals must be cleared
// before they go out of scope, since later syncs would still call it.
std::function<void(int)> on_fsync;
}
// The linker binds this name to the original fsync. Both names need C linkage, because --wrap
// matches the plain symbol names.
extern "C" int __real_fsync(int fd);
// The hook runs before the real sync, so it sees the disk's state as the caller left it when it
// asked for the sync.
extern "C" int __wrap_fsync(int fd) {
  if (on_fsync) on_fsync(fd);
  return __real_fsync(fd);
}

namespace talvir::updater {
namespace {

namespace fs = std::filesystem;
using K = UpdaterErrorKind;
using testing::ProgramStubs;
using testing::TestSigner;

std::string slurp(const fs::path& p) { return TestSigner::slurp(p); }

// GoogleTest builds a new fixture for each test, so the stubs, folders and warnings start fresh
// every time.
class Install : public ::testing::Test {
 protected:
  // The environment is process-wide and the log sink holds `this`, so both must be undone in
  // TearDown.
  void SetUp() override {
    root_ = stubs_.dir() / "work";
    tmp_ = root_ / "tmp";
    cache_ = root_ / "cache";
    fs::create_directories(tmp_);
    fs::create_directories(cache_);
    // Kept apart from tmp and cache: it is the third temporary location, and a test can then tell
    // which of the three was used.
    fs::create_directories(root_ / "app");
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    // Only the path is set here; no file exists at it until the AppImage fixture writes one.
    update_.install_path = root_ / "app" / "talvir.AppImage";
    previous_sink_ = set_log_sink([this](LogLevel l, std::string_view, std::string_view text) {
      if (l == LogLevel::Warn) warnings_.emplace_back(text);
    });
  }
  void TearDown() override {
    // The sink captured this fixture, so the former one must be back before the fixture is
    // destroyed.
    set_log_sink(previous_sink_);
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_CACHE_HOME");
  }
  // The table sends every program lookup to the stubs. The bundle type is given outright, so the
  // marker built into the program plays no part.
  InstallSettings settings(BundleType b) const {
    InstallSettings s;
    s.programs = stubs_.table();
    s.bundle = b;
    return s;
  }
  // The log with every package path written as PKG.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    // The six random characters differ on each run and would defeat an exact comparison. For
    // example ".../tmp/talvir-update-rpm-Ab12Cd/package.rpm" becomes "PKG". The pattern takes no
    // spaces, so it stays within one argument. Root's own copy under /var/tmp has a dot after
    // "talvir-update" and does not match.
    static const std::regex pkg(R"([^ ]*/talvir-update-(deb|rpm)-[A-Za-z0-9]{6}/package\.(deb|rpm))");
    for (auto& line : stubs_.calls()) out.push_back(std::regex_replace(line, pkg, "PKG"));
    return out;
  }
  // Counts direct children only, hidden ones included. The iterator throws if the folder does not
  // exist.
  static size_t entries(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
  }
  // A real Debian package, built by dpkg-deb.
  Bytes deb() {
    fs::path src = root_ / "debsrc";
    fs::create_directories(src / "DEBIAN");
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before dpkg-deb reads it.
    std::ofstream(src / "DEBIAN" / "control") << "Package: talvir-probe\nVersion: 1.2.3\nArchitecture: all\n"
                                                 "Maintainer: t <t@example.invalid>\nDescription: probe\n";
    fs::path out = root_ / "probe.deb";
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(TestSigner::run({"dpkg-deb", "--build", src.string(), out.string()}));
    std::string s = slurp(out);
    return Bytes(s.begin(), s.end());
  }

  ProgramStubs stubs_;
  fs::path root_, tmp_, cache_;
  Update update_;
  LogSink previous_sink_;
  std::vector<std::string> warnings_;
};

// `n` must be at least 4, as the first four bytes are written without a check. The rest stays
// zero, so it passes for an RPM by shape only and could not really be installed.
Bytes rpm_bytes(size_t n) {
  Bytes b(n, 0);
  b[0] = 0xED, b[1] = 0xAB, b[2] = 0xEE, b[3] = 0xDB;
  return b;
}

TEST_F(Install, PackageShapesAreCheckedBeforeAnyFolderOrProgram) {
  Bytes package = deb();
  ASSERT_TRUE(is_deb_package(package));
  // The Debian magic is 21 bytes: 8 for "!<arch>\n" and 13 for "debian-binary". Twenty bytes are
  // therefore one short, and index 20 below is the magic's last byte.
  Bytes twenty(package.begin(), package.begin() + 20);
  Bytes wrong21 = package;
  wrong21[20] ^= 0x20;
  for (const Bytes& bad : {twenty, wrong21}) {
    // Cleared per input, so that each bad shape must log exactly one warning of its own.
    warnings_.clear();
    auto r = install_linux_update(update_, bad, settings(BundleType::Deb));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, K::BadPackageFormat);
    EXPECT_EQ(describe_updater_error(r.error()), "invalid updater binary format");
    EXPECT_EQ(warnings_, std::vector<std::string>{"update is not a valid deb package"});
  }
  // One byte under kRpmMinSize; the 97 bytes used further down are the smallest size accepted.
  auto short_rpm = install_linux_update(update_, rpm_bytes(96), settings(BundleType::Rpm));
  ASSERT_FALSE(short_rpm.ok());
  EXPECT_EQ(short_rpm.error().kind, K::BadPackageFormat);
  EXPECT_EQ(entries(tmp_), 0u);
  EXPECT_TRUE(calls().empty());

  ASSERT_TRUE(install_linux_update(update_, rpm_bytes(97), settings(BundleType::Rpm)).ok());
  // In "PKG rpm rpm -U" the first "rpm" is the extension and the second the installer. Mode 600
  // follows from the script's umask 077, and 700 from mktemp -d.
  EXPECT_EQ(calls(), (std::vector<std::string>{"pkexec /bin/sh -c SCRIPT talvir-update DIGEST 97 PKG rpm rpm -U",
                                               "rpm -U COPY", "package mode 600 folder 700 size 97"}));
  EXPECT_EQ(entries(tmp_), 0u);  // the package's folder is gone
}

TEST_F(Install, DebianPackageGoesToAptGetUnderPkexec) {
  Bytes package = deb();
  ASSERT_TRUE(install_linux_update(update_, package, settings(BundleType::Deb)).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"pkexec /bin/sh -c SCRIPT talvir-update DIGEST " +
                                                   std::to_string(package.size()) +
                                                   " PKG deb apt-get install --yes --no-remove --",
                                               "apt-get install --yes --no-remove -- COPY",
                                               "package mode 600 folder 700 size " + std::to_string(package.size())}));
  EXPECT_EQ(entries(tmp_), 0u);
  // apt-get was given root's copy, whose folder went with the step.
  static const std::regex copy_re(R"(-- (/var/tmp/talvir-update\.[A-Za-z0-9]{6})/package\.deb$)");
  std::smatch m;
  // The raw log keeps the real path where calls() shows COPY. Index 1 is apt-get's line, after
  // pkexec's.
  std::string line = stubs_.raw_calls().at(1);
  ASSERT_TRUE(std::regex_search(line, m, copy_re)) << line;
  EXPECT_FALSE(fs::exists(m[1].str()));
}

TEST_F(Install, APackageSwappedAfterVerificationIsRefusedAndNothingInstalled) {
  struct Case {
    const char* name;
    std::string_view swapper;  // the program that swaps the file as it starts
    // The pkexec stub's exit status. With 0 the step runs under it; with 126, pkexec's status for
    // a dismissed dialog, the step does not run there and the password dialogs follow.
    int pkexec;
    std::vector<std::string> calls;
  };
  const std::string step = "/bin/sh -c SCRIPT talvir-update DIGEST 40 PKG deb apt-get install --yes --no-remove --";
  const std::string zen =
      "zenity --password --title=Authentication Required "
      "--text=Enter your password to install the update:";
  // In the second case the list ends at the password: a changed package stops the chain, where a
  // plain sudo failure would lead to one more attempt.
  const std::vector<Case> cases = {
      {"under pkexec", "pkexec", 0, {"pkexec " + step}},
      {"under sudo with zenity's password",
       "sudo",
       126,
       {"pkexec " + step, zen, "sudo -k -S " + step, "password [pw]"}},
  };
  // 21 bytes of magic and 19 of filler make 40, the length in the expected step. The swapped-in
  // package has 21 + 19 bytes too, so it passes the length check and reaches the digest.
  Bytes package(kDebMagic.begin(), kDebMagic.end());
  package.resize(40, 'v');
  // Another well-formed package: only the digest tells them apart.
  std::string other = std::string(kDebMagic) + std::string(19, 'x');
  for (const Case& c : cases) {
    // New stubs per case, so that neither the log nor the exit statuses carry over.
    ProgramStubs stubs;
    stubs.exit_with("pkexec", c.pkexec);
    stubs.print("zenity", "pw");
    stubs.swap_package_before(c.swapper, other);
    InstallSettings s = settings(BundleType::Deb);
    // settings() names the fixture's stubs, so the table must be replaced by this case's own.
    s.programs = stubs.table();
    auto r = install_linux_update(update_, package, s);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, K::PackageChanged) << c.name;
    EXPECT_EQ(describe_updater_error(r.error()),
              "The update package was changed on disk after its signature was checked, so nothing was installed. "
              "Try the update again.")
        << c.name;
    std::vector<std::string> got;
    static const std::regex pkg_re(R"([^ ]*/talvir-update-deb-[A-Za-z0-9]{6}/package\.deb)");
    for (auto& line : stubs.calls()) got.push_back(std::regex_replace(line, pkg_re, "PKG"));
    // apt-get never ran, and no later attempt asked for a password again.
    EXPECT_EQ(got, c.calls) << c.name;
    // rfind with position 0 can match only at the start of the name, so npos means the name lacks
    // this prefix.
    for (auto& e : fs::directory_iterator(tmp_))  // the stubs' own folder is there too
      EXPECT_EQ(e.path().filename().string().rfind("talvir-update-", 0), std::string::npos) << c.name;
  }

  // A plain sudo run that swaps: refused the same way.
  ProgramStubs plain({"sudo", "apt-get"});
  // Only sudo and apt-get are stubbed here, so the install goes straight to sudo without a
  // password dialog.
  plain.swap_package_before("sudo", other);
  InstallSettings s = settings(BundleType::Deb);
  s.programs = plain.table();
  auto r = install_linux_update(update_, package, s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::PackageChanged);
  ASSERT_EQ(plain.calls().size(), 1u);
  EXPECT_EQ(plain.calls()[0].rfind("sudo /bin/sh -c SCRIPT", 0), 0u) << plain.calls()[0];
}

// Bounds the size of files this process and its children write, for a scope.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft one
  // again without privileges. Child processes inherit the limit, which is how it reaches the
  // step's dd.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit l = old_;
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  struct rlimit old_;
};

TEST_F(Install, RootCopiesOnlyARegularFileOfTheVerifiedLength) {
  struct Case {
    const char* name;
    std::string change;  // a shell line on the package path "$a"
    bool installs;
  };
  // Each refusal comes from a different property. The link to the device and the pipe fail the
  // script's -f test, as neither leads to a regular file. The link to the same bytes passes -f but
  // is refused by -h, although its digest would match. The shorter file gives a copy of 39 bytes
  // against 40. For the longer one dd stops after 40 bytes, so the length and digest of the copy
  // are right.
  const std::vector<Case> cases = {
      {"a link to the zero device", "rm -f \"$a\"; ln -s /dev/zero \"$a\"", false},
      {"a named pipe", "rm -f \"$a\"; mkfifo \"$a\"", false},
      {"a link to the same bytes", "cp \"$a\" \"$a.kept\"; mv \"$a\" \"$a.orig\"; ln -s \"$a.kept\" \"$a\"", false},
      {"a shorter file", "truncate -s 39 \"$a\"", false},
      // Root takes the verified length and no more, which is the verified package.
      {"a longer file", "printf 'more' >> \"$a\"", true},
  };
  Bytes package(kDebMagic.begin(), kDebMagic.end());
  package.resize(40, 'v');
  // Were the zero device copied without a bound, the copy would stop here.
  FileSizeLimit bound(64u << 20);
  for (const Case& c : cases) {
    ProgramStubs stubs;
    // The change happens as pkexec starts: after the updater wrote the package, before root's step
    // looks at it.
    stubs.change_package_before("pkexec", c.change);
    InstallSettings s = settings(BundleType::Deb);
    s.programs = stubs.table();
    auto r = install_linux_update(update_, package, s);
    std::vector<std::string> got = stubs.calls();
    ASSERT_FALSE(got.empty()) << c.name;
    if (c.installs) {
      EXPECT_TRUE(r.ok()) << c.name;
      // The first entry, pkexec's line, is left out because it holds the package's random path,
      // which is not replaced by PKG here.
      EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
                (std::vector<std::string>{"apt-get install --yes --no-remove -- COPY",
                                          "package mode 600 folder 700 size 40"}))
          << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, K::PackageChanged) << c.name;
      EXPECT_EQ(got.size(), 1u) << c.name;  // pkexec only: apt-get never ran
    }
  }
}

TEST_F(Install, ElevationFallsBackInItsOrder) {
  struct Case {
    const char* name;
    // Stubs deleted from disk before the run, as if the program were not installed.
    std::vector<std::string_view> missing;
    // Exit statuses of the four stubs.
    int pkexec, zenity, kdialog, sudo;
    // What the dialogs print, which is taken as the password.
    std::string zenity_out, kdialog_out;
    bool ok;
    std::vector<std::string> calls;
  };
  const std::string step = "/bin/sh -c SCRIPT talvir-update DIGEST 30 PKG deb apt-get install --yes --no-remove --";
  const std::string apt = "apt-get install --yes --no-remove -- COPY";
  const std::string pk = "pkexec " + step;
  const std::string zen =
      "zenity --password --title=Authentication Required "
      "--text=Enter your password to install the update:";
  const std::string kde = "kdialog --password Enter your password to install the update:";
  const std::string pkg = "package mode 600 folder 700 size 30";
  // The order is pkexec, then a password from zenity or, if that fails, from kdialog, then sudo
  // with that password, then sudo without one. Trimming removes only the outer whitespace: "
  // s3cret pw \n" reaches sudo as "s3cret pw". A password sudo refuses does not open kdialog as a
  // second try; plain sudo follows at once, and its failure ends the install.
  const std::vector<Case> cases = {
      {"pkexec works", {}, 0, 0, 0, 0, "", "", true, {pk, apt, pkg}},
      {"zenity's password, trimmed, once",
       {},
       126,
       0,
       0,
       0,
       "  s3cret pw \n",
       "",
       true,
       {pk, zen, "sudo -k -S " + step, "password [s3cret pw]", apt, pkg}},
      {"zenity cancelled: kdialog",
       {},
       126,
       1,
       0,
       0,
       "",
       "\tother\n",
       true,
       {pk, zen, kde, "sudo -k -S " + step, "password [other]", apt, pkg}},
      {"no kdialog: plain sudo", {"kdialog"}, 126, 1, 0, 0, "", "", true, {pk, zen, "sudo " + step, apt, pkg}},
      {"sudo with a password refused: plain sudo",
       {},
       126,
       0,
       0,
       1,
       "pw",
       "",
       false,
       {pk, zen, "sudo -k -S " + step, "password [pw]", "sudo " + step}},
      {"no pkexec at all", {"pkexec", "zenity", "kdialog"}, 0, 0, 0, 0, "", "", true, {"sudo " + step, apt, pkg}},
  };
  Bytes package(kDebMagic.begin(), kDebMagic.end());
  package.resize(30, 'x');
  for (const Case& c : cases) {
    ProgramStubs stubs;
    // Done on this case's own stubs, so the next case has the full set again.
    for (std::string_view m : c.missing) fs::remove(stubs.dir() / std::string(m));
    stubs.exit_with("pkexec", c.pkexec);
    stubs.exit_with("zenity", c.zenity);
    stubs.exit_with("kdialog", c.kdialog);
    stubs.exit_with("sudo", c.sudo);
    stubs.print("zenity", c.zenity_out);
    stubs.print("kdialog", c.kdialog_out);
    InstallSettings s = settings(BundleType::Deb);
    s.programs = stubs.table();
    auto r = install_linux_update(update_, package, s);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(describe_updater_error(r.error()), "Failed to install package") << c.name;
    }
    std::vector<std::string> got;
    static const std::regex pkg_re(R"([^ ]*/talvir-update-deb-[A-Za-z0-9]{6}/package\.deb)");
    for (auto& line : stubs.calls()) got.push_back(std::regex_replace(line, pkg_re, "PKG"));
    EXPECT_EQ(got, c.calls) << c.name;
  }
}

TEST_F(Install, AptGetsStatus100EndsTheInstallAtOnce) {
  std::string err;
  // Odd lines end in CRLF and even ones in LF, so the expected text also proves that both endings
  // are reduced to one newline.
  for (int i = 1; i <= 30; ++i) err += "E: line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  stubs_.complain("apt-get", err);
  // The script exits with its installer's status, so apt-get's 100 comes back through pkexec to
  // the updater.
  stubs_.exit_with("apt-get", 100);
  Bytes package(kDebMagic.begin(), kDebMagic.end());
  package.push_back('x');
  auto r = install_linux_update(update_, package, settings(BundleType::Deb));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::AptGetFailed);
  std::string want;
  // The last 12 of 30 lines are 19 to 30, joined by newlines with none at the end.
  for (int i = 19; i <= 30; ++i) want += (i > 19 ? "\n" : "") + std::string("E: line ") + std::to_string(i);
  EXPECT_EQ(describe_updater_error(r.error()), want);
  EXPECT_EQ(calls().size(), 3u);  // pkexec, apt-get, its package: no password dialog

  // rpm's 100 is only a failed attempt.
  stubs_.complain("rpm", err);
  stubs_.exit_with("rpm", 100);
  // With both dialogs cancelled the install goes on to plain sudo, where rpm fails again, and the
  // result is the general error without rpm's own text.
  stubs_.exit_with("zenity", 1);
  stubs_.exit_with("kdialog", 1);
  auto rpm = install_linux_update(update_, rpm_bytes(97), settings(BundleType::Rpm));
  ASSERT_FALSE(rpm.ok());
  EXPECT_EQ(rpm.error().kind, K::InstallFailed);
}

TEST(AptGetFailure, KeepsTheLastLinesAndTheFirst2000Characters) {
  // A single line of 3000 characters is within the 12-line limit, so only the limit of 2000
  // characters cuts it.
  ProgramRun run{true, 100, "", std::string(3000, 'e')};
  auto long_line = apt_get_failure("apt-get", run);
  ASSERT_TRUE(long_line);
  EXPECT_EQ(long_line->text, std::string(2000, 'e'));
  run.err = "a\r\nb\n\xff\n";
  // The invalid byte FF becomes U+FFFD, the three bytes EF BF BD, so the message is valid UTF-8.
  EXPECT_EQ(apt_get_failure("apt-get", run)->text, "a\nb\n\xEF\xBF\xBD");
  // Two-byte characters are counted as one each.
  run.err.clear();
  // 1500 characters in 3000 bytes are under the limit and stay whole; a limit counted in bytes
  // would have cut them.
  for (int i = 0; i < 1500; ++i) run.err += "\xD0\xB6";
  EXPECT_EQ(apt_get_failure("apt-get", run)->text.size(), 3000u);
  EXPECT_FALSE(apt_get_failure("rpm", run));
  EXPECT_FALSE(apt_get_failure("apt-get", ProgramRun{true, 1, "", "x"}));
  EXPECT_FALSE(apt_get_failure("apt-get", ProgramRun{false, 100, "", "x"}));  // a signal
}

TEST_F(Install, AnUnwritableTmpdirMovesThePackageToTheCache) {
  // Unwritable even for root.
  ::setenv("TMPDIR", "/proc", 1);
  Bytes package = rpm_bytes(100);
  stubs_.complain("rpm", "");
  ASSERT_TRUE(install_linux_update(update_, package, settings(BundleType::Rpm)).ok());
  // Taken from the stubs directly, since the fixture's calls() would replace the folder's path by
  // PKG.
  auto log = stubs_.calls();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("work/cache/talvir-update-rpm-"), std::string::npos) << log[0];
  EXPECT_EQ(entries(cache_), 0u);

  ::setenv("XDG_CACHE_HOME", "/proc/none", 1);
  // With TMPDIR still at /proc, the cache below it and the program's folder in /proc/self, none of
  // the three locations can take a new folder.
  Update nowhere = update_;
  nowhere.install_path = "/proc/self/talvir.AppImage";
  auto r = install_linux_update(nowhere, package, settings(BundleType::Rpm));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(describe_updater_error(r.error()), "failed to create temporary directory");
}

class AppImage : public Install {
 protected:
  void SetUp() override {
    // Must come first: it creates the app folder and sets the install path written next.
    Install::SetUp();
    std::ofstream(update_.install_path) << "old program";
    ::chmod(update_.install_path.c_str(), 0755);
  }
  // Entries are archived in argument order, all the files before all the links. The tests for the
  // first match depend on that order.
  Bytes targz(const std::vector<std::pair<std::string, std::string>>& files,
              const std::vector<std::pair<std::string, std::string>>& links = {}) {
    fs::path src = root_ / "bundle";
    // A test may call this several times; entries of the former bundle must not remain.
    fs::remove_all(src);
    fs::create_directories(src);
    std::vector<std::string> args = {"tar", "czf", (root_ / "bundle.tar.gz").string(), "-C", src.string()};
    for (auto& [name, content] : files) {
      std::ofstream(src / name) << content;
      args.push_back(name);
    }
    for (auto& [name, to] : links) {
      // tar stores the link itself and not its target's content, so the target need not exist or
      // be readable.
      fs::create_symlink(to, src / name);
      args.push_back(name);
    }
    EXPECT_TRUE(TestSigner::run(args));
    std::string s = slurp(root_ / "bundle.tar.gz");
    return Bytes(s.begin(), s.end());
  }
  mode_t mode() const {
    struct stat st {};
    ::stat(update_.install_path.c_str(), &st);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }
};

TEST_F(AppImage, PlainBytesReplaceTheProgramAndKeepItsMode) {
  // A Debian package too, but this build is no Debian one.
  Bytes bytes(kDebMagic.begin(), kDebMagic.end());
  // Passes the Debian shape check, yet must be installed as plain bytes: the bundle type in the
  // settings decides.
  bytes.push_back('!');
  ASSERT_TRUE(install_linux_update(update_, bytes, settings(BundleType::AppImage)).ok());
  EXPECT_EQ(slurp(update_.install_path), std::string(kDebMagic) + "!");
  EXPECT_EQ(mode(), 0755u);
  EXPECT_EQ(entries(tmp_), 0u);  // the backup went with its folder
  EXPECT_TRUE(calls().empty());
}

TEST_F(AppImage, TheProgramsFolderIsSyncedAfterTheSwapWhileTheBackupStillExists) {
  struct Synced {
    std::string program;
    size_t backups = 0;
  };
  std::vector<Synced> synced;
  fs::path folder = update_.install_path.parent_path();
  on_fsync = [&](int fd) {
    std::error_code ec;
    // Turns the descriptor into a path, so that syncs of other files can be told apart and
    // ignored. The kernel reports the path with links resolved, so the comparison needs a work
    // folder whose path has no symbolic links.
    fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || p != folder) return;
    Synced now{slurp(update_.install_path), 0};
    for (auto& d : fs::directory_iterator(tmp_))
      if (fs::exists(d.path() / "current_app.AppImage")) ++now.backups;
    synced.push_back(now);
  };
  bool ok = install_linux_update(update_, as_bytes(std::string_view("v2")), settings(BundleType::AppImage)).ok();
  // Cleared before the first ASSERT, which may return early: the hook refers to locals of this
  // test.
  on_fsync = nullptr;
  ASSERT_TRUE(ok);
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].program, "v2");  // after both renames
  EXPECT_EQ(synced[0].backups, 1u);    // before the backup went
  EXPECT_EQ(entries(tmp_), 0u);
}

TEST_F(AppImage, ArchivesGiveTheirFirstRegularAppImage) {
  ASSERT_TRUE(install_linux_update(update_,
                                   targz({{"README", "r"}, {"new.AppImage", "new program"}, {"b.AppImage", "b"}},
                                         {{"a.AppImage", "/etc/passwd"}}),
                                   settings(BundleType::AppImage))
                  .ok());
  EXPECT_EQ(slurp(update_.install_path), "new program");
  EXPECT_EQ(mode(), 0755u);
  EXPECT_FALSE(fs::exists(root_ / "app" / "new.AppImage"));  // nothing lands at archive paths

  // The suffix is matched by case: "app.appimage" does not count as an AppImage.
  auto none = install_linux_update(update_, targz({{"app.appimage", "x"}}), settings(BundleType::AppImage));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, K::NoBinaryInArchive);
  EXPECT_EQ(slurp(update_.install_path), "new program");  // restored in place

  InstallSettings capped = settings(BundleType::AppImage);
  // "too long" has 8 bytes, twice the cap, so unpacking fails and the old program must be back in
  // place.
  capped.entry_cap = 4;
  auto big = install_linux_update(update_, targz({{"c.AppImage", "too long"}}), capped);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, K::Io);
  EXPECT_EQ(slurp(update_.install_path), "new program");
}

TEST_F(AppImage, TheTemporaryFolderMustShareTheProgramsDevice) {
  struct stat shm {
  }, app{};
  ASSERT_EQ(::stat("/dev/shm", &shm), 0);
  ASSERT_EQ(::stat(update_.install_path.parent_path().c_str(), &app), 0);
  // A rename cannot cross file systems, so the test means something only if /dev/shm is a
  // different device from the program's folder.
  if (shm.st_dev == app.st_dev) GTEST_SKIP() << "no second file system here";
  ::setenv("TMPDIR", "/dev/shm", 1);
  ::setenv("XDG_CACHE_HOME", "/dev/shm", 1);
  // Both earlier locations are writable but on the wrong device, so the choice must fall to the
  // program's own folder.
  ASSERT_TRUE(install_linux_update(update_, as_bytes(std::string_view("v2")), settings(BundleType::AppImage)).ok());
  EXPECT_EQ(slurp(update_.install_path), "v2");
  EXPECT_EQ(entries(update_.install_path.parent_path()), 1u);  // its own folder was used and removed
}

}  // namespace
}  // namespace talvir::updater
