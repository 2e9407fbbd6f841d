#pragma once
// Test pictures of a known code: luma canvases with the symbol drawn in,
// camera buffers in every format, and PNG/JPEG files in every layout.
#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "qr/qr_render.h"

namespace talvir::qr::fixture {

inline constexpr std::string_view kCode = "ABCD2345";

// A w x h canvas of `ground` with the code's symbol at (left, top), each
// module `scale` pixels, in `ink`, with a four-module quiet zone of ground.
inline Bytes code_canvas(uint32_t w, uint32_t h, uint32_t left, uint32_t top, uint32_t scale,
                         std::string_view text = kCode, uint8_t ink = 0, uint8_t ground = 255) {
  Bytes luma(size_t{w} * h, ground);
  auto m = render_qr_symbol(text);
  if (!m) return luma;
  for (uint32_t my = 0; my < m->size; ++my)
    for (uint32_t mx = 0; mx < m->size; ++mx) {
      if (!m->dark[my * m->size + mx]) continue;
      for (uint32_t dy = 0; dy < scale; ++dy)
        for (uint32_t dx = 0; dx < scale; ++dx) {
          uint64_t x = left + (4 + mx) * scale + dx, y = top + (4 + my) * scale + dy;
          if (x < w && y < h) luma[y * w + x] = ink;
        }
    }
  return luma;
}
// The side of a symbol drawn by code_canvas with its quiet zone.
inline uint32_t code_side(uint32_t scale, std::string_view text = kCode) {
  auto m = render_qr_symbol(text);
  return m ? (m->size + 8) * scale : 0;
}

inline Bytes grey_to_rgb(const Bytes& luma) {
  Bytes rgb(luma.size() * 3);
  for (size_t i = 0; i < luma.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = luma[i];
  return rgb;
}

// ---- camera buffers ----
inline Bytes to_yuyv(const Bytes& luma, uint32_t w, uint32_t h, uint32_t stride) {
  Bytes b(size_t{stride} * h, 0x55);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      b[y * stride + 2 * x] = luma[y * w + x];
      b[y * stride + 2 * x + 1] = 128;
    }
  return b;
}
inline Bytes to_nv12(const Bytes& luma, uint32_t w, uint32_t h, uint32_t stride) {
  Bytes b(size_t{stride} * (h + (h + 1) / 2), 128);
  for (size_t y = 0; y < h; ++y) std::memcpy(&b[y * stride], &luma[y * w], w);
  return b;
}
inline Bytes to_grey(const Bytes& luma, uint32_t w, uint32_t h, uint32_t stride) {
  Bytes b(size_t{stride} * h, 0x77);
  for (size_t y = 0; y < h; ++y) std::memcpy(&b[y * stride], &luma[y * w], w);
  return b;
}

// ---- picture files ----
inline Bytes jpeg_of_rgb(const Bytes& rgb, uint32_t w, uint32_t h, bool progressive = false) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), int(w), int(w * 3), int(h), TJPF_RGB, &out, &size, TJSAMP_420, 92,
              progressive ? TJFLAG_PROGRESSIVE : 0);
  Bytes b(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return b;
}

// Samples in the layout of `format` (a PNG_FORMAT_* value, 8-bit unless
// PNG_FORMAT_FLAG_LINEAR, then 16-bit in host order).
inline Bytes png_of(const void* samples, uint32_t w, uint32_t h, uint32_t format, const Bytes* colormap = nullptr,
                    uint32_t colormap_entries = 0) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = format;
  img.colormap_entries = colormap_entries;
  png_alloc_size_t size = 0;
  const void* cmap = colormap ? colormap->data() : nullptr;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, samples, 0, cmap)) return {};
  Bytes out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, samples, 0, cmap)) return {};
  out.resize(size);
  return out;
}

// ---- PNG chunk surgery, for headers that lie ----
inline uint32_t crc_of(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return c ^ 0xFFFFFFFFu;
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
// The same PNG with the header's size replaced (and its CRC mended).
inline Bytes png_claiming(Bytes png, uint32_t w, uint32_t h) {
  put_be32(&png[16], w);
  put_be32(&png[20], h);
  put_be32(&png[29], crc_of(&png[12], 17));
  return png;
}

}  // namespace talvir::qr::fixture
