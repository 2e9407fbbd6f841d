/*
 * Checks the embedded public roots against the certificate package they come from, and runs the
 * build's own root steps on small made-up inputs. Certificates are compared by their DER bytes or
 * SHA-256 fingerprint, so PEM layout and order play no part. The first two tests hold the built-in
 * set against the files the package's md5sums list names under a sysroot. The others start the
 * filter program or the CMake script as a child process in a temporary folder and judge its exit
 * status, output file and, for the script, its messages.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http/distrusted_roots.h"
#include "http/kept_connection.h"

namespace talvir::http {
namespace builtin_roots_test {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate of a PEM text, in order.
std::vector<X509Ptr> certificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  // The BIO reads the caller's bytes in place, so `pem` has to stay alive until the loop ends.
  // Reading stops at the first null, which is the end of the text or a block that does not parse;
  // whatever follows such a block is not returned.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
  BIO_free(bio);
  // The read that ends the loop leaves an error in OpenSSL's queue, where a later call's error
  // check could mistake it for its own.
  ERR_clear_error();
  return out;
}

// With a null `buf`, i2d_X509 allocates the buffer itself, hence the OPENSSL_free. A failed
// encoding has a negative length and gives an empty string.
std::string der(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(buf);
  return out;
}

// A certificate that occurs twice counts once here, so tests that must notice duplicates compare
// the counts as well.
std::set<std::string> der_set(std::string_view pem) {
  std::set<std::string> out;
  for (auto& x : certificates(pem)) out.insert(der(x.get()));
  return out;
}

std::string sha256_hex(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High half of the byte first: 0xa5 becomes "a5". The digits are lower case, and the
  // fingerprints are compared as exact text.
  for (unsigned int i = 0; i < n; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
  return out;
}

bool distrusted(X509* x) {
  std::string fp = sha256_hex(x);
  for (auto d : kDistrustedRootSha256)
    if (d == fp) return true;
  return false;
}

// The files ca-certificates lists under its Mozilla folder, as paths in `sysroot`.
std::vector<fs::path> packaged_roots(const fs::path& sysroot) {
  // If the list cannot be opened, the loop reads nothing and the result is empty, which is why the
  // tests assert on the number of files first.
  std::ifstream in(sysroot / "var/lib/dpkg/info/ca-certificates.md5sums");
  // Digest, two spaces, then a path directly in the folder: `[^/]+` turns down subfolders, and
  // other packaged files such as usr/sbin/update-ca-certificates do not match. The captured path
  // is relative, so it can be joined to `sysroot`.
  static const std::regex line_re(R"(^[0-9a-f]+  (usr/share/ca-certificates/mozilla/[^/]+\.crt)$)");
  std::vector<fs::path> out;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, line_re)) out.push_back(sysroot / m[1].str());
  }
  return out;
}

TEST(BuiltinRoots, AreThePackagedPublicServerRootsAndNoLocalOne) {
  std::string_view pem = builtin_roots_pem();
  std::vector<X509Ptr> built = certificates(pem);
  ASSERT_EQ(built.size(), builtin_root_count());

  std::set<std::string> packaged;
  std::vector<fs::path> files = packaged_roots(TALVIR_ROOTS_SYSROOT);
  ASSERT_FALSE(files.empty());
  size_t left_out = 0;
  for (const fs::path& f : files) {
    auto certs = certificates(slurp(f));
    // Only the first certificate of a file is looked at below, so a second one would go unnoticed
    // without this.
    ASSERT_EQ(certs.size(), 1u) << f;
    if (distrusted(certs[0].get()))
      ++left_out;
    else
      packaged.insert(der(certs[0].get()));
  }
  // Exactly the package's set without the distrusted roots, whatever this
  // machine added to its own store.
  EXPECT_EQ(der_set(pem), packaged);
  // The sets above hide a root embedded twice; the count does not. With 140 files of which 2 are
  // distrusted, exactly 138 must be built in.
  EXPECT_EQ(built.size(), files.size() - left_out);
  RecordProperty("builtin_roots", static_cast<int>(built.size()));

  for (auto& x : built) {
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(x.get()), name, sizeof name);
    // The last argument asks whether the certificate may act as a CA for TLS servers. Only 1 is a
    // plain yes; OpenSSL uses other non-zero values for qualified answers, and those fail here.
    EXPECT_EQ(X509_check_purpose(x.get(), X509_PURPOSE_SSL_SERVER, 1), 1) << name << " is no server root";
  }

  // Roots added the local way, when this machine has any, stay out.
  std::error_code ec;
  // With `ec` passed, a missing folder gives an empty range instead of an exception, so a machine
  // without local roots passes.
  for (auto& entry : fs::directory_iterator("/usr/local/share/ca-certificates", ec)) {
    if (entry.path().extension() != ".crt") continue;
    for (const std::string& local : der_set(slurp(entry.path())))
      EXPECT_EQ(der_set(pem).count(local), 0u) << entry.path() << " is built in";
  }
}

TEST(BuiltinRoots, LeaveOutTheRootsMozillaNoLongerTrusts) {
  // The six roots are left out by fingerprint: none of the built-in set has
  // one, though the package of this machine may still ship them.
  std::set<std::string> absent(std::begin(kDistrustedRootSha256), std::end(kDistrustedRootSha256));
  // The set merges equal entries, so this also fails if one fingerprint is listed twice.
  ASSERT_EQ(absent.size(), 6u);
  for (auto& x : certificates(builtin_roots_pem())) EXPECT_EQ(absent.count(sha256_hex(x.get())), 0u);
  // Recorded but not checked, since the number depends on the package installed.
  size_t shipped = 0;
  for (const fs::path& f : packaged_roots(TALVIR_ROOTS_SYSROOT))
    for (auto& x : certificates(slurp(f))) shipped += absent.count(sha256_hex(x.get()));
  RecordProperty("distrusted_roots_in_package", static_cast<int>(shipped));
}

// The build's own filter on a list of two kept roots and a distrusted one.
TEST(BuiltinRoots, TheFilterKeepsEveryOtherRootAsItWasWritten) {
  std::vector<fs::path> files = packaged_roots(TALVIR_ROOTS_SYSROOT);
  ASSERT_GE(files.size(), 2u);
  std::string a = slurp(files[0]), b = slurp(files[1]);
  ASSERT_FALSE(distrusted(certificates(a)[0].get()));
  ASSERT_FALSE(distrusted(certificates(b)[0].get()));
  std::string bad;
  for (const fs::path& f : files)
    if (distrusted(certificates(slurp(f))[0].get())) bad = slurp(f);
  // Skipped before the temporary folder is made, so nothing is left behind.
  if (bad.empty()) GTEST_SKIP() << "this machine's package ships no distrusted root";
  char tmpl[] = "/tmp/talvir-trust-roots-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  // The distrusted root sits between the kept ones, so the filter has to cut it out of the middle.
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the command runs.
  std::ofstream(dir / "in.pem", std::ios::binary) << a << bad << b;
  std::string cmd = std::string("'") + TALVIR_TRUST_ROOTS + "' '" + (dir / "in.pem").string() + "' '" +
                    (dir / "out.pem").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::string out = slurp(dir / "out.pem");
  fs::remove_all(dir);
  EXPECT_EQ(der_set(out), der_set(a + b));
  // Catches a kept root written twice, which the set comparison would miss.
  EXPECT_EQ(certificates(out).size(), 2u);
}

// The build's own step, run on a made-up machine: two packaged roots, one
// added the local way (in /usr/local/share/ca-certificates and, as
// update-ca-certificates leaves it, in /etc/ssl/certs).
class PublicRoots : public ::testing::Test {
 protected:
  // Real packaged certificates fill the tree; the third plays the local root and therefore stays
  // out of the md5sums list.
  void SetUp() override {
    char tmpl[] = "/tmp/talvir-roots-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tree_ = tmpl;
    auto real = packaged_roots(TALVIR_ROOTS_SYSROOT);
    ASSERT_GE(real.size(), 3u);
    a_ = slurp(real[0]);
    b_ = slurp(real[1]);
    local_ = slurp(real[2]);
    put("usr/share/ca-certificates/mozilla/A.crt", a_);
    put("usr/share/ca-certificates/mozilla/B.crt", b_);
    put("usr/local/share/ca-certificates/local.crt", local_);
    put("etc/ssl/certs/ca-certificates.crt", a_ + b_ + local_);
    // The last entry lies outside the certificate folder and names a file the tree does not hold;
    // a run on this tree must still succeed.
    list_ = md5(a_) + "  usr/share/ca-certificates/mozilla/A.crt\n" + md5(b_) +
            "  usr/share/ca-certificates/mozilla/B.crt\n" + md5("x") + "  usr/sbin/update-ca-certificates\n";
    put("var/lib/dpkg/info/ca-certificates.md5sums", list_);
  }
  void TearDown() override { fs::remove_all(tree_); }

  // Replaces a file that already exists, which the changed-root case relies on to overwrite B.crt
  // while its listed digest stays the old one.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((tree_ / rel).parent_path());
    std::ofstream(tree_ / rel, std::ios::binary) << text;
  }
  static std::string md5(const std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += {hex[d[i] >> 4], hex[d[i] & 15]};
    return out;
  }
  struct Run {
    int status;
    std::string out, err;
  };
  Run run() {
    fs::path out = tree_ / "roots.pem", err = tree_ / "cmake.err";
    // Without this, output of an earlier run could pass for this one's. A file the script did not
    // write reads back as an empty string.
    fs::remove(out);
    // The script's path is relative, so the test has to be started from the folder that contains
    // http/.
    std::string cmd = std::string("'") + TALVIR_CMAKE_COMMAND + "' -DSYSROOT='" + tree_.string() + "' -DOUT='" +
                      out.string() + "' -P http/public_roots.cmake 2>'" + err.string() + "'";
    int status = std::system(cmd.c_str());
    // CMake wraps its messages: one space for every run of white space.
    std::string text = std::regex_replace(slurp(err), std::regex(R"(\s+)"), " ");
    return {status, slurp(out), text};
  }

  fs::path tree_;
  std::string a_, b_, local_, list_;
};

TEST_F(PublicRoots, TakeThePackagesFilesOnly) {
  Run r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(der_set(r.out), der_set(a_ + b_));
  EXPECT_EQ(der_set(r.out).count(*der_set(local_).begin()), 0u);
}

TEST_F(PublicRoots, RefuseAFolderThatIsNotThePackagesOwn) {
  struct Case {
    const char* name;
    // Run after the fresh SetUp. The lambdas capture by reference and so see the new `tree_` and
    // `local_`, not those present when the table was built.
    std::function<void()> arrange;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a root put into the package's folder by hand",
       [&] { put("usr/share/ca-certificates/mozilla/local.crt", local_); },
       "is no file of the ca-certificates package"},
      {"a packaged root changed", [&] { put("usr/share/ca-certificates/mozilla/B.crt", local_); },
       "is not the file ca-certificates shipped"},
      {"no package at all", [&] { fs::remove(tree_ / "var/lib/dpkg/info/ca-certificates.md5sums"); },
       "no file list of Debian's ca-certificates"},
  };
  for (const Case& c : cases) {
    TearDown();  // a fresh tree for each case
    SetUp();
    c.arrange();
    Run r = run();
    // A refusal has to show in all three ways: a failing status, no roots written, and the message
    // for this very cause, so that a failure for some other reason does not count.
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_TRUE(r.out.empty()) << c.name;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
}

}  // namespace builtin_roots_test
}  // namespace talvir::http
