/*
 * Makes and runs the Opus encoder and decoder of a call, both at 48 kHz mono, where 960 samples
 * are 20 ms.
 */
#include "call/audio/opus_pair.h"

#include <fmt/format.h>
#include <opus.h>

namespace talvir::audio {

void OpusPair::Free::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
void OpusPair::Free::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
OpusPair::~OpusPair() = default;

// Both codecs stay raw pointers until the OpusPair constructor takes them over, so each failure
// path destroys by hand what was made before it. A failed decoder therefore also frees the
// encoder.
Result<OpusPair, std::string> new_opus_pair() {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  if (!enc || error != OPUS_OK) {
    if (enc) opus_encoder_destroy(enc);
    return err(fmt::format("opus encoder {}", error));
  }
  (void)opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  (void)opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  (void)opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
  OpusDecoder* dec = opus_decoder_create(48000, 1, &error);
  if (!dec || error != OPUS_OK) {
    if (dec) opus_decoder_destroy(dec);
    opus_encoder_destroy(enc);
    return err(fmt::format("opus decoder {}", error));
  }
  return OpusPair(enc, dec);
}

int OpusPair::encode(std::span<const float, 960> frame, std::span<uint8_t, kMaxPacketBytes> out) {
  return opus_encode_float(enc_.get(), frame.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
}

size_t OpusPair::decode(std::span<const uint8_t> packet, std::span<float, kMaxDecodedSamples> out) {
  int n = opus_decode_float(dec_.get(), packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                            static_cast<int>(out.size()), 0);
  // Opus reports errors as negative counts, which the cast to size_t would turn into huge sizes.
  if (n <= 0) return 0;
  return static_cast<size_t>(n) > out.size() ? out.size() : static_cast<size_t>(n);
}

}  // namespace talvir::audio
