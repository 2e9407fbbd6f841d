/*
 * Turns a path and an optional display name into the facts needed before sending: a cleaned name,
 * a kind and MIME type, and the frame, part and sealed sizes. probe_attachment_file checks type,
 * size and name first and opens the file once those pass. It then gives the bytes it read to
 * sniff_mime and the size to the frame layout functions. sanitize_file_name and sniff_mime work
 * from their arguments alone and touch no file.
 */
#include "parcel/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/json.h"
#include "parcel/frame.h"

namespace talvir::parcel {
namespace {

// Directional overrides go because they change how a name looks: with U+202E in front, "gpj.exe"
// is displayed as "exe.jpg".
bool dropped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

template <class Pred>
void trim(std::vector<char32_t>& v, Pred pred) {
  size_t b = 0, e = v.size();
  while (b < e && pred(v[b])) ++b;
  while (e > b && pred(v[e - 1])) --e;
  v = std::vector<char32_t>(v.begin() + static_cast<std::ptrdiff_t>(b), v.begin() + static_cast<std::ptrdiff_t>(e));
}

// The size test must come first: it keeps memcmp inside the head, and a head too short for the
// signature simply does not match.
bool starts(ByteView h, size_t at, std::string_view sig) {
  return h.size() >= at + sig.size() && std::memcmp(h.data() + at, sig.data(), sig.size()) == 0;
}

}  // namespace

std::string_view probe_error_name(ProbeError e) {
  switch (e) {
    case ProbeError::Unreadable: return "Unreadable";
    case ProbeError::TooLarge: return "TooLarge";
    case ProbeError::NoName: return "NoName";
  }
  return "Unreadable";
}

std::optional<std::string> sanitize_file_name(std::string_view name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  std::vector<char32_t> cps;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const auto* end = p + name.size();
  while (p < end) {
    const auto c = static_cast<char32_t>(decode_utf8(p, end));  // well-formed: checked above
    // Controls are dropped before any trimming, so a tab inside a name joins its neighbours:
    // "tab", tab, "here" becomes "tabhere".
    if (dropped(c)) continue;
    cps.push_back(c == '/' || c == '\\' ? U'_' : c);
  }
  trim(cps, white_space);
  // The passes depend on each other. For " . . " the first leaves ". .", this one leaves a single
  // space that the dots had enclosed, and the last leaves nothing.
  trim(cps, [](char32_t c) { return c == U'.'; });
  trim(cps, white_space);
  if (cps.empty()) return std::nullopt;
  std::string out;
  for (char32_t c : cps) {
    std::string one;
    append_utf8(one, static_cast<uint32_t>(c));
    // Stops before a character that would not fit whole, so the result stays valid UTF-8. With
    // three-byte characters, 85 make 255 bytes and the 86th is left out.
    if (out.size() + one.size() > kMaxNameBytes) break;
    out += one;
  }
  return out;
}

SniffedType sniff_mime(ByteView h) {
  using K = AttachmentKind;
  if (starts(h, 0, "\xFF\xD8\xFF")) return {K::Image, "image/jpeg"};
  if (starts(h, 0, "\x89PNG\r\n\x1A\n")) return {K::Image, "image/png"};
  if (starts(h, 0, "GIF87a") || starts(h, 0, "GIF89a")) return {K::Image, "image/gif"};
  if (starts(h, 0, "RIFF") && starts(h, 8, "WEBP")) return {K::Image, "image/webp"};
  // The brand fills bytes 8 to 11, so a head under 12 bytes falls through to the later tests. A
  // brand other than "M4A " counts as video.
  if (starts(h, 4, "ftyp") && h.size() >= 12) {
    if (starts(h, 8, "M4A ")) return {K::Audio, "audio/mp4"};
    return {K::Video, "video/mp4"};
  }
  if (starts(h, 0, "\x1A\x45\xDF\xA3")) return {K::Video, "video/x-matroska"};
  if (starts(h, 0, "OggS")) return {K::Audio, "audio/ogg"};
  if (starts(h, 0, "fLaC")) return {K::Audio, "audio/flac"};
  if (starts(h, 0, "ID3")) return {K::Audio, "audio/mpeg"};
  // MPEG audio without a tag starts with eleven set bits: 0xFF, then a byte of at least 0xE0.
  if (h.size() >= 2 && h[0] == 0xFF && h[1] >= 0xE0) return {K::Audio, "audio/mpeg"};
  if (starts(h, 0, "%PDF-")) return {K::Document, "application/pdf"};
  if (starts(h, 0, "PK\x03\x04")) return {K::Document, "application/zip"};
  return {K::Other, "application/octet-stream"};
}

Result<AttachmentProbe, ProbeError> probe_attachment_file(std::string_view path,
                                                          const std::optional<std::string>& display_name) {
  const std::string p(path);
  struct stat st;
  // stat follows links, so a link to a regular file passes and a dangling one fails here.
  if (p.empty() || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return err(ProbeError::Unreadable);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > kMaxAttachmentSize) return err(ProbeError::TooLarge);

  const std::string file_name = std::filesystem::path(p).filename().string();
  if (file_name.empty() || !is_valid_utf8(file_name)) return err(ProbeError::NoName);
  // A display name that is blank or cleans to nothing falls back to the file's.
  std::optional<std::string> name;
  if (display_name) name = sanitize_file_name(*display_name);
  if (!name) name = sanitize_file_name(file_name);
  if (!name) return err(ProbeError::NoName);

  // Non-blocking, so that a file swapped for a FIFO after the check cannot
  // stall the caller; the descriptor is checked again before reading.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(ProbeError::Unreadable);
  uint8_t head[kSniffHeadSize];
  size_t got = 0;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // One read may return less than asked, so this goes on until the head is full or the file ends;
  // an interrupted read is retried.
  while (ok && got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) return err(ProbeError::Unreadable);

  // Passes on just the bytes read, since the rest of head is uninitialised when the file is
  // shorter.
  const SniffedType type = sniff_mime(ByteView(head, got));
  auto layout = frame_layout(size);  // always fits for sizes up to the limit
  AttachmentProbe out;
  out.name = std::move(*name);
  out.source_path = p;
  out.kind = type.kind;
  out.mime = std::string(type.mime);
  out.plain_size = size;
  out.frame_count = layout->frame_count;
  out.part_count = part_count(*layout);
  out.sealed_size = sealed_size(*layout);
  return out;
}

}  // namespace talvir::parcel
