/*
 * Runs the probe on real files in a temporary folder, and the name cleaner and signature matcher
 * on tables of strings. The file tests cover the size limit, links and special files, and the
 * choice between display name and file name. The last test repeats a few signatures through the
 * whole probe, which shows that the bytes read from disk reach the matcher with their true length.
 * Each test that needs files makes its own TempDir, so the tests share no state.
 */
#include "parcel/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "parcel/testing/test_support.h"

namespace talvir::parcel {
namespace probe_test {

namespace fsys = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// Extending an empty file with truncate writes no data, so the row of two billion bytes is quick
// to make and takes little space where the file system supports holes.
void sparse_file(const fsys::path& p, uint64_t size) {
  write_bytes(p, {});
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
}

TEST(AttachmentProbe, SizesAndLimits) {
  TempDir tmp;
  // The figures fit frames of 65,536 plain bytes, 16 bytes added per frame and 16 frames per part.
  // So 65,537 bytes need two frames and 65,537 + 32 = 65,569 sealed bytes, and an empty file still
  // has one frame of 16. The last two rows sit on the limit and one byte above it.
  struct Row {
    uint64_t size;
    bool ok;
    uint64_t frames, parts, sealed;
  } rows[] = {
      {0, true, 1, 1, 16},
      {65'537, true, 2, 1, 65'569},
      {2'000'000'000, true, 30'518, 1'908, 2'000'488'288},
      {2'000'000'001, false, 0, 0, 0},
  };
  for (const Row& r : rows) {
    const fsys::path p = tmp.path() / ("f" + std::to_string(r.size));
    sparse_file(p, r.size);
    auto probe = probe_attachment_file(p.string(), std::nullopt);
    ASSERT_EQ(probe.ok(), r.ok) << r.size;
    // A failed result holds no probe, so the row must end before the checks that dereference it.
    if (!r.ok) {
      EXPECT_EQ(probe.error(), ProbeError::TooLarge);
      continue;
    }
    EXPECT_EQ(probe->plain_size, r.size);
    EXPECT_EQ(probe->frame_count, r.frames);
    EXPECT_EQ(probe->part_count, r.parts);
    EXPECT_EQ(probe->sealed_size, r.sealed);
    EXPECT_EQ(probe->source_path, p.string());
    EXPECT_EQ(probe->name, p.filename().string());
    // A hole reads as zeros, which no signature matches.
    EXPECT_EQ(probe->mime, "application/octet-stream");
    EXPECT_EQ(probe->kind, AttachmentKind::Other);
  }
}

TEST(AttachmentProbe, OnlyRegularFilesOrLinksToThem) {
  TempDir tmp;
  const fsys::path file = tmp.path() / "report.pdf";
  write_bytes(file, to_bytes("%PDF-1.7 rest"));
  // The pipe and the folder exist but are not regular files, while "dangling" and "absent" already
  // fail in stat. Both routes must end in the same error.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  fsys::create_directory(tmp.path() / "dir");
  fsys::create_symlink(file, tmp.path() / "link");
  fsys::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");

  auto linked = probe_attachment_file((tmp.path() / "link").string(), std::nullopt);
  ASSERT_TRUE(linked.ok());
  // The name comes from the path as given, while the type comes from the content of the link's
  // target.
  EXPECT_EQ(linked->name, "link");
  EXPECT_EQ(linked->mime, "application/pdf");
  EXPECT_EQ(linked->kind, AttachmentKind::Document);
  for (const char* bad : {"fifo", "dir", "dangling", "absent"})
    EXPECT_EQ(probe_attachment_file((tmp.path() / bad).string(), std::nullopt).error(), ProbeError::Unreadable) << bad;
  EXPECT_EQ(probe_attachment_file("", std::nullopt).error(), ProbeError::Unreadable);
}

TEST(AttachmentProbe, DisplayNameAndItsFallbacks) {
  TempDir tmp;
  write_bytes(tmp.path() / "photo.jpg", to_bytes("\xFF\xD8\xFF\xE0"));
  // A legal file name that cleans to nothing, so the probe succeeds on it only with a usable
  // display name.
  write_bytes(tmp.path() / "...", to_bytes("x"));
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but a dot follows it, so the name is not
  // valid UTF-8.
  const std::string bad_utf8 = std::string("caf\xE9.txt");
  write_bytes(tmp.path() / bad_utf8, to_bytes("x"));
  const std::string photo = (tmp.path() / "photo.jpg").string();

  // Without the override the characters show in their stored order, and the real extension is
  // visible at the end.
  EXPECT_EQ(probe_attachment_file(photo, "Holiday \u202Egpj.exe")->name, "Holiday gpj.exe");
  EXPECT_EQ(probe_attachment_file(photo, " . . ")->name, "photo.jpg");
  EXPECT_EQ(probe_attachment_file(photo, "")->name, "photo.jpg");
  EXPECT_EQ(probe_attachment_file(photo, "a/b\\c")->name, "a_b_c");
  EXPECT_EQ(probe_attachment_file(photo, std::nullopt)->mime, "image/jpeg");
  EXPECT_EQ(probe_attachment_file((tmp.path() / "...").string(), std::nullopt).error(), ProbeError::NoName);
  EXPECT_EQ(probe_attachment_file((tmp.path() / "...").string(), "named")->name, "named");
  // The file's own name must be text even when a display name is given.
  EXPECT_EQ(probe_attachment_file((tmp.path() / bad_utf8).string(), "fine.txt").error(), ProbeError::NoName);
}

// Literal bytes, zeros included.
template <size_t N>
std::string bin(const char (&s)[N]) {
  // N counts the terminating zero that the compiler adds, so N - 1 drops that one and keeps the
  // zeros inside. Building the string from a plain pointer would stop at the first zero.
  return std::string(s, N - 1);
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeFileName, Table) {
  // The bytes C2 85 encode U+0085, which is both a control and white space; it is dropped as a
  // control. In the last row 64 characters would take 256 bytes, one too many, so 63 remain.
  struct Row {
    std::string in;
    std::optional<std::string> out;
  } rows[] = {
      {"a/b\\c", "a_b_c"},
      {"left\u202Eright", "leftright"},
      {"\u2066iso\u2069 \u200E\u200Fmarks\u061C", "iso marks"},
      {"tab\there\x01\x7F\xC2\x85", "tabhere"},
      {"...", std::nullopt},
      {" . . ", std::nullopt},
      {"\u3000 .hidden. \u00A0", "hidden"},
      {"a..b", "a..b"},
      {"", std::nullopt},
      {repeat("a", 300), repeat("a", 255)},
      {repeat("\u20AC", 100), repeat("\u20AC", 85)},         // three bytes each: 255
      {repeat("\U0001F600", 64), repeat("\U0001F600", 63)},  // four bytes each: 252
  };
  for (const Row& r : rows) EXPECT_EQ(sanitize_file_name(r.in), r.out) << r.in;
}

TEST(SniffMime, Table) {
  using K = AttachmentKind;
  // Several rows are near misses: a PNG signature without its last byte, "%PDF" without the dash,
  // and an "ftyp" head of 11 bytes. The "ftyp" literals are split after \x20 because the "f" would
  // otherwise be read as another hex digit of the escape.
  struct Row {
    std::string head;
    K kind;
    std::string_view mime;
  } rows[] = {
      {"\xFF\xD8\xFF", K::Image, "image/jpeg"},
      {"\x89PNG\r\n\x1A\n", K::Image, "image/png"},
      {"\x89PNG\r\n\x1A", K::Other, "application/octet-stream"},
      {"GIF87a", K::Image, "image/gif"},
      {"GIF89a....", K::Image, "image/gif"},
      {bin("RIFF\x10\0\0\0WEBPVP8 "), K::Image, "image/webp"},
      {bin("RIFF\x10\0\0\0WAVEfmt "), K::Other, "application/octet-stream"},
      {bin("\0\0\0\x20"
           "ftypM4A "),
       K::Audio, "audio/mp4"},
      {bin("\0\0\0\x20"
           "ftypisom"),
       K::Video, "video/mp4"},
      {bin("\0\0\0\x20"
           "ftypiso"),
       K::Other, "application/octet-stream"},
      {"\x1A\x45\xDF\xA3", K::Video, "video/x-matroska"},
      {"OggS", K::Audio, "audio/ogg"},
      {"fLaC", K::Audio, "audio/flac"},
      {"ID3", K::Audio, "audio/mpeg"},
      {"\xFF\xFB", K::Audio, "audio/mpeg"},
      {"\xFF\xE0", K::Audio, "audio/mpeg"},
      {"\xFF\xD8", K::Other, "application/octet-stream"},
      {"%PDF", K::Other, "application/octet-stream"},
      {"%PDF-", K::Document, "application/pdf"},
      {"PK\x03\x04", K::Document, "application/zip"},
      {"x", K::Other, "application/octet-stream"},
      {"", K::Other, "application/octet-stream"},
  };
  for (const Row& r : rows) EXPECT_EQ(sniff_mime(as_bytes(r.head)), (SniffedType{r.kind, r.mime})) << r.mime;
}

// Most contents are shorter than the 16-byte head, so the probe must accept an early end of file;
// the RIFF row has 20 bytes and fills it.
TEST(AttachmentProbe, SniffsTheFilesFirstBytes) {
  TempDir tmp;
  struct Row {
    std::string content;
    std::string_view mime;
  } rows[] = {{"\xFF\xFB", "audio/mpeg"},
              {"ID3", "audio/mpeg"},
              {"%PDF", "application/octet-stream"},
              {"%PDF-", "application/pdf"},
              {bin("RIFF\x10\0\0\0WAVEfmt data"), "application/octet-stream"}};
  for (const Row& r : rows) {
    // The rows share one path, so each write has to replace the content of the row before.
    const fsys::path p = tmp.path() / "f";
    write_bytes(p, as_bytes(r.content));
    auto probe = probe_attachment_file(p.string(), std::nullopt);
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe->mime, r.mime) << r.content;
  }
}

}  // namespace probe_test
}  // namespace talvir::parcel
