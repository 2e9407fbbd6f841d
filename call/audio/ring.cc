/*
 * Plays the incoming call sound in a loop on the default output until told to stop.
 * start_ring_thread starts a thread that finds a desktop sound file, decodes it to mono and
 * resamples it to the device rate, or synthesizes a tone when there is no usable file. All samples
 * are ready before the stream is built, so the device callback just copies from memory. A shared
 * atomic flag ends it: the callback falls silent at once, and the waiting loop in run_ring then
 * returns and destroys the stream.
 */
#include "call/audio/ring.h"

#include <sys/stat.h>
#include <vorbis/vorbisfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "base/diag.h"
#include "base/json.h"
#include "base/thread.h"
#include "call/audio/convert.h"

namespace talvir::audio {

// Lists paths in order of preference, as find_ring_sound takes the first that exists. For "/a::/b"
// the empty entry is skipped and the result is the oga and ogg paths under /a, then those under
// /b.
std::vector<std::filesystem::path> ring_sound_candidates(const char* xdg_data_dirs) {
  std::string_view dirs = "/usr/local/share:/usr/share";
  if (xdg_data_dirs && is_valid_utf8(xdg_data_dirs)) dirs = xdg_data_dirs;
  std::vector<std::filesystem::path> out;
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      for (const char* ext : {"oga", "ogg"})
        out.push_back(std::filesystem::path(dir) / "sounds/freedesktop/stereo" /
                      fmt::format("phone-incoming-call.{}", ext));
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<std::filesystem::path> find_ring_sound(const char* xdg_data_dirs) {
  for (auto& p : ring_sound_candidates(xdg_data_dirs)) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception, so the search goes on.
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_ring_sound() { return find_ring_sound(std::getenv("XDG_DATA_DIRS")); }

namespace {

size_t read_cb(void* ptr, size_t size, size_t n, void* file) {
  return std::fread(ptr, size, n, static_cast<FILE*>(file));
}
int seek_cb(void* file, ogg_int64_t off, int whence) {
  return fseeko(static_cast<FILE*>(file), static_cast<off_t>(off), whence);
}
long tell_cb(void* file) { return static_cast<long>(ftello(static_cast<FILE*>(file))); }

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

// Returns the file as mono floats, cut off at kMaxRingSeconds, or nothing if it cannot be opened,
// is not Vorbis, or holds no samples.
std::optional<DecodedSound> decode_ring_file(const std::filesystem::path& path) {
  char buffer[8192];  // outlives the file, which is closed first
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  // A data directory may hold anything under the expected name: only a
  // regular file is read (a FIFO or device could block or never end).
  struct stat st {};
  if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::setvbuf(file.get(), buffer, _IOFBF, sizeof buffer);
  OggVorbis_File vf;
  // The null close callback leaves the FILE to its unique_ptr. With one set, ov_clear would close
  // it and the pointer would close it again.
  ov_callbacks cbs{read_cb, seek_cb, nullptr, tell_cb};
  if (ov_open_callbacks(file.get(), &vf, nullptr, 0, cbs) != 0) return std::nullopt;
  DecodedSound sound;
  vorbis_info* info = ov_info(&vf, -1);
  // A header may claim any rate: past the highest real one, the cap and the
  // second of silence would no longer bound memory.
  if (!info || info->rate <= 0 || info->rate > kMaxRingRate) {
    ov_clear(&vf);
    return std::nullopt;
  }
  sound.rate = static_cast<uint32_t>(info->rate);
  const size_t channels = info->channels < 1 ? 1 : static_cast<size_t>(info->channels);
  // The cap counts mono samples, so it does not depend on the number of channels.
  const size_t cap = static_cast<size_t>(sound.rate) * kMaxRingSeconds;
  char pcm[8192];
  int section = 0;
  while (sound.samples.size() < cap) {
    // Asks for little-endian, 16-bit, signed samples. The result is in bytes over all channels,
    // hence the division by two below.
    long got = ov_read(&vf, pcm, sizeof pcm, 0, 2, 1, &section);
    // Zero is the end of the file and a negative value an error. Either way the samples decoded so
    // far are kept.
    if (got <= 0) break;
    const auto* s = reinterpret_cast<const int16_t*>(pcm);
    const size_t n = static_cast<size_t>(got) / 2;
    for (size_t i = 0; i < n && sound.samples.size() < cap; i += channels) {
      float sum = 0.0f;
      for (size_t c = i; c < i + channels && c < n; ++c) sum += s[c] / 32768.0f;
      sound.samples.push_back(sum / static_cast<float>(channels));
    }
  }
  ov_clear(&vf);
  if (sound.samples.empty()) return std::nullopt;
  return sound;
}

// Works on the whole sound at once, so unlike resample_linear it has no lag and keeps no state.
// Going from 24000 to 48000 the ratio is 0.5, and 3 samples become 6, read at 0, 0.5, 1, 1.5, 2
// and 2.5.
std::vector<float> resample_ring_samples(const std::vector<float>& x, uint32_t from_rate, uint32_t to_rate) {
  if (x.empty() || from_rate == to_rate || to_rate == 0) return x;
  const double ratio = static_cast<double>(from_rate) / to_rate;
  const size_t len = static_cast<size_t>(std::floor(static_cast<double>(x.size()) / ratio));
  const size_t last = x.size() - 1;
  std::vector<float> out(len);
  for (size_t i = 0; i < len; ++i) {
    double p = static_cast<double>(i) * ratio;
    size_t k = std::min(static_cast<size_t>(std::floor(p)), last);
    // Past the last sample both neighbours are the same one, so position 2.5 of three samples
    // repeats sample 2.
    size_t k1 = std::min(k + 1, last);
    out[i] = x[k] + (x[k1] - x[k]) * static_cast<float>(p - std::floor(p));
  }
  return out;
}

// Two seconds of tone and four of silence, 288000 samples at 48 kHz. Both sines complete whole
// cycles in two seconds (880 and 960), so the tone ends near zero without a click. A rate of 0
// gives an empty vector.
std::vector<float> synthesized_ring_tone(uint32_t rate) {
  std::vector<float> out(static_cast<size_t>(rate) * 6, 0.0f);
  const float two_pi = 2.0f * static_cast<float>(M_PI);
  for (size_t i = 0; i < static_cast<size_t>(rate) * 2; ++i) {
    float t = static_cast<float>(i) / static_cast<float>(rate);
    // Two sines at 0.18 each keep the peak within 0.36.
    out[i] = 0.18f * (std::sin(two_pi * 440.0f * t) + std::sin(two_pi * 480.0f * t));
  }
  return out;
}

std::vector<float> ring_samples(const std::optional<std::filesystem::path>& sound, uint32_t rate) {
  std::optional<DecodedSound> decoded;
  if (sound) decoded = decode_ring_file(*sound);
  if (!decoded) return synthesized_ring_tone(rate);
  // Adds one second of silence as the pause between repeats. It is counted at the file's own rate,
  // so it has to go in before resampling.
  decoded->samples.insert(decoded->samples.end(), decoded->rate, 0.0f);
  if (decoded->rate == rate) return std::move(decoded->samples);
  std::vector<float> out = resample_ring_samples(decoded->samples, decoded->rate, rate);
  return out.empty() ? synthesized_ring_tone(rate) : out;
}

// Blocks the calling thread until stop is set, or returns early with an error if the output cannot
// be used.
Result<void, std::string> run_ring(Host& host, const std::atomic<bool>& stop, const SoundFinder& find,
                                   const Clock& clock) {
  std::unique_ptr<Device> output = host.default_output();
  if (!output) return err(std::string("no output"));
  TALVIR_TRY(config, output->default_config());
  auto samples = std::make_shared<const std::vector<float>>(ring_samples(find(), config.rate));
  if (config.format != SampleFormat::I16 && config.format != SampleFormat::F32)
    return err(fmt::format("format {}", format_name(config.format)));
  // A count of 0 becomes 1, since the callback divides by it.
  const size_t channels = config.channels > 0 ? config.channels : 1;
  struct State {
    size_t position = 0;
    std::vector<float> out;
  };
  // std::function needs a copyable callable, and through the shared pointer its copies go on using
  // one position and one buffer.
  auto state = std::make_shared<State>();
  // The flag is captured by reference. That holds because the stream, whose destruction joins the
  // callback thread, is a local of run_ring and ends before the caller's flag does.
  auto on_ring_data = [samples, state, channels, &stop](const SampleBlock& block) {
    const std::vector<float>& x = *samples;
    // Starts from zeros, so samples after the last whole frame are silent too.
    state->out.assign(block.samples, 0.0f);
    if (x.empty()) return from_f32(state->out, block);  // a device rate of 0
    for (size_t f = 0; f < block.samples / channels; ++f) {
      // Checked for each frame, so the sound stops within the block and does not wait for the
      // polling loop below.
      float v = stop ? 0.0f : x[state->position];
      state->position = (state->position + 1) % x.size();
      for (size_t c = 0; c < channels; ++c) state->out[f * channels + c] = v;
    }
    from_f32(state->out, block);
  };
  TALVIR_TRY(stream, output->build_stream(config, on_ring_data,
                                          [](const std::string& e) { diag::line(diag::kCall, "ring stream: {}", e); }));
  TALVIR_TRY_VOID(stream->start());
  while (!stop) clock.sleep(kRingStopPoll);
  // Leaving the function destroys the stream, which stops playback and joins its thread.
  return {};
}

// Nobody waits for a result on this thread, so a failure is logged and the call goes on without a
// ring.
void ring_thread_body(Host& host, const std::atomic<bool>& stop) {
  auto r = run_ring(host, stop, [] { return find_ring_sound(); });
  if (!r.ok()) diag::line(diag::kCall, "ring: {}", r.error());
}

std::optional<RingHandle> start_ring_thread(std::shared_ptr<Host> host) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    // The thread holds its own references to the host and the flag, so both outlive the caller's
    // copies for as long as it runs.
    spawn_kept("talvir-call-ring", [host, stop] { ring_thread_body(*host, *stop); });
  } catch (const std::system_error&) {
    // Failing to start a thread costs the ring but does not throw into the caller.
    return std::nullopt;
  }
  return RingHandle(stop);
}

}  // namespace talvir::audio
