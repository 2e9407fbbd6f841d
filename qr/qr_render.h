#pragma once
// QR symbols of invitation codes (error correction H, no quiet zone).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace talvir::qr {

struct QrMatrix {
  uint32_t size = 0;       // modules per side
  std::vector<bool> dark;  // size * size, row-major from the top left
  bool operator==(const QrMatrix&) const = default;
};

// None when the text does not fit a symbol at level H.
std::optional<QrMatrix> render_qr_symbol(std::string_view text);
// None unless the text is a valid invitation code.
std::optional<QrMatrix> render_invite_qr(std::string_view code);
// Whole seconds left, rounding a fraction of a millisecond or more up.
std::optional<uint32_t> whole_seconds_left(std::chrono::nanoseconds left);

}  // namespace talvir::qr
