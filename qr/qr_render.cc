/*
 * Turns text into a matrix of modules through libqrencode; invitation codes are validated first
 * and then take the same path. A separate helper rounds remaining time to whole seconds.
 */
#include "qr/qr_render.h"

#include <qrencode.h>

#include <memory>
#include <string>

#include "qr/invite_code.h"

namespace talvir::qr {

std::optional<QrMatrix> render_qr_symbol(std::string_view text) {
  std::string s(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1),
                                                       &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  QrMatrix m;
  m.size = static_cast<uint32_t>(code->width);
  m.dark.resize(size_t(m.size) * m.size);
  // Only the lowest bit of each libqrencode byte is the module's colour; the others describe its
  // role.
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

std::optional<QrMatrix> render_invite_qr(std::string_view code) {
  if (!validate_invite_code(std::string(code))) return std::nullopt;
  return render_qr_symbol(code);
}

std::optional<uint32_t> whole_seconds_left(std::chrono::nanoseconds left) {
  if (left.count() < 0) return std::nullopt;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
  auto frac = left - secs;
  // The cast truncates, so 589.5 s gives 589 plus 1, while 599.0005 s stays 599.
  uint64_t out = static_cast<uint64_t>(secs.count()) + (frac >= std::chrono::milliseconds(1) ? 1 : 0);
  return static_cast<uint32_t>(std::min<uint64_t>(out, UINT32_MAX));
}

}  // namespace talvir::qr
