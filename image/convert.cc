/*
 * Turns raw camera buffers into a CameraFrame, with a full-size luma plane and a reduced RGB
 * preview, and moves pictures between JPEG and RGB through TurboJPEG. The strided formats first
 * settle stride and length in checked_stride, then copy luma, then let fill_preview call back for
 * single source pixels. RGB24 makes the same geometry checks itself, its rows being packed. JPEG
 * decoding may first splice in the constant Huffman segment, then reads the header and applies the
 * pixel limits before the output is allocated. Refused input comes back as nullopt.
 */
#include "image/convert.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

namespace talvir::image {
namespace {

// ITU-T T.81 Annex K.3: luminance DC, luminance AC, chrominance DC,
// chrominance AC, each as class/id, 16 code counts and the symbols.
constexpr std::array<uint8_t, 420> kHuffmanSegment = [] {
  // Built at compile time. The size adds up as 2 marker bytes, 2 length bytes, two DC tables of 1
  // + 16 + 12 = 29 and two AC tables of 1 + 16 + 162 = 179, which makes 420.
  std::array<uint8_t, 420> s{};
  // Entry i counts the codes of i + 1 bits, so the 16 counts must sum to the number of symbols
  // that follow: 12 here, 162 for the AC tables.
  constexpr uint8_t dc_luma_bits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  constexpr uint8_t dc_chroma_bits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
  constexpr uint8_t ac_luma_bits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
  constexpr uint8_t ac_chroma_bits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
  constexpr uint8_t ac_luma_vals[162] = {
      0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
      0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
      0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
      0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
      0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
      0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
      0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
      0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
      0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
  constexpr uint8_t ac_chroma_vals[162] = {
      0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
      0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
      0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
      0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
      0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
      0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
      0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
      0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
      0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
  size_t at = 0;
  auto put = [&](uint8_t b) { s[at++] = b; };
  // The high nibble of class_id is the class (0 DC, 1 AC) and the low nibble the table id, so 0x11
  // is chrominance AC.
  auto table = [&](uint8_t class_id, const uint8_t* bits, const uint8_t* vals, size_t n) {
    put(class_id);
    for (int i = 0; i < 16; ++i) put(bits[i]);
    for (size_t i = 0; i < n; ++i) put(vals[i]);
  };
  // Both DC tables use the same symbols; they differ in their code counts.
  uint8_t dc_vals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  put(0xFF);
  put(0xC4);
  // The segment length, 0x01A2 = 418, covers its own two bytes but not the marker.
  put(0x01);
  put(0xA2);
  table(0x00, dc_luma_bits, dc_vals, 12);
  table(0x10, ac_luma_bits, ac_luma_vals, 162);
  table(0x01, dc_chroma_bits, dc_vals, 12);
  table(0x11, ac_chroma_bits, ac_chroma_vals, 162);
  return s;
}();

// Must take an int: the conversion can run below 0 or above 255, and a plain cast would wrap.
uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// BT.601 limited range in fixed point: the factors are scaled by 256, and adding 128 rounds before
// the shift. For Y 81, U 90, V 240 red is (19370 + 45808 + 128) >> 8 = 255, while blue is -110 >>
// 8 = -1 and clamps to 0.
void yuv_to_rgb(int y, int u, int v, uint8_t* out) {
  int c = y - 16, d = u - 128, e = v - 128;
  out[0] = clamp8((298 * c + 409 * e + 128) >> 8);
  out[1] = clamp8((298 * c - 100 * d - 208 * e + 128) >> 8);
  out[2] = clamp8((298 * c + 516 * d + 128) >> 8);
}

// Fills the preview by nearest neighbour; `pixel` writes one source pixel's
// R G B.
template <typename Pixel>
void fill_preview(CameraFrame& f, Pixel pixel) {
  // The frame's width and height must be set and nonzero by now, since the preview size and the
  // source positions derive from them.
  auto [pw, ph] = preview_size(f.width, f.height);
  f.preview_width = pw;
  f.preview_height = ph;
  f.preview.resize(size_t{pw} * ph * 3);
  uint8_t* out = f.preview.data();
  for (uint64_t y = 0; y < ph; ++y) {
    uint64_t sy = y * f.height / ph;
    for (uint64_t x = 0; x < pw; ++x, out += 3) pixel(x * f.width / pw, sy, out);
  }
}

// Checks the geometry and the buffer's length; the stride actually used.
std::optional<uint64_t> checked_stride(size_t length, uint32_t w, uint32_t h, uint64_t s, uint64_t row_bytes,
                                       uint64_t (*minimum)(uint64_t w, uint64_t h, uint64_t stride)) {
  // Comes before the call to minimum: a nonzero h keeps its h - 1 from wrapping, and the side
  // limit keeps its products within 64 bits.
  if (w == 0 || h == 0 || !pixels_allowed(w, h)) return std::nullopt;
  // A stride shorter than a row, 0 included, is taken to mean packed rows.
  uint64_t stride = std::max(s, row_bytes);
  if (length < minimum(w, h, stride)) return std::nullopt;
  return stride;
}

// A TurboJPEG handle is a plain void pointer, so it is destroyed on each return path; unique_ptr
// skips the deleter for null.
template <typename Deleter>
using Owned = std::unique_ptr<void, Deleter>;
struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};

}  // namespace

// The sides are tested first, so the product cannot overflow. Both limits matter: 16384 x 2441
// passes with 39,993,344 pixels, 16384 x 2442 does not. Zero passes too, so callers test for it
// themselves.
bool pixels_allowed(uint64_t width, uint64_t height) {
  return width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

std::pair<uint32_t, uint32_t> preview_size(uint32_t w, uint32_t h) {
  // The smaller ratio makes both sides fit, and the 1.0 stops small pictures from being enlarged.
  double scale = std::min({double{kPreviewMaxWidth} / w, double{kPreviewMaxHeight} / h, 1.0});
  auto side = [&](uint32_t n, uint32_t max) {
    long v = std::lround(n * scale);
    return static_cast<uint32_t>(std::clamp<long>(v, 1, max));
  };
  return {side(w, kPreviewMaxWidth), side(h, kPreviewMaxHeight)};
}

// Pixels come in pairs laid out Y U Y V, so luma is each even byte and two neighbours share U and
// V. The last row needs no padding after it.
std::optional<CameraFrame> yuyv_to_frame(ByteView b, uint32_t w, uint32_t h, uint32_t s) {
  // An odd width still ends in a whole pixel pair, whose V byte must be there.
  auto stride = checked_stride(b.size(), w, h, s, 2 * uint64_t{w},
                               [](uint64_t w, uint64_t h, uint64_t st) { return 2 * (w + (w & 1)) + (h - 1) * st; });
  if (!stride) return std::nullopt;
  CameraFrame f{.width = w, .height = h};
  f.luma.resize(size_t{w} * h);
  for (uint64_t y = 0; y < h; ++y) {
    const uint8_t* row = b.data() + y * *stride;
    uint8_t* out = f.luma.data() + y * w;
    for (uint64_t x = 0; x < w; ++x) out[x] = row[2 * x];
  }
  fill_preview(f, [&](uint64_t x, uint64_t y, uint8_t* out) {
    const uint8_t* row = b.data() + y * *stride;
    // Rounds x down to the start of its pair: for x = 3 the pair starts at byte 4, with U at byte
    // 5, V at byte 7 and the pixel's own Y at byte 6.
    const uint8_t* pair = row + (x & ~uint64_t{1}) * 2;
    yuv_to_rgb(row[2 * x], pair[1], pair[3], out);
  });
  return f;
}

// The Y plane is followed by rows of interleaved U and V at the same stride, one for every two
// lines, rounded up for an odd height.
std::optional<CameraFrame> nv12_to_frame(ByteView b, uint32_t w, uint32_t h, uint32_t s) {
  auto stride = checked_stride(b.size(), w, h, s, w, [](uint64_t w, uint64_t h, uint64_t st) {
    // An odd width's last chroma pair sits at the even column before it.
    return st * (h + (h + 1) / 2 - 1) + w + (w & 1);
  });
  if (!stride) return std::nullopt;
  CameraFrame f{.width = w, .height = h};
  f.luma.resize(size_t{w} * h);
  for (uint64_t y = 0; y < h; ++y) std::memcpy(f.luma.data() + y * w, b.data() + y * *stride, w);
  fill_preview(f, [&](uint64_t x, uint64_t y, uint8_t* out) {
    const uint8_t* chroma = b.data() + (h + y / 2) * *stride + (x / 2) * 2;
    yuv_to_rgb(b[y * *stride + x], chroma[0], chroma[1], out);
  });
  return f;
}

std::optional<CameraFrame> grey_to_frame(ByteView b, uint32_t w, uint32_t h, uint32_t s) {
  auto stride =
      checked_stride(b.size(), w, h, s, w, [](uint64_t w, uint64_t h, uint64_t st) { return (h - 1) * st + w; });
  if (!stride) return std::nullopt;
  CameraFrame f{.width = w, .height = h};
  f.luma.resize(size_t{w} * h);
  for (uint64_t y = 0; y < h; ++y) std::memcpy(f.luma.data() + y * w, b.data() + y * *stride, w);
  // One sample fills all three channels, giving a neutral preview.
  fill_preview(f, [&](uint64_t x, uint64_t y, uint8_t* out) { out[0] = out[1] = out[2] = b[y * *stride + x]; });
  return f;
}

std::optional<CameraFrame> rgb24_to_frame(ByteView rgb, uint32_t w, uint32_t h) {
  // The pixel limits are tested before the length, and the product is formed in 64 bits.
  if (w == 0 || h == 0 || !pixels_allowed(w, h) || rgb.size() < uint64_t{w} * h * 3) return std::nullopt;
  CameraFrame f{.width = w, .height = h};
  size_t n = size_t{w} * h;
  f.luma.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = rgb.data() + 3 * i;
    // The weights sum to 256, so white stays 255 and the result fits a byte without clamping.
    f.luma[i] = static_cast<uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
  }
  fill_preview(f, [&](uint64_t x, uint64_t y, uint8_t* out) { std::memcpy(out, rgb.data() + 3 * (y * w + x), 3); });
  return f;
}

ByteView standard_huffman_segment() { return ByteView(kHuffmanSegment.data(), kHuffmanSegment.size()); }

namespace {

// Walks the marker segments after the two-byte start marker, which the caller has already checked.
// The walk ends without a find at the scan header, at a byte that is not 0xFF, or when fewer than
// four bytes are left.
bool has_huffman_tables(ByteView b) {
  size_t pos = 2;
  while (pos + 3 < b.size() && b[pos] == 0xFF) {
    uint8_t m = b[pos + 1];
    if (m == 0xC4) return true;
    if (m == 0xDA) break;
    if (m == 0xFF) {
      // A repeated 0xFF is fill before a marker, so it moves on by one byte.
      pos += 1;
    } else if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      // These markers stand alone, with no length field to read.
      pos += 2;
    } else {
      // The length counts its own two bytes but not the marker: FF E0 00 10 moves on by 18.
      pos += 2 + ((size_t{b[pos + 2]} << 8) | b[pos + 3]);
    }
  }
  return false;
}

}  // namespace

std::optional<RgbImage> decode_mjpeg_frame(ByteView jpeg) {
  Bytes patched;
  ByteView in = jpeg;
  // Input without the JPEG start marker is passed on unpatched for the decoder to judge.
  if (jpeg.size() >= 4 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 && !has_huffman_tables(jpeg)) {
    patched.reserve(jpeg.size() + kHuffmanSegment.size());
    // The tables go straight after the start marker, so they are defined before any scan needs
    // them. The patched copy must outlive the view that points into it.
    patched.insert(patched.end(), jpeg.begin(), jpeg.begin() + 2);
    patched.insert(patched.end(), kHuffmanSegment.begin(), kHuffmanSegment.end());
    patched.insert(patched.end(), jpeg.begin() + 2, jpeg.end());
    in = patched;
  }
  if (in.empty()) return std::nullopt;
  Owned<TjDestroy> tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), in.data(), in.size(), &w, &h, &subsamp, &colorspace) != 0) return std::nullopt;
  if (w <= 0 || h <= 0 || !pixels_allowed(w, h)) return std::nullopt;
  RgbImage img{.width = static_cast<uint32_t>(w), .height = static_cast<uint32_t>(h)};
  img.rgb.resize(size_t(w) * size_t(h) * 3);
  // The scan limit bounds the work a progressive file with very many scans can cause. TurboJPEG
  // also returns nonzero for mere warnings, and those pictures are kept.
  if (tjDecompress2(tj.get(), in.data(), in.size(), img.rgb.data(), w, w * 3, h, TJPF_RGB, TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING) {
    return std::nullopt;
  }
  return img;
}

std::optional<Bytes> encode_preview_jpeg(const CameraFrame& f) {
  uint32_t pw = f.preview_width, ph = f.preview_height;
  // JPEG stores each side in 16 bits. The buffer length is checked because the frame's fields are
  // public and could disagree.
  if (pw < 1 || ph < 1 || pw > 65535 || ph > 65535 || f.preview.size() < size_t{pw} * ph * 3) return std::nullopt;
  Owned<TjDestroy> tj(tjInitCompress());
  if (!tj) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc =
      tjCompress2(tj.get(), f.preview.data(), int(pw), int(pw * 3), int(ph), TJPF_RGB, &out, &size, TJSAMP_420, 70, 0);
  // With a null output pointer TurboJPEG allocates the buffer itself, so tjFree must release it.
  // Taking ownership before looking at rc frees it on failure too.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, [](unsigned char* p) { tjFree(p); });
  if (rc != 0 || out == nullptr) return std::nullopt;
  return Bytes(out, out + size);
}

}  // namespace talvir::image
