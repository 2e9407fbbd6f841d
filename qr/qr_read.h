#pragma once
// Reading invitation QR codes: from camera frames' luma planes and from PNG
// or JPEG pictures. Every failure is the same answer: nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "image/convert.h"

namespace talvir::qr {

inline constexpr uint64_t kInviteImageMax = 20'971'520;

// A text is returned only when it is valid UTF-8.
std::optional<std::string> decode_qr_luma(ByteView luma, uint32_t width, uint32_t height);
// The centre crop first, then the whole frame.
std::optional<std::string> decode_qr_camera(const image::CameraFrame& frame);
// The whole image, then a half-size copy.
std::optional<std::string> decode_qr_image(ByteView luma, uint32_t width, uint32_t height);
std::optional<std::string> decode_invite_image_file(ByteView bytes);
// Follows links; only a regular file of at most 20 MiB is read, and the file
// measured is the file read.
std::optional<std::string> read_invite_image(const std::string& path);

// The centre region a camera frame is read in first, when it is large enough.
struct CropRect {
  uint32_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const CropRect&) const = default;
};
std::optional<CropRect> camera_crop(uint32_t width, uint32_t height);

// Reader runs made on this thread so far (both planes of a luma count).
uint64_t qr_reader_runs();

}  // namespace talvir::qr
