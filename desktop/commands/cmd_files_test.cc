/*
 * Tests the file functions on real files in temporary folders, both directly and through the
 * page's commands with JSON arguments. TempDir supplies the files, and StubXdgOpen stands in for
 * the desktop's opener and logs what it is given. Direct calls use a local PathGrants, while the
 * commands consult the process-wide one, so command tests add their grants there. PATH, HOME and
 * the XDG variables steer the code under test, so tests that change them put them back. The
 * official site links are checked here as well.
 */
#include "desktop/commands/cmd_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtk/gtk.h>

#include "base/testing/scoped_env.h"
#include "desktop/commands/cmd_inline.h"
#include "desktop/testing/test_fixture.h"
#include "i18n/i18n.h"
#include "qr/testing/qr_fixture.h"

namespace talvir::desktop {
namespace cmd_files_test {

using core::records::PickedFileDTO;
namespace fsys = std::filesystem;

// Owns a new folder for one test and removes it with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so it needs a mutable buffer.
    std::string t = (fsys::temp_directory_path() / "talvir-cmds-XXXXXX").string();
    // Links in the temporary path are resolved, so expected paths can be compared as text.
    path_ = fsys::canonical(::mkdtemp(t.data()));
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the owner's rights back first, in case a test took them from the folder. The error
    // code forms keep the destructor from throwing.
    fsys::permissions(path_, fsys::perms::owner_all, fsys::perm_options::add, ec);
    fsys::remove_all(path_, ec);
  }
  const fsys::path& path() const { return path_; }
  std::string file(const std::string& name, size_t size = 3) const {
    // The stream is a temporary, closed at the end of the statement, so the content is on disk
    // before the path is returned. It is a run of 'x', whatever the name promises.
    std::ofstream(path_ / name, std::ios::binary) << std::string(size, 'x');
    return (path_ / name).string();
  }

 private:
  fsys::path path_;
};

// A stand-in "xdg-open" first on PATH: records its argument and exits with
// the status in its file.
class StubXdgOpen {
 public:
  // Puts the script together and then changes PATH, which the destructor restores; one stub at a
  // time is expected to be alive in a test.
  StubXdgOpen() {
    bin_ = dir_.path() / "bin";
    fsys::create_directories(bin_);
    std::ofstream s(bin_ / "xdg-open");
    // The status is read at each run, so set_status takes effect between two calls without
    // rewriting the script.
    s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir_.path() / "calls").string() << "'\nexit $(cat '"
      << (dir_.path() / "status").string() << "')\n";
    // Closed before use: the text has to be flushed, and Linux does not execute a file still open
    // for writing.
    s.close();
    fsys::permissions(bin_ / "xdg-open", fsys::perms::owner_all);
    set_status(0);
    // posix_spawnp searches PATH in order, so the stub's folder in front wins over an installed
    // xdg-open. The old value stays behind it because the script needs `cat`.
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  ~StubXdgOpen() { ::setenv("PATH", old_path_.c_str(), 1); }
  void set_status(int code) { std::ofstream(dir_.path() / "status") << code; }
  // One entry for each start, in order. Before the first start there is no log, and the list is
  // empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream f(dir_.path() / "calls");
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }

 private:
  TempDir dir_;
  fsys::path bin_;
  std::string old_path_;
};

TEST(PathExtension, TableOfNames) {
  // "/a.d/file" shows that a full stop in a folder's name does not count, and "b.tar.gz" that only
  // the last one does.
  struct Case {
    const char* path;
    std::optional<std::string_view> ext;
  } cases[] = {
      {"/a/report.pdf", "pdf"}, {"/a/.bashrc", std::nullopt}, {"/a/noext", std::nullopt},  {"/a/..", std::nullopt},
      {"/a/x.", std::nullopt},  {"/a/b.tar.gz", "gz"},        {"/a.d/file", std::nullopt}, {"..bashrc", "bashrc"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
}

// Near misses such as "a.sh5" and "a.snapshot" hold the comparison to the whole extension, and
// "a.txt. " shows that trimming alone blocks nothing.
TEST(OpenWithOs, BlockedExtensionsAfterTrailingDotsAndSpaces) {
  struct Case {
    const char* name;
    bool blocked;
  } cases[] = {
      {"run.sh", true},
      {"RUN.SH", true},
      {"x.Sh", true},
      {"a.exe.", true},
      {"a.exe ", true},
      {"a.exe. . .", true},
      {"a.desktop", true},
      {"a.AppImage", true},
      {"a.psm1", true},
      {"a.bash", true},
      {"a.js", true},
      {"a.sh5", false},
      {"a.js2", false},
      {".bashrc", false},
      {"a.pdf", false},
      {"a.txt. ", false},
      // Installers.
      {"app.flatpakref", true},
      {"repo.flatpakrepo", true},
      {"pkg.deb", true},
      {"PKG.RPM", true},
      {"app.snap", true},
      {"pkg.deb. ", true},
      {"a.debx", false},
      {"a.snapshot", false},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_blocked(std::string("/d/") + c.name), c.blocked) << c.name;
}

// The desktop opens a file by the content type its name and first bytes
// give: a launcher, installer or script under a name the extension list does
// not know is refused as well, and so is any sub-class of a blocked type.
TEST(OpenWithOs, RefusesWhatTheDesktopTypesAsBlocked) {
  const std::string script = "#!/bin/sh\necho hi\n";
  // The length is given because the header holds NUL bytes, at which a plain literal would end: 8
  // bytes of signature, 4 of chunk length and 4 of "IHDR" make 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The verdicts depend on the content type database installed where the test runs, since the code
  // asks GLib for each type.
  struct Case {
    const char* name;
    std::string head;
    bool refused;
  } cases[] = {
      {"a.kdelnk", "[Desktop Entry]\nType=Application\nExec=x\n", true},  // a launcher
      {"app.flatpak", "flatpak", true},                                   // installers
      {"app.xdgapp", "flatpak", true},
      {"pkg.udeb", "!<arch>\ndebian-binary   ", true},
      {"m.mjs", "export {}", true},  // JavaScript
      {"m.jsm", "var x", true},
      {"app.apk", "PK\x03\x04", true},  // sub-classes of blocked types
      {"run.csh", script, true},
      {"pkg.src.rpm", "\xed\xab\xee\xdb", true},
      {"pkg.spm", "\xed\xab\xee\xdb", true},
      {"look.theme", "[Desktop Entry]\n", true},
      {"tool", script, true},            // no extension: the first bytes tell
      {"tool.sh", "plain words", true},  // the extension list still holds
      {"doc.pdf", "%PDF-1.4\n", false},
      {"photo.png", png, false},
      {"notes.txt", script, false},  // the name tells first
      {"notes", "plain words", false},
      {"empty", "", false},
      {"tool.sh5", "plain words", false},
  };
  TempDir d;
  StubXdgOpen stub;
  PathGrants grants;
  std::vector<std::string> opened;
  for (const auto& c : cases) {
    const std::string path = (d.path() / c.name).string();
    std::ofstream(path, std::ios::binary) << c.head;
    // Every file is granted, so a refusal can only come from the extension or the content type.
    grants.allow_open(path);
    EXPECT_EQ(open_with_os(path, grants), !c.refused) << c.name;
    if (!c.refused) opened.push_back(path);
  }
  // Comparing the log with the accepted paths proves that a refused file never reached the
  // program, not merely that the answer was false.
  EXPECT_EQ(stub.calls(), opened);
}

TEST(OpenWithOs, OnlyGrantedRegularFilesReachXdgOpen) {
  TempDir d;
  StubXdgOpen stub;
  PathGrants grants;
  std::string doc = d.file("doc.pdf");
  std::string script = d.file("tool.sh");
  // The folder has a harmless extension, so only the regular file check can refuse it.
  fsys::create_directory(d.path() / "dir.pdf");
  std::string dir = (d.path() / "dir.pdf").string();
  std::string missing = (d.path() / "gone.pdf").string();
  std::string broken = (d.path() / "broken.pdf").string();
  // A link to nothing is granted as well, but stat fails on its target. The link made below leads
  // to a real document and does open.
  fsys::create_symlink(d.path() / "nowhere", broken);
  std::string link = (d.path() / "link.pdf").string();
  fsys::create_symlink(doc, link);

  EXPECT_FALSE(open_with_os(doc, grants));  // never handed out
  for (const auto& p : {doc, script, dir, missing, broken, link}) grants.allow_open(p);
  // The same file in another spelling: the file system would find it, but no grant has this text.
  std::string doubled = d.path().string() + "//doc.pdf";
  EXPECT_FALSE(open_with_os(doubled, grants));
  EXPECT_FALSE(open_with_os(script, grants));
  EXPECT_FALSE(open_with_os(dir, grants));
  EXPECT_FALSE(open_with_os(missing, grants));
  EXPECT_FALSE(open_with_os(broken, grants));
  // Checked before the first success, so the log shows that none of the refusals started the
  // program.
  EXPECT_TRUE(stub.calls().empty());

  EXPECT_TRUE(open_with_os(doc, grants));
  EXPECT_TRUE(open_with_os(link, grants));
  // A non-zero status of the opener must reach the caller as false.
  stub.set_status(3);
  EXPECT_FALSE(open_with_os(doc, grants));
  stub.set_status(0);
  EXPECT_TRUE(open_with_os(doc, grants));  // still granted after a failure
  // Four entries, because the run that failed with status 3 was started and logged too. The link
  // is handed over under its own name, not its target's.
  EXPECT_EQ(stub.calls(), (std::vector<std::string>{doc, link, doc, doc}));
}

// A name holding a NUL reads one way to a check and another to the file
// system, which stops at the NUL: "a.desktop\0.pdf" would be judged a PDF and
// handed over as "a.desktop". No such path is granted, matched or opened.
TEST(OpenWithOs, APathHoldingANulIsNeverGrantedNorOpened) {
  TempDir d;
  StubXdgOpen stub;
  PathGrants grants;
  // Both files exist, so the part before the NUL would be found if such a path got as far as the
  // file system.
  const std::string launcher = d.file("0-a.desktop");
  const std::string picture = d.file("face.png");
  // Five bytes, the NUL and ".pdf"; without the length the literal would count as empty and
  // nothing would be appended.
  const std::string tricked = launcher + std::string("\0.pdf", 5);
  const std::string dropped = picture + std::string("\0.txt", 5);
  grants.allow_open(tricked);
  grants.allow_read(dropped);
  EXPECT_FALSE(grants.may_open(tricked));
  EXPECT_FALSE(grants.may_write(tricked));
  EXPECT_FALSE(grants.may_read(dropped));
  EXPECT_FALSE(open_with_os(tricked, grants));
  EXPECT_EQ(describe_local_file(dropped), std::nullopt);
  EXPECT_TRUE(stub.calls().empty());

  OpenPathPreparer prep(d.path() / "talvir-open-9");
  // Fourteen bytes: nine of "a.desktop", the NUL and four of ".pdf".
  EXPECT_EQ(prep.prepare(std::string("a.desktop\0.pdf", 14), grants), std::nullopt);
  EXPECT_EQ(*prep.prepare("a.desktop.pdf", grants),
            (d.path() / "talvir-open-9" / "0000000000000000-a.desktop.pdf").string())
      << "the counter moved for the refused name";

  // The same through the page's commands.
  test::Shell s;
  test::register_memory_states(s.app);
  EXPECT_EQ(s.answer("prepare_open_path", R"({"suggested":"a.desktop\u0000.pdf"})"), "null");
  // The commands consult the process-wide grants, so the refusal has to hold there too and not
  // only in the local set.
  PathGrants::process().allow_open(tricked);
  PathGrants::process().allow_read(dropped);
  for (const std::string& p : {tricked, dropped}) {
    std::string args = R"({"path":)";
    append_json_string(args, p);
    args += "}";
    EXPECT_EQ(s.answer("open_path_with_os", args), "false");
    EXPECT_EQ(s.answer("describe_dropped_file", args), "null");
  }
  EXPECT_TRUE(stub.calls().empty());
}

TEST(OpenWithOs, MissingProgramAnswersFalse) {
  TempDir d;
  PathGrants grants;
  std::string doc = d.file("doc.pdf");
  grants.allow_open(doc);
  // PATH is about to name only the test's folder, which holds no xdg-open. The old value is copied
  // first, because setenv may invalidate the pointer.
  const char* old = std::getenv("PATH");
  std::string keep = old ? old : "";
  ::setenv("PATH", d.path().c_str(), 1);
  EXPECT_FALSE(open_with_os(doc, grants));
  ::setenv("PATH", keep.c_str(), 1);
}

TEST(OfficialSite, LinksBySectionVersionAndLanguage) {
  // The unknown tag "xx" falls back to English. A version goes only with "releases" and needs
  // exactly three numbers, and an empty version is not the same as none: "home" with "" is
  // refused.
  struct Case {
    const char* section;
    std::optional<std::string> version;
    const char* tag;
    std::optional<std::string> link;
  } cases[] = {
      {"home", std::nullopt, "en", "https://talvir.app/en/"},
      {"privacy", std::nullopt, "ja", "https://talvir.app/ja/privacy/"},
      {"contact", std::nullopt, "xx", "https://talvir.app/en/contact/"},
      {"transparency", std::nullopt, "be", "https://talvir.app/be/transparency/"},
      {"releases", std::nullopt, "pl", "https://talvir.app/pl/releases/"},
      {"releases", "2.1.0", "ru", "https://talvir.app/ru/releases/#2.1.0"},
      {"releases", "10.0.1", "es", "https://talvir.app/es/releases/#10.0.1"},
      {"Home", std::nullopt, "en", std::nullopt},
      {"privacy", "1.2.3", "en", std::nullopt},
      {"home", "", "en", std::nullopt},
      {"releases", "1.2", "en", std::nullopt},
      {"releases", "1.2.3.4", "en", std::nullopt},
      {"releases", "v1.2.3", "en", std::nullopt},
      {"releases", "", "en", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(official_site_link(c.section, c.version, c.tag), c.link) << c.section << " " << c.version.value_or("-");
}

TEST(OfficialSite, CommandStartsXdgOpenWithTheLink) {
  StubXdgOpen stub;
  test::Shell s;
  test::register_memory_states(s.app);
  EXPECT_EQ(s.answer("open_official_site", R"({"section":"home"})"), "true");
  // A version does not go with this section, so the request is refused before anything is started:
  // four requests leave three entries in the log. The failing "contact" is among them, since the
  // program did run for it.
  EXPECT_EQ(s.answer("open_official_site", R"({"section":"privacy","version":"1.2.3"})"), "false");
  EXPECT_EQ(s.answer("open_official_site", R"({"section":"releases","version":"10.0.1"})"), "true");
  stub.set_status(1);
  EXPECT_EQ(s.answer("open_official_site", R"({"section":"contact"})"), "false");
  EXPECT_EQ(stub.calls(), (std::vector<std::string>{"https://talvir.app/en/", "https://talvir.app/en/releases/#10.0.1",
                                                    "https://talvir.app/en/contact/"}));
}

TEST(PrepareOpenPath, NamesCountAndBaseNames) {
  TempDir d;
  // A fixed folder makes the expected paths predictable, and a new preparer counts from zero.
  OpenPathPreparer prep(d.path() / "talvir-open-42");
  PathGrants grants;
  auto first = prep.prepare("report.pdf", grants);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (d.path() / "talvir-open-42" / "0000000000000000-report.pdf").string());
  EXPECT_EQ(*prep.prepare("report.pdf", grants),
            (d.path() / "talvir-open-42" / "0000000000000001-report.pdf").string());
  EXPECT_TRUE(grants.may_open(*first));
  // prepare only hands out a name; the file appears when somebody saves to it.
  EXPECT_FALSE(fsys::exists(*first));
  struct stat st;
  ASSERT_EQ(::stat((d.path() / "talvir-open-42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // None of these has a usable last component, so each gets the fallback name.
  for (const char* s : {"", ".", "..", "/"}) EXPECT_EQ(open_base_name(s), "attachment.bin") << s;
  EXPECT_EQ(open_base_name("a/b/c.txt"), "c.txt");
  EXPECT_EQ(open_base_name("../../etc/passwd"), "passwd");
}

TEST(PrepareOpenPath, APlantedDirectoryIsRefusedAndTheCounterStays) {
  TempDir d;
  fsys::create_directory(d.path() / "elsewhere");
  // The link leads to a folder of this same user and is refused all the same, because the entry
  // itself must be a directory.
  fsys::create_directory_symlink(d.path() / "elsewhere", d.path() / "talvir-open-7");
  OpenPathPreparer planted(d.path() / "talvir-open-7");
  PathGrants grants;
  EXPECT_FALSE(planted.prepare("a.txt", grants).has_value());
  // A file in its place is refused too.
  d.file("talvir-open-8");
  OpenPathPreparer file_there(d.path() / "talvir-open-8");
  EXPECT_FALSE(file_there.prepare("a.txt", grants).has_value());
  // Once the link is gone the counter still starts at zero.
  fsys::remove(d.path() / "talvir-open-7");
  // The same preparer is used again on purpose: a new one would start at zero in any case and
  // prove nothing.
  auto p = planted.prepare("a.txt", grants);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->ends_with("/0000000000000000-a.txt")) << *p;
}

TEST(PrepareOpenPath, AnExistingWideDirectoryIsMadePrivate) {
  TempDir d;
  // The wide mode is set in a second step because the umask would trim one given at creation.
  // mkdir then only finds that the folder exists, so the narrowing has to come from fchmod.
  fsys::create_directory(d.path() / "talvir-open-9");
  ::chmod((d.path() / "talvir-open-9").c_str(), 0777);
  EXPECT_TRUE(make_private_dir(d.path() / "talvir-open-9"));
  struct stat st;
  ASSERT_EQ(::stat((d.path() / "talvir-open-9").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

using talvir::testing::ScopedEnv;

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
  pid_t pid = ::fork();
  // _exit ends the child without running the test program's exit handlers or flushing its copied
  // buffers a second time.
  if (pid == 0) ::_exit(0);
  // The wait is what makes the process gone: an unreaped child still answers kill(pid, 0) and
  // would count as alive.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Spelled out here and not taken from the code, so a changed prefix makes the tests fail.
std::string open_dir_name(pid_t pid) { return "talvir-open-" + std::to_string(pid); }

TEST(OpenDirs, TheRuntimeFolderWhenItIsPrivateElseTheTemporaryFolder) {
  TempDir d;
  fsys::create_directory(d.path() / "run");
  ::chmod((d.path() / "run").c_str(), 0700);
  fsys::create_directory(d.path() / "tmp");
  // Set for the whole test, so the expected fallback is the same in every case below.
  ScopedEnv tmp("TMPDIR", (d.path() / "tmp").c_str());
  const std::string own = open_dir_name(::getpid());
  {
    ScopedEnv run("XDG_RUNTIME_DIR", (d.path() / "run").c_str());
    EXPECT_EQ(OpenPathPreparer().dir(), d.path() / "run" / own);
    // The runtime folder comes first, and the temporary folder is listed although new paths do not
    // go there.
    EXPECT_EQ(open_dir_parents(), (std::vector<fsys::path>{d.path() / "run", d.path() / "tmp"}));
    // Others may enter it: not private, so not used.
    ::chmod((d.path() / "run").c_str(), 0711);
    // Only the mode has changed: 0711 & 077 leaves 011, which is not zero, so the folder is passed
    // over.
    EXPECT_EQ(OpenPathPreparer().dir(), d.path() / "tmp" / own);
    EXPECT_EQ(open_dir_parents(), (std::vector<fsys::path>{d.path() / "tmp"}));
  }
  // The empty and the relative value fail the test for a leading slash, the third fails in stat.
  for (const char* bad : {"", "relative/run", "/nonexistent/run"}) {
    ScopedEnv run("XDG_RUNTIME_DIR", bad);
    EXPECT_EQ(OpenPathPreparer().dir(), d.path() / "tmp" / own) << bad;
  }
  ScopedEnv run("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(OpenPathPreparer().dir(), d.path() / "tmp" / own);
}

TEST(OpenDirs, OwnAndEndedFoldersGoARunningCopysStays) {
  TempDir d;
  fsys::path run = d.path() / "run", tmp = d.path() / "tmp", outside = d.path() / "outside";
  for (const auto& p : {run, tmp, outside}) fsys::create_directory(p);
  // The link made below leads to this folder: if the removal followed it, this file would be gone.
  std::ofstream(outside / "keep.txt") << "x";
  // This process's folder, as an opened attachment leaves it.
  OpenPathPreparer own(run / open_dir_name(::getpid()));
  PathGrants grants;
  auto opened = own.prepare("secret.pdf", grants);
  ASSERT_TRUE(opened.has_value());
  // Written by the test itself, because prepare creates the folder but not the file.
  std::ofstream(*opened) << "plaintext";
  // An ended run's folder in the temporary folder, with a nested folder.
  fsys::path ended = tmp / open_dir_name(ended_pid());
  fsys::create_directories(ended / "deep");
  std::ofstream(ended / "deep" / "a.txt") << "plaintext";
  // A running process's folder (the parent of this test).
  fsys::path running = run / open_dir_name(::getppid());
  fsys::create_directory(running);
  // A link under the name of an ended run, and names that are not ours.
  fsys::path link = tmp / open_dir_name(ended_pid());
  fsys::create_directory_symlink(outside, link);
  // Each name fails in its own way: no digits, a letter after the digits, the number zero, and
  // another prefix.
  for (const char* other : {"talvir-open-", "talvir-open-12x", "talvir-open-0", "talvir-opener-1"})
    fsys::create_directory(tmp / other);

  // The two are this process's folder and the ended run's; the nested folder went with its parent
  // and is not counted by itself.
  EXPECT_EQ(remove_open_dirs({run, tmp}), 2u);
  EXPECT_FALSE(fsys::exists(own.dir()));
  EXPECT_FALSE(fsys::exists(ended));
  EXPECT_TRUE(fsys::is_directory(running));
  EXPECT_TRUE(fsys::is_symlink(link));
  EXPECT_TRUE(fsys::exists(outside / "keep.txt"));
  for (const char* other : {"talvir-open-", "talvir-open-12x", "talvir-open-0", "talvir-opener-1"})
    EXPECT_TRUE(fsys::is_directory(tmp / other)) << other;
  // A parent that is missing is passed over.
  EXPECT_EQ(remove_open_dirs({d.path() / "none", run}), 0u);
}

TEST(LocalFiles, DescribeAndAvatarRules) {
  TempDir d;
  // The extension is in upper case on purpose: it is lowered before it is compared with the image
  // list.
  std::string a = d.file("pic.JPEG", 10);
  EXPECT_EQ(describe_local_file(a), (PickedFileDTO{a, "pic.JPEG", 10}));
  EXPECT_FALSE(describe_local_file(d.path().string()).has_value());
  EXPECT_FALSE(describe_local_file((d.path() / "none").string()).has_value());
  EXPECT_EQ(read_avatar_image(a)->size(), 10u);
  EXPECT_FALSE(read_avatar_image(d.file("empty.png", 0)).has_value());
  // The trailing full stop leaves the name without an extension, so it is no image here.
  EXPECT_FALSE(read_avatar_image(d.file("dot.png.", 5)).has_value());
  EXPECT_FALSE(read_avatar_image(d.file("doc.pdf", 5)).has_value());
  std::string big = (d.path() / "big.png").string();
  // truncate stretches the file to one byte over the limit without writing the data. The second
  // call cuts it to exactly the limit, which is still accepted.
  ASSERT_EQ(::truncate(d.file("big.png", 1).c_str(), static_cast<off_t>(kAvatarFileMax + 1)), 0);
  EXPECT_FALSE(read_avatar_image(big).has_value());
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kAvatarFileMax)), 0);
  EXPECT_EQ(read_avatar_image(big)->size(), kAvatarFileMax);
}

TEST(LocalFiles, CommandsReadOnlyGrantedPaths) {
  TempDir d;
  test::Shell s;
  test::register_memory_states(s.app);
  std::string pic = d.file("face.png", 4);
  std::string args = R"({"path":)";
  append_json_string(args, pic);
  args += "}";
  // The file exists and has an image extension, so the missing grant is the only cause of the
  // empty answers up to here.
  EXPECT_EQ(s.answer("read_avatar_file", args), "BYTES:");
  EXPECT_EQ(s.answer("describe_dropped_file", args), "null");
  EXPECT_EQ(s.answer("decode_invite_image", args), "null");
  EXPECT_EQ(s.answer("open_path_with_os", args), "false");
  // This grant outlasts the test, as nothing clears the process-wide set; the unique folder name
  // keeps it from affecting other tests.
  PathGrants::process().allow_read(pic);
  EXPECT_NE(s.answer("read_avatar_file", args), "BYTES:");
  std::string described = s.answer("describe_dropped_file", args);
  EXPECT_NE(described.find("\"name\":\"face.png\",\"size\":4"), std::string::npos) << described;
  EXPECT_EQ(s.answer("open_path_with_os", args), "false");  // readable is not openable
}

TEST(LocalFiles, InvitePicturesReadBackToTheirCode) {
  TempDir d;
  test::Shell s;
  test::register_memory_states(s.app);
  Bytes png = qr::fixture::png_of(qr::fixture::code_canvas(160, 160, 20, 20, 4).data(), 160, 160, PNG_FORMAT_GRAY);
  std::string pic = (d.path() / "invite.png").string();
  ASSERT_TRUE(write_file_atomic(pic, png).ok());
  std::string args = R"({"path":)";
  append_json_string(args, pic);
  args += "}";
  EXPECT_EQ(s.answer("decode_invite_image", args), "null");  // not granted
  PathGrants::process().allow_read(pic);
  // The command answers JSON, so the code is expected in quotation marks.
  EXPECT_EQ(s.answer("decode_invite_image", args), "\"" + std::string(qr::fixture::kCode) + "\"");
  // Four letters under an image name: with the grant in place, null can only mean that nothing was
  // decoded.
  std::string blank = d.file("blank.png", 4);
  PathGrants::process().allow_read(blank);
  std::string blank_args = R"({"path":)";
  append_json_string(blank_args, blank);
  EXPECT_EQ(s.answer("decode_invite_image", blank_args + "}"), "null");
}

TEST(LocalFiles, UserDirsFromTheConfigFile) {
  TempDir d;
  fsys::create_directories(d.path() / "cfg");
  // Three forms of value: one with $HOME to expand, one absolute and taken as it is, and one
  // without quotation marks, which is ignored.
  std::ofstream(d.path() / "cfg" / "user-dirs.dirs")
      << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_PICTURES_DIR=\"/abs/pics\"\nXDG_DOWNLOAD_DIR=relative\n";
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // Whether the variable was set has to be remembered apart from its text, because at the end an
  // unset one must be unset again and not left empty.
  const char* old_cfg = std::getenv("XDG_CONFIG_HOME");
  std::string keep_cfg = old_cfg ? old_cfg : "";
  ::setenv("HOME", d.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (d.path() / "cfg").c_str(), 1);
  // "Docs" was never created: xdg_user_dir reports the configured name without looking for the
  // folder.
  EXPECT_EQ(xdg_user_dir("DOCUMENTS"), (d.path() / "Docs").string());
  EXPECT_EQ(xdg_user_dir("PICTURES"), "/abs/pics");
  EXPECT_EQ(xdg_user_dir("DOWNLOAD"), std::nullopt);
  // The pictures folder does not exist: the picker starts at home.
  EXPECT_EQ(image_picker_start_dir(), d.path().string());
  // Nor does the file name a downloads folder: the save dialog starts at home.
  EXPECT_EQ(save_dialog_start_dir(), d.path().string());
  ::setenv("HOME", old_home.c_str(), 1);
  if (old_cfg)
    ::setenv("XDG_CONFIG_HOME", keep_cfg.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

// Without user-dirs.dirs the save dialog would otherwise open in the folder
// the program was started from.
TEST(LocalFiles, TheSaveDialogStartsInDownloadsElseAtHome) {
  TempDir d;
  fsys::create_directories(d.path() / "cfg");
  // The folder has to exist, or the second check would get the home folder as well.
  fsys::create_directories(d.path() / "Down");
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* old_cfg = std::getenv("XDG_CONFIG_HOME");
  std::string keep_cfg = old_cfg ? old_cfg : "";
  ::setenv("HOME", d.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (d.path() / "cfg").c_str(), 1);
  EXPECT_EQ(save_dialog_start_dir(), d.path().string()) << "no user-dirs.dirs";
  // Written between the two checks: the file is read anew at each call, so the second one sees it.
  std::ofstream(d.path() / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Down\"\n";
  EXPECT_EQ(save_dialog_start_dir(), (d.path() / "Down").string());
  ::setenv("HOME", old_home.c_str(), 1);
  if (old_cfg)
    ::setenv("XDG_CONFIG_HOME", keep_cfg.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(LocalFiles, TheImageFilterIsNamedInTheCurrentLanguage) {
  struct Case {
    i18n::LocaleIndex locale;
    const char* name;
  };
  // The index picks the language, and the filter's name must follow it each time a filter is made.
  for (const Case& c : {Case{0, "Images"}, Case{1, "Картинки"}, Case{5, "Imágenes"}}) {
    ASSERT_TRUE(i18n::set_locale(c.locale));
    GtkFileFilter* f = image_file_filter();
    // A new filter carries a floating reference; sinking it makes it the test's own, which the
    // unref below gives back.
    g_object_ref_sink(f);
    EXPECT_STREQ(gtk_file_filter_get_name(f), c.name);
    for (const char* file : {"a.png", "B.JPEG", "c.tiff", "d.txt"}) {
      GtkFileFilterInfo info{};
      // The filter's patterns look at the display name, so nothing else needs filling in.
      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
      info.display_name = file;
      EXPECT_EQ(gtk_file_filter_filter(f, &info) != FALSE, std::string_view(file) != "d.txt") << file;
    }
    g_object_unref(f);
  }
  // The language is state of the whole process, and the site link test expects English.
  i18n::set_locale(0);
}

TEST(LocalFiles, OnlyLocalFileUrlsBecomePaths) {
  // The escape %20 must come back as a space. The two refusals below differ: one names a foreign
  // host, the other is not a file URL.
  EXPECT_EQ(local_path_of_uri("file:///tmp/a%20b.txt"), "/tmp/a b.txt");
  EXPECT_EQ(local_path_of_uri("file://localhost/tmp/x"), "/tmp/x");
  EXPECT_EQ(local_path_of_uri("file://server/tmp/x"), std::nullopt);
  EXPECT_EQ(local_path_of_uri("sftp://host/tmp/x"), std::nullopt);
}

}  // namespace cmd_files_test
}  // namespace talvir::desktop
