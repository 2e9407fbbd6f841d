// Stand-ins for the Opus, voice processing and Ogg Vorbis functions a call
// uses: the libraries are opened when a call first needs them
// (base/lazy_library.h). Without one, its objects fail to be made.
#include <opus.h>
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cstdarg>

#include "base/lazy_library.h"

namespace {

TALVIR_LAZY_LIBRARY(opus, TALVIR_SONAME_OPUS)

TALVIR_LAZY_LIBRARY(webrtc_audio, TALVIR_SONAME_WEBRTC_AUDIO)

TALVIR_LAZY_LIBRARY(vorbisfile, TALVIR_SONAME_VORBISFILE)

}  // namespace

OpusEncoder* opus_encoder_create(opus_int32 Fs, int channels, int application, int* error) {
  if (auto* f = TALVIR_LAZY_FUNCTION(opus(), opus_encoder_create)) return f(Fs, channels, application, error);
  if (error) *error = OPUS_INTERNAL_ERROR;
  return nullptr;
}

// The encoder's settings are all of the form (request, opus_int32 value): the
// value is forwarded as that. A request that reads into a pointer is not
// forwarded.
int opus_encoder_ctl(OpusEncoder* st, int request, ...) {
  auto* f = TALVIR_LAZY_FUNCTION(opus(), opus_encoder_ctl);
  if (!f) return OPUS_INTERNAL_ERROR;
  va_list ap;
  va_start(ap, request);
  const opus_int32 value = va_arg(ap, opus_int32);
  va_end(ap);
  return f(st, request, value);
}

opus_int32 opus_encode_float(OpusEncoder* st, const float* pcm, int frame_size, unsigned char* data,
                             opus_int32 max_data_bytes) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(opus(), opus_encode_float), OPUS_INTERNAL_ERROR, st, pcm, frame_size,
                         data, max_data_bytes);
}

void opus_encoder_destroy(OpusEncoder* st) {
  if (auto* f = TALVIR_LAZY_FUNCTION(opus(), opus_encoder_destroy)) f(st);
}

OpusDecoder* opus_decoder_create(opus_int32 Fs, int channels, int* error) {
  if (auto* f = TALVIR_LAZY_FUNCTION(opus(), opus_decoder_create)) return f(Fs, channels, error);
  if (error) *error = OPUS_INTERNAL_ERROR;
  return nullptr;
}

int opus_decode_float(OpusDecoder* st, const unsigned char* data, opus_int32 len, float* pcm, int frame_size,
                      int decode_fec) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(opus(), opus_decode_float), OPUS_INTERNAL_ERROR, st, data, len, pcm,
                         frame_size, decode_fec);
}

void opus_decoder_destroy(OpusDecoder* st) {
  if (auto* f = TALVIR_LAZY_FUNCTION(opus(), opus_decoder_destroy)) f(st);
}

namespace webrtc {

AudioProcessing* AudioProcessing::Create(const Config& config) {
  using Make = AudioProcessing*(const Config&);
  static Make* const make = webrtc_audio().function<Make>("_ZN6webrtc15AudioProcessing6CreateERKNS_6ConfigE");
  return make ? make(config) : nullptr;
}

}  // namespace webrtc

int ov_open_callbacks(void* datasource, OggVorbis_File* vf, const char* initial, long ibytes, ov_callbacks callbacks) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(vorbisfile(), ov_open_callbacks), OV_EFAULT, datasource, vf, initial,
                         ibytes, callbacks);
}

// The ones below take a file only a loaded library opened.
vorbis_info* ov_info(OggVorbis_File* vf, int link) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(vorbisfile(), ov_info), nullptr, vf, link);
}

long ov_read(OggVorbis_File* vf, char* buffer, int length, int bigendianp, int word, int sgned, int* bitstream) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(vorbisfile(), ov_read), OV_EFAULT, vf, buffer, length, bigendianp, word,
                         sgned, bitstream);
}

int ov_clear(OggVorbis_File* vf) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(vorbisfile(), ov_clear), OV_EFAULT, vf);
}
