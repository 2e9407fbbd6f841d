/*
 * Finds the text of a QR code in a brightness plane, a camera frame or an image file. Every route
 * ends in decode_qr_luma, which tries the plane and then its inverse through read_once. A camera
 * frame is tried by its centre first and then whole; a PNG or JPEG is turned into brightness,
 * tried at full size and then at half. Bad input, an unreadable file and a picture without a code
 * all give nullopt.
 */
#include "qr/qr_read.h"

// Must come before the ZXing header: it makes Result::text() return UTF-8 in a std::string, as
// read_once expects.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/json.h"

namespace talvir::qr {
namespace {

using image::CameraFrame;
using image::pixels_allowed;

constexpr uint32_t kRetryMinSide = 64;
// Counted per thread, so qr_reader_runs tells the caller about reads on its own thread only. One
// decode_qr_luma call may add two.
thread_local uint64_t reader_runs = 0;

std::optional<std::string> read_once(const uint8_t* luma, uint32_t w, uint32_t h) {
  ++reader_runs;
  try {
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    ZXing::Result r = ZXing::ReadBarcode(ZXing::ImageView(luma, int(w), int(h), ZXing::ImageFormat::Lum), hints);
    if (!r.isValid()) return std::nullopt;
    std::string text = r.text();
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
  } catch (...) {
    // Also takes the exception ReadBarcode throws when the ZXing library cannot be opened.
    return std::nullopt;
  }
}

// The weights add up to 256, so the shift divides by their sum and white stays 255.
uint8_t rgb_luma(const uint8_t* p) { return static_cast<uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8); }
// Blends over a white ground, so full transparency reads as 255. For l = 100, a = 128: (12800 +
// 127 * 255) / 255 = 177.
uint8_t over_white(unsigned l, unsigned a) { return static_cast<uint8_t>((l * a + (255 - a) * 255) / 255); }

std::optional<Bytes> png_luma(ByteView bytes, uint32_t& w, uint32_t& h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
  // Palettes become their colours and 16-bit samples 8-bit ones.
  img.format &= PNG_FORMAT_FLAG_COLOR | PNG_FORMAT_FLAG_ALPHA;
  // Only the header has been read so far, so an oversized picture is refused before its pixels are
  // allocated. From here until a finished read, an early return must free img.
  if (img.width == 0 || img.height == 0 || !pixels_allowed(img.width, img.height)) {
    png_image_free(&img);
    return std::nullopt;
  }
  Bytes samples(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, samples.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  w = img.width;
  h = img.height;
  size_t n = size_t{w} * h;
  size_t channels = PNG_IMAGE_PIXEL_CHANNELS(img.format);
  if (samples.size() != n * channels) return std::nullopt;
  Bytes luma(n);
  const uint8_t* p = samples.data();
  for (size_t i = 0; i < n; ++i, p += channels) {
    switch (img.format) {
      case PNG_FORMAT_GRAY: luma[i] = p[0]; break;
      case PNG_FORMAT_GA: luma[i] = over_white(p[0], p[1]); break;
      case PNG_FORMAT_RGB: luma[i] = rgb_luma(p); break;
      // The mask above leaves only the colour and alpha flags, so what remains here is RGBA with
      // alpha in p[3].
      default: luma[i] = over_white(rgb_luma(p), p[3]); break;
    }
  }
  return luma;
}

}  // namespace

std::optional<std::string> decode_qr_luma(ByteView luma, uint32_t w, uint32_t h) {
  // The 64-bit product cannot wrap for large sides. A longer buffer is accepted and its tail
  // ignored.
  if (w == 0 || h == 0 || luma.size() < uint64_t{w} * h || !pixels_allowed(w, h)) return std::nullopt;
  size_t n = size_t{w} * h;
  if (auto text = read_once(luma.data(), w, h)) return text;
  // This reader has no option for light modules on a dark ground: it gets
  // the inverted plane instead.
  Bytes inverted(luma.begin(), luma.begin() + n);
  for (auto& v : inverted) v = static_cast<uint8_t>(255 - v);
  return read_once(inverted.data(), w, h);
}

uint64_t qr_reader_runs() { return reader_runs; }

std::optional<CropRect> camera_crop(uint32_t width, uint32_t height) {
  uint64_t w = width, h = height;
  // Refuses sides whose five eighths would fall below 64: 102 gives 510 and is refused, 103 gives
  // 515 and a crop of 64.
  if (5 * w < 512 || 5 * h < 512) return std::nullopt;
  // The middle five eighths of each side: 640 x 480 gives 400 x 300 at left 120, top 90.
  uint64_t cw = 5 * w / 8, ch = 5 * h / 8;
  return CropRect{uint32_t((w - cw) / 2), uint32_t((h - ch) / 2), uint32_t(cw), uint32_t(ch)};
}

std::optional<std::string> decode_qr_camera(const CameraFrame& f) {
  uint64_t w = f.width, h = f.height;
  if (w == 0 || h == 0 || f.luma.size() < w * h) return std::nullopt;
  if (auto c = camera_crop(f.width, f.height)) {
    Bytes crop(size_t{c->width} * c->height);
    // Copied row by row, since the crop is narrower than the frame; frame rows are taken to be w
    // bytes apart, without padding.
    for (uint64_t y = 0; y < c->height; ++y)
      std::memcpy(crop.data() + y * c->width, f.luma.data() + (c->top + y) * w + c->left, c->width);
    if (auto text = decode_qr_luma(crop, c->width, c->height)) return text;
  }
  return decode_qr_luma(f.luma, f.width, f.height);
}

std::optional<std::string> decode_qr_image(ByteView luma, uint32_t w, uint32_t h) {
  if (auto text = decode_qr_luma(luma, w, h)) return text;
  // The size is tested again because decode_qr_luma also returns nullopt for a short buffer, and
  // the loop below reads it directly.
  if (w < kRetryMinSide || h < kRetryMinSide || luma.size() < uint64_t{w} * h) return std::nullopt;
  // An odd last column or row is dropped: width 65 gives 32, and columns 0 to 63 are read. Each
  // new pixel is the mean of a 2 x 2 block.
  uint32_t hw = w / 2, hh = h / 2;
  Bytes half(size_t{hw} * hh);
  for (uint64_t y = 0; y < hh; ++y) {
    const uint8_t* r0 = luma.data() + 2 * y * w;
    const uint8_t* r1 = r0 + w;
    for (uint64_t x = 0; x < hw; ++x)
      half[y * hw + x] = static_cast<uint8_t>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) >> 2);
  }
  return decode_qr_luma(half, hw, hh);
}

std::optional<std::string> decode_invite_image_file(ByteView bytes) {
  static constexpr uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // Both branches need the first two bytes; the format is chosen by leading bytes, not by a file
  // name.
  if (bytes.size() < 2) return std::nullopt;
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0) {
    uint32_t w = 0, h = 0;
    auto luma = png_luma(bytes, w, h);
    if (!luma) return std::nullopt;
    return decode_qr_image(*luma, w, h);
  }
  if (bytes[0] == 0xFF && bytes[1] == 0xD8) {
    auto rgb = image::decode_mjpeg_frame(bytes);
    if (!rgb) return std::nullopt;
    size_t n = size_t{rgb->width} * rgb->height;
    Bytes luma(n);
    for (size_t i = 0; i < n; ++i) luma[i] = rgb_luma(rgb->rgb.data() + 3 * i);
    return decode_qr_image(luma, rgb->width, rgb->height);
  }
  return std::nullopt;
}

std::optional<std::string> read_invite_image(const std::string& path) {
  // Non-blocking, so that a named pipe is refused rather than waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // fstat looks at the descriptor already open, so the file checked is the one read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kInviteImageMax) return std::nullopt;
  // The file may have grown since: never more than the limit and one byte.
  constexpr size_t kCap = kInviteImageMax + 1;
  // The spare byte lets an unchanged file end without growing the buffer: 1000 bytes leave room
  // for one more, and the next read returns 0.
  Bytes bytes(size_t(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a read of zero bytes would look like the
    // end of the file. At kCap the loop stops, and the size test below refuses the file.
    if (got == bytes.size()) {
      if (bytes.size() == kCap) break;
      bytes.resize(std::min(bytes.size() * 2, kCap));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += size_t(n);
  }
  if (got > kInviteImageMax) return std::nullopt;
  bytes.resize(got);
  return decode_invite_image_file(bytes);
}

}  // namespace talvir::qr
