/*
 * Feeds the QR readers drawn pictures of a known code and checks the text returned and, in places,
 * how many reader runs it took. Canvases go in as bare luma, as camera frames or as encoded files,
 * and the answer is compared with kText or with nothing. The run counter is cumulative, so tests
 * save its value before a call and compare the difference. The file tests work in a folder that is
 * made before and removed after each of them.
 */
#include "qr/qr_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "qr/testing/qr_fixture.h"

namespace talvir::qr {
namespace qr_read_test {

namespace fx = fixture;
using image::CameraFrame;
using image::grey_to_frame;

const std::string kText(fx::kCode);

// Rows are unpadded, so the stride equals the width. A failed conversion is recorded and yields an
// empty frame, so the optional is not dereferenced.
CameraFrame frame_of(const Bytes& luma, uint32_t w, uint32_t h) {
  auto f = grey_to_frame(luma, w, h, w);
  EXPECT_TRUE(f);
  return f ? *f : CameraFrame{};
}

TEST(QrRead, CameraCropGeometry) {
  // The expected sides are five eighths of the frame's, rounded down: 103 gives 64, with (103 -
  // 64) / 2 = 19 as the offset. 100 gives 62 and 102 gives 63, both under 64, so there is no crop.
  EXPECT_EQ(camera_crop(640, 480), (CropRect{120, 90, 400, 300}));
  EXPECT_EQ(camera_crop(103, 103), (CropRect{19, 19, 64, 64}));
  EXPECT_FALSE(camera_crop(100, 100));
  EXPECT_FALSE(camera_crop(640, 102));
}

TEST(QrRead, CameraFramesCentreThenWhole) {
  // In the centre: found by the crop, one run of the reader.
  Bytes centre = fx::code_canvas(640, 480, 240, 160, 4);
  uint64_t before = qr_reader_runs();
  EXPECT_EQ(decode_qr_camera(frame_of(centre, 640, 480)), kText);
  // The symbol with its quiet zone is (21 + 8) * 4 = 116 pixels wide, so it covers columns 240 to
  // 355 and rows 160 to 275, well inside the crop.
  EXPECT_EQ(qr_reader_runs() - before, 1u);
  // In a corner, outside the crop: the whole frame finds it.
  ASSERT_LT(fx::code_side(4), 120u);
  // The symbol ends at column 115 and the crop starts at column 120, so the first read cannot see
  // it.
  Bytes corner = fx::code_canvas(640, 480, 0, 0, 4);
  EXPECT_EQ(decode_qr_camera(frame_of(corner, 640, 480)), kText);
  // No code: crop and whole frame, each plane and its inverse; a small
  // frame is read whole only.
  Bytes blank(640 * 480, 200);
  before = qr_reader_runs();
  EXPECT_FALSE(decode_qr_camera(frame_of(blank, 640, 480)));
  EXPECT_EQ(qr_reader_runs() - before, 4u);
  before = qr_reader_runs();
  EXPECT_FALSE(decode_qr_camera(frame_of(Bytes(100 * 100, 200), 100, 100)));
  EXPECT_EQ(qr_reader_runs() - before, 2u);
  EXPECT_FALSE(decode_qr_camera(CameraFrame{}));
}

TEST(QrRead, HalfSizeRetryNeedsSixtyFourSquare) {
  // A miss costs two runs per size tried, so 4 means that the half-size copy was read as well.
  // Both sides must reach 64, and odd sides do not prevent the retry.
  struct Case {
    uint32_t w, h;
    uint64_t runs;
  } cases[] = {{63, 500, 2}, {500, 63, 2}, {64, 64, 4}, {65, 301, 4}};
  for (const auto& c : cases) {
    uint64_t before = qr_reader_runs();
    EXPECT_FALSE(decode_qr_image(Bytes(size_t{c.w} * c.h, 255), c.w, c.h));
    EXPECT_EQ(qr_reader_runs() - before, c.runs) << c.w << "x" << c.h;
  }
  // Ten bytes cannot hold the 16 pixels claimed.
  EXPECT_FALSE(decode_qr_luma(Bytes(10), 4, 4));
  EXPECT_FALSE(decode_qr_luma(Bytes{}, 0, 0));
}

TEST(QrRead, HalfSizeCopyIsReadWhenTheFullOneIsNot) {
  // Every light pixel of the full-size symbol is a fine checker of dark and
  // light: the 2 x 2 means make it plain again.
  Bytes luma = fx::code_canvas(240, 240, 4, 4, 6);
  // Modules are 6 pixels wide and start at 4 + 4 * 6 = 28, so no 2 x 2 block straddles two
  // modules. A light block averages (255 + 255 + 60 + 60) / 4, about 157, while a dark one stays
  // 0.
  for (size_t y = 0; y < 240; ++y)
    for (size_t x = 0; x < 240; ++x)
      if (luma[y * 240 + x] == 255 && ((x + y) & 1)) luma[y * 240 + x] = 60;
  // This must fail first, or the next check would pass without the half-size copy.
  EXPECT_FALSE(decode_qr_luma(luma, 240, 240));
  EXPECT_EQ(decode_qr_image(luma, 240, 240), kText);
}

// A 200 x 200 picture of the code, in a file layout.
struct Picture {
  const char* name;
  Bytes bytes;
  std::optional<std::string> text;
};

std::vector<Picture> pictures() {
  const uint32_t w = 200, h = 200;
  Bytes luma = fx::code_canvas(w, h, 40, 40, 4);
  Bytes inverted = fx::code_canvas(w, h, 40, 40, 4, fx::kCode, 255, 0);
  Bytes rgb = fx::grey_to_rgb(luma);
  // Dark modules opaque black, the ground fully transparent (and black).
  Bytes ga(size_t{w} * h * 2), rgba(size_t{w} * h * 4, 0);
  // Grey and colour are 0 everywhere, so the symbol exists only in the alpha channel and appears
  // once blended over white.
  for (size_t i = 0; i < luma.size(); ++i) {
    ga[2 * i] = 0;
    ga[2 * i + 1] = luma[i] == 0 ? 255 : 0;
    rgba[4 * i + 3] = luma[i] == 0 ? 255 : 0;
  }
  std::vector<uint16_t> wide(luma.begin(), luma.end());
  // Multiplying by 257 stretches 8 bits to the full 16-bit range: 255 becomes 65535 and 0 stays 0.
  for (auto& v : wide) v = uint16_t(v * 257);
  Bytes indices(luma.size());
  // Index 0 is the light palette entry and index 1 the dark one.
  for (size_t i = 0; i < luma.size(); ++i) indices[i] = luma[i] == 0 ? 1 : 0;
  Bytes palette = {250, 250, 240, 10, 20, 90};
  Bytes jpeg = fx::jpeg_of_rgb(rgb, w, h);
  Bytes not_png = fx::png_of(luma.data(), w, h, PNG_FORMAT_GRAY);
  not_png.resize(not_png.size() / 2);
  return {
      {"grey", fx::png_of(luma.data(), w, h, PNG_FORMAT_GRAY), kText},
      {"grey+alpha over white", fx::png_of(ga.data(), w, h, PNG_FORMAT_GA), kText},
      {"rgb", fx::png_of(rgb.data(), w, h, PNG_FORMAT_RGB), kText},
      {"rgba over white", fx::png_of(rgba.data(), w, h, PNG_FORMAT_RGBA), kText},
      {"16-bit grey", fx::png_of(wide.data(), w, h, PNG_FORMAT_LINEAR_Y), kText},
      {"palette", fx::png_of(indices.data(), w, h, PNG_FORMAT_RGB | PNG_FORMAT_FLAG_COLORMAP, &palette, 2), kText},
      {"inverted", fx::png_of(inverted.data(), w, h, PNG_FORMAT_GRAY), kText},
      {"jpeg", jpeg, kText},
      {"progressive jpeg", fx::jpeg_of_rgb(rgb, w, h, true), kText},
      {"truncated png", not_png, std::nullopt},
      {"no code", fx::png_of(Bytes(w * h, 255).data(), w, h, PNG_FORMAT_GRAY), std::nullopt},
      {"gif", to_bytes("GIF89a\x01\x00\x01\x00\x80\x00\x00"), std::nullopt},
      {"bmp", to_bytes(std::string("BM\x3e\x00\x00\x00\x00\x00\x00\x00\x3e\x00\x00\x00", 14)), std::nullopt},
      {"one byte", Bytes{0xFF}, std::nullopt},
      {"jpeg start only", Bytes{0xFF, 0xD8}, std::nullopt},
  };
}

TEST(QrRead, PictureLayouts) {
  for (const auto& p : pictures()) {
    // An encoder failure gives empty bytes, which would let the cases expecting nothing pass for
    // the wrong reason.
    ASSERT_FALSE(p.bytes.empty()) << p.name;
    EXPECT_EQ(decode_invite_image_file(p.bytes), p.text) << p.name;
  }
}

TEST(QrRead, HeadersClaimingHugePicturesAreRefusedAtOnce) {
  Bytes small = fx::png_of(Bytes(64 * 64, 255).data(), 64, 64, PNG_FORMAT_GRAY);
  struct Case {
    uint32_t w, h;
  } cases[] = {{20000, 20000}, {16385, 1}, {1, 16385}, {7000, 7000}};
  // 16385 is one more than 2^14, tried on each side alone. 7000 x 7000 has shorter sides but still
  // claims 49 million pixels.
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(decode_invite_image_file(fx::png_claiming(small, c.w, c.h))) << c.w << "x" << c.h;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << c.w << "x" << c.h;
  }
  // A JPEG claiming 60000 x 60000.
  Bytes jpeg = fx::jpeg_of_rgb(Bytes(16 * 16 * 3, 9), 16, 16);
  // Finds the baseline frame header, where the height follows the marker, length and precision at
  // offset 5 and the width at offset 7. 0xEA60 is 60000.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 0xEA, jpeg[i + 6] = 0x60, jpeg[i + 7] = 0xEA, jpeg[i + 8] = 0x60;
      break;
    }
  EXPECT_FALSE(decode_invite_image_file(jpeg));
}

class InviteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("talvir-qr-read-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const Bytes& b) {
    std::string p = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(InviteFiles, SizeBoundLinksAndNonFiles) {
  Bytes png = fx::png_of(fx::code_canvas(200, 200, 40, 40, 4).data(), 200, 200, PNG_FORMAT_GRAY);
  // Bytes after the picture's end are not read as picture.
  Bytes full = png;
  // Zero padding brings the file to exactly the limit, and one more byte then crosses it.
  full.resize(kInviteImageMax, 0);
  std::string at_limit = write("limit.png", full);
  full.push_back(0);
  std::string over = write("over.png", full);
  EXPECT_EQ(read_invite_image(at_limit), kText);
  EXPECT_FALSE(read_invite_image(over));
  std::filesystem::create_symlink(at_limit, dir_ / "link.png");
  EXPECT_EQ(read_invite_image((dir_ / "link.png").string()), kText);
  EXPECT_FALSE(read_invite_image(dir_.string()));
  EXPECT_FALSE(read_invite_image((dir_ / "missing.png").string()));
  EXPECT_FALSE(read_invite_image(write("empty.png", {})));
  // A named pipe is refused, not waited on.
  std::string fifo = (dir_ / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing opens the pipe for writing, so a plain blocking open would hang here.
  EXPECT_FALSE(read_invite_image(fifo));
}

}  // namespace qr_read_test
}  // namespace talvir::qr
