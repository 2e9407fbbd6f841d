#pragma once
// Camera buffers into the reader's luma plane and the page's small RGB
// preview; motion-JPEG frames (and JPEG pictures) decoded to RGB.
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace talvir::image {

// Pictures and frames larger than this are refused before anything is
// allocated for them: the geometry comes from a driver or a file header.
inline constexpr uint32_t kMaxSide = 16384;
inline constexpr uint64_t kMaxPixels = 40'000'000;
inline constexpr uint32_t kPreviewMaxWidth = 320;
inline constexpr uint32_t kPreviewMaxHeight = 240;

struct CameraFrame {
  Bytes luma{};  // width * height, rows without gaps
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes preview{};  // preview_width * preview_height * 3, R G B
  uint32_t preview_width = 0;
  uint32_t preview_height = 0;
};

struct RgbImage {
  Bytes rgb{};  // width * height * 3, rows packed
  uint32_t width = 0;
  uint32_t height = 0;
};

// True when a picture of this size may be decoded at all.
bool pixels_allowed(uint64_t width, uint64_t height);

// The fitted preview size: within 320 x 240, aspect kept, never below 1.
std::pair<uint32_t, uint32_t> preview_size(uint32_t width, uint32_t height);

std::optional<CameraFrame> yuyv_to_frame(ByteView bytes, uint32_t width, uint32_t height, uint32_t bytes_per_line);
std::optional<CameraFrame> nv12_to_frame(ByteView bytes, uint32_t width, uint32_t height, uint32_t bytes_per_line);
std::optional<CameraFrame> grey_to_frame(ByteView bytes, uint32_t width, uint32_t height, uint32_t bytes_per_line);
std::optional<CameraFrame> rgb24_to_frame(ByteView rgb, uint32_t width, uint32_t height);

// Frames without Huffman tables get the standard ones written in first.
std::optional<RgbImage> decode_mjpeg_frame(ByteView jpeg);
// The preview as a baseline JPEG at quality 70.
std::optional<Bytes> encode_preview_jpeg(const CameraFrame& frame);

// The standard Huffman table segment (marker, length and the four tables)
// that table-less motion-JPEG frames are given.
ByteView standard_huffman_segment();

}  // namespace talvir::image
