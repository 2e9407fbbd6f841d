/*
 * Checks the conversions against small hand-laid buffers whose expected bytes can be worked out on
 * paper, and the JPEG paths against pictures encoded on the spot with TurboJPEG. The length tests
 * give a buffer of exactly the minimum size, then drop one byte and expect a refusal. For motion
 * JPEG, a helper cuts the Huffman tables out of an encoded frame, so that decoding with and
 * without them can be compared.
 */
#include "image/convert.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>

namespace talvir::image {
namespace convert_test {

// Starting from a null pointer makes TurboJPEG allocate the output, which is copied before tjFree
// releases it. The flags let a caller ask for a progressive file.
Bytes encode_jpeg(const Bytes& rgb, int w, int h, int flags = 0) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, flags), 0);
  Bytes b(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return b;
}

// Gives the channels different patterns, so swapped channels or axes would show. Values wrap at
// 256: at x = 37 red is 259, stored as 3.
Bytes gradient_rgb(int w, int h) {
  Bytes rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(x * 7);
      p[1] = uint8_t(y * 5);
      p[2] = uint8_t((x ^ y) * 3);
    }
  return rgb;
}

// The frame's DHT segments cut out, and their table bodies in order.
std::pair<Bytes, Bytes> strip_huffman(const Bytes& jpeg) {
  // The start marker is copied as it is, and the walk begins behind it.
  Bytes out(jpeg.begin(), jpeg.begin() + 2), tables;
  size_t pos = 2;
  while (pos + 3 < jpeg.size() && jpeg[pos] == 0xFF && jpeg[pos + 1] != 0xDA) {
    // The length includes its own two bytes, so a segment spans 2 + len bytes from its marker.
    size_t len = (size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    auto seg_begin = jpeg.begin() + pos, seg_end = seg_begin + 2 + len;
    if (jpeg[pos + 1] == 0xC4) {
      // Skips marker and length, leaving bodies that compare equal whether the encoder wrote one
      // segment or several.
      tables.insert(tables.end(), seg_begin + 4, seg_end);
    } else {
      out.insert(out.end(), seg_begin, seg_end);
    }
    pos += 2 + len;
  }
  // From the scan header on everything is copied untouched, as entropy-coded data is not made of
  // segments.
  out.insert(out.end(), jpeg.begin() + pos, jpeg.end());
  return {out, tables};
}

// The cases cover a plain fit, a picture limited by its width, one too small to scale, and thin
// strips. 2000 x 10 scales by 0.16, so 1.6 rounds to 2; 10000 x 1 would round to 0 and is raised
// to 1.
TEST(FrameConversion, PreviewSizes) {
  struct Case {
    uint32_t w, h, pw, ph;
  } cases[] = {{640, 480, 320, 240}, {1280, 720, 320, 180}, {100, 50, 100, 50},
               {2000, 10, 320, 2},   {10000, 1, 320, 1},    {1, 10000, 1, 240}};
  for (const auto& c : cases) {
    auto [pw, ph] = preview_size(c.w, c.h);
    EXPECT_EQ(pw, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(ph, c.ph) << c.w << "x" << c.h;
  }
  // The frame path agrees, and keeps the full-size luma plane.
  Bytes grey(640 * 480, 7);
  auto f = grey_to_frame(grey, 640, 480, 640);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->luma.size(), 640u * 480);
  EXPECT_EQ(f->preview.size(), 320u * 240 * 3);
}

TEST(FrameConversion, YuyvStrideAndMinimumLength) {
  // 4 x 2 pixels; Y bytes count up so every sample is told apart.
  auto yuyv = [](uint32_t stride) {
    // The filler 0xEE matches none of the luma values, so a read from padding or chroma would show
    // in the result.
    Bytes b(stride * 2, 0xEE);
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 4; ++x) b[y * stride + 2 * x] = uint8_t(10 * y + x);
    return b;
  };
  // The given strides 3 and 0 are below the 8 bytes of a row, so the rows must be read as packed.
  struct Case {
    uint32_t stride_given, stride_laid;
  } cases[] = {{12, 12}, {8, 8}, {3, 8}, {0, 8}};
  for (const auto& c : cases) {
    Bytes b = yuyv(c.stride_laid);
    // Cuts the buffer to the exact minimum, one full stride and a last row of 8 bytes: 20 bytes at
    // stride 12.
    b.resize(8 + c.stride_laid);
    auto f = yuyv_to_frame(b, 4, 2, c.stride_given);
    ASSERT_TRUE(f) << c.stride_given;
    EXPECT_EQ(f->luma, (Bytes{0, 1, 2, 3, 10, 11, 12, 13})) << c.stride_given;
    b.pop_back();
    EXPECT_FALSE(yuyv_to_frame(b, 4, 2, c.stride_given)) << c.stride_given;
  }
  EXPECT_FALSE(yuyv_to_frame(Bytes(100), 0, 2, 8));
  EXPECT_FALSE(yuyv_to_frame(Bytes(100), 4, 0, 8));
  // A driver's geometry is not trusted: a huge claim on a small buffer, and
  // one beyond the pixel cap, give no frame (and allocate nothing).
  EXPECT_FALSE(yuyv_to_frame(Bytes(64), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF));
  // The buffer is long enough here, so the refusal comes from the side limit alone.
  EXPECT_FALSE(grey_to_frame(Bytes(16385), 16385, 1, 16385));
  // An odd width's last pair must be whole.
  EXPECT_FALSE(yuyv_to_frame(Bytes(6), 3, 1, 6));
  // Width 3 needs two whole pairs, 2 * (3 + 1) = 8 bytes, although the stride is 6.
  EXPECT_TRUE(yuyv_to_frame(Bytes(8), 3, 1, 6));
}

// Black, white and red are followed by two samples outside the nominal range, which exercise the
// clamp. For all zeros green is (-4768 + 12800 + 26624 + 128) >> 8 = 135, while red and blue fall
// below 0.
TEST(FrameConversion, Bt601Colours) {
  struct Case {
    uint8_t y, u, v, r, g, b;
  } cases[] = {{16, 128, 128, 0, 0, 0},
               {235, 128, 128, 255, 255, 255},
               {81, 90, 240, 255, 0, 0},
               {0, 0, 0, 0, 135, 0},
               {255, 255, 255, 255, 125, 255}};
  for (const auto& c : cases) {
    // At 2 x 1 nothing is scaled, so the preview is both pixels, and they share the one U and V.
    Bytes yuyv{c.y, c.u, c.y, c.v};
    auto f = yuyv_to_frame(yuyv, 2, 1, 4);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->preview, (Bytes{c.r, c.g, c.b, c.r, c.g, c.b})) << int(c.y) << "," << int(c.u) << "," << int(c.v);
    // NV12 carries the same sample through its chroma plane.
    Bytes nv12{c.y, c.y, c.u, c.v};
    auto n = nv12_to_frame(nv12, 2, 1, 2);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->preview, f->preview);
  }
}

TEST(FrameConversion, Nv12OddHeightAndPaddedGrey) {
  // 2 x 3 luma, stride 4; chroma rows for lines 0-1 and 2.
  Bytes nv12 = {1,   2,   0, 0, 3, 4, 0, 0, 5, 6, 0, 0,  // Y
                128, 128, 0, 0,                          // lines 0, 1: grey
                90,  240};                               // line 2
  // The last chroma row needs its 2 bytes but no padding: 4 * 4 + 2 = 18.
  ASSERT_EQ(nv12.size(), 4u * (3 + 2 - 1) + 2);
  auto f = nv12_to_frame(nv12, 2, 3, 4);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->luma, (Bytes{1, 2, 3, 4, 5, 6}));
  // Line 2 (Y 5) with U 90, V 240: red clamps to 0 at this dark luma.
  uint8_t want[3];
  // Works the formula through by hand with U - 128 = -38 and V - 128 = 112.
  want[0] = uint8_t(std::clamp((298 * (5 - 16) + 409 * 112 + 128) >> 8, 0, 255));
  want[1] = uint8_t(std::clamp((298 * (5 - 16) + 100 * 38 - 208 * 112 + 128) >> 8, 0, 255));
  want[2] = uint8_t(std::clamp((298 * (5 - 16) - 516 * 38 + 128) >> 8, 0, 255));
  EXPECT_EQ(f->preview[12], want[0]);
  EXPECT_EQ(f->preview[13], want[1]);
  EXPECT_EQ(f->preview[14], want[2]);
  nv12.pop_back();
  EXPECT_FALSE(nv12_to_frame(nv12, 2, 3, 4));

  Bytes grey = {9, 8, 0xEE, 7, 6};  // 2 x 2 at stride 3, last row unpadded
  auto g = grey_to_frame(grey, 2, 2, 3);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->luma, (Bytes{9, 8, 7, 6}));
  EXPECT_EQ(g->preview, (Bytes{9, 9, 9, 8, 8, 8, 7, 7, 7, 6, 6, 6}));
  grey.pop_back();
  EXPECT_FALSE(grey_to_frame(grey, 2, 2, 3));
}

TEST(FrameConversion, RgbLumaAndNearestPreview) {
  Bytes rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  auto f = rgb24_to_frame(rgb, 4, 1);
  ASSERT_TRUE(f);
  // The luma shift drops the fraction: pure red gives 77 * 255 = 19635, and 19635 >> 8 = 76.
  EXPECT_EQ(f->luma, (Bytes{76, 149, 28, 255}));
  EXPECT_EQ(f->preview, rgb);
  rgb.pop_back();
  EXPECT_FALSE(rgb24_to_frame(rgb, 4, 1));
  // 640 x 2: preview pixel x takes source column 2x.
  Bytes wide(640 * 2 * 3);
  // Red holds the column number modulo 256, the same in both rows, so the preview shows which
  // column was sampled.
  for (size_t i = 0; i < 640 * 2; ++i) wide[3 * i] = uint8_t(i % 640);
  auto w = rgb24_to_frame(wide, 640, 2);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->preview_width, 320u);
  // The scale is 320 / 640 = 0.5, which brings 2 lines down to 1.
  ASSERT_EQ(w->preview_height, 1u);
  for (size_t x = 0; x < 320; ++x) ASSERT_EQ(w->preview[3 * x], uint8_t(2 * x)) << x;
}

TEST(MotionJpeg, TablesWrittenInWhenMissing) {
  Bytes rgb = gradient_rgb(48, 32);
  Bytes with = encode_jpeg(rgb, 48, 32);
  auto [without, tables] = strip_huffman(with);
  ASSERT_LT(without.size(), with.size());
  // The encoder's standard tables are the ones written in.
  ByteView seg = standard_huffman_segment();
  ASSERT_EQ(seg.size(), 420u);
  // Skips the four bytes of marker and length. Table order counts as well as content here, since
  // the bodies are compared as one run of bytes.
  EXPECT_EQ(Bytes(seg.begin() + 4, seg.end()), tables);
  auto a = decode_mjpeg_frame(with);
  auto b = decode_mjpeg_frame(without);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->width, 48u);
  EXPECT_EQ(a->height, 32u);
  // Equal pixels show that the inserted tables decode the scan just as the frame's own did.
  EXPECT_EQ(a->rgb, b->rgb);
  // Progressive pictures decode too.
  auto p = decode_mjpeg_frame(encode_jpeg(rgb, 48, 32, TJFLAG_PROGRESSIVE));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rgb.size(), a->rgb.size());
}

TEST(MotionJpeg, GarbageAndClaimedGiantsGiveNothing) {
  EXPECT_FALSE(decode_mjpeg_frame(Bytes{}));
  // A start and an end marker with no picture between them; the last two bytes are too few for the
  // table search to examine.
  EXPECT_FALSE(decode_mjpeg_frame(Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
  EXPECT_FALSE(decode_mjpeg_frame(Bytes{0xFF, 0xD8, 0xFF, 0xC4, 0x00}));
  EXPECT_FALSE(decode_mjpeg_frame(Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}));
  // A real frame whose header claims 60000 x 60000 is refused at the header.
  Bytes jpeg = encode_jpeg(gradient_rgb(16, 16), 16, 16);
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    // Finds the baseline frame header. After marker, length and precision come height at offset 5
    // and width at offset 7, each a big-endian 16-bit value; 0xEA60 is 60000.
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 0xEA, jpeg[i + 6] = 0x60, jpeg[i + 7] = 0xEA, jpeg[i + 8] = 0x60;
      break;
    }
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(decode_mjpeg_frame(jpeg));
  // The time bound guards the order of steps: output for the claimed size would take 60000 * 60000
  // * 3 bytes, over 10 GB.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(PreviewJpeg, EncodesThePreviewAtItsSize) {
  auto f = rgb24_to_frame(gradient_rgb(640, 480), 640, 480);
  ASSERT_TRUE(f);
  auto jpeg = encode_preview_jpeg(*f);
  ASSERT_TRUE(jpeg);
  // Decoding the result again confirms that the file carries the preview's size, not the 640 x 480
  // of the frame.
  auto back = decode_mjpeg_frame(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 320u);
  EXPECT_EQ(back->height, 240u);
  // A default frame has a 0 x 0 preview, which must be refused and not encoded.
  CameraFrame empty;
  EXPECT_FALSE(encode_preview_jpeg(empty));
}

}  // namespace convert_test
}  // namespace talvir::image
