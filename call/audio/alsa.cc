// ALSA's "default" device, opened directly. Each stream runs one thread that
// polls the device and moves one period (10 ms) per wake-up.
#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "call/audio/convert.h"
#include "call/audio/device.h"

namespace talvir::audio {

namespace {

std::string alsa_error(const char* what, int code) { return fmt::format("{}: {}", what, snd_strerror(code)); }

// Lets the unique_ptr close the handle on every return path, so an early error after a successful
// open leaks nothing.
struct PcmCloser {
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct ParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, ParamsFree>;

struct FormatPair {
  snd_pcm_format_t alsa;
  SampleFormat ours;
};
// The formats we prefer, in order; then every other one we can name.
constexpr FormatPair kPreferred[] = {
    {SND_PCM_FORMAT_S16, SampleFormat::I16},
    {SND_PCM_FORMAT_FLOAT, SampleFormat::F32},
    {SND_PCM_FORMAT_S32, SampleFormat::I32},
    {SND_PCM_FORMAT_U16, SampleFormat::U16},
};
// Searched only after kPreferred, so a format listed here becomes the default only when the device
// takes none of the preferred four.
constexpr FormatPair kOthers[] = {
    {SND_PCM_FORMAT_S8, SampleFormat::I8},
    {SND_PCM_FORMAT_U8, SampleFormat::U8},
    {SND_PCM_FORMAT_S24, SampleFormat::I24},
    {SND_PCM_FORMAT_U24, SampleFormat::U24},
    {SND_PCM_FORMAT_U32, SampleFormat::U32},
    {SND_PCM_FORMAT_FLOAT64, SampleFormat::F64},
    {SND_PCM_FORMAT_DSD_U8, SampleFormat::DsdU8},
    {SND_PCM_FORMAT_DSD_U16_LE, SampleFormat::DsdU16},
    {SND_PCM_FORMAT_DSD_U32_LE, SampleFormat::DsdU32},
};

// Reverse lookup through both tables. A format in neither gives SND_PCM_FORMAT_UNKNOWN, which
// build_stream rejects before it opens the device.
snd_pcm_format_t to_alsa(SampleFormat f) {
  for (const auto& p : kPreferred)
    if (p.ours == f) return p.alsa;
  for (const auto& p : kOthers)
    if (p.ours == f) return p.alsa;
  return SND_PCM_FORMAT_UNKNOWN;
}

// Non-blocking mode makes reads and writes return -EAGAIN instead of waiting, so the stream's
// thread waits in poll only, where a stop can wake it.
Result<Pcm, std::string> open_default(snd_pcm_stream_t dir) {
  snd_pcm_t* raw = nullptr;
  int rc = snd_pcm_open(&raw, "default", dir, SND_PCM_NONBLOCK);
  if (rc < 0) return err(alsa_error("open", rc));
  return Pcm(raw);
}

// Returns the full range of configurations the device allows; each later set call narrows it. The
// raw pointer goes into HwParams before the next call, so it is freed when that call fails.
Result<HwParams, std::string> any_params(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (snd_pcm_hw_params_malloc(&raw) < 0) return err(std::string("out of memory"));
  HwParams params(raw);
  int rc = snd_pcm_hw_params_any(pcm, raw);
  if (rc < 0) return err(alsa_error("configuration", rc));
  return params;
}

// 48 kHz when taken, else the nearest; the wanted channel count when taken,
// else the nearest; the first taken of our preferred formats, else the
// first the device offers.
Result<DeviceConfig, std::string> default_config_of(snd_pcm_t* pcm, unsigned want_channels) {
  TALVIR_TRY(params, any_params(pcm));
  DeviceConfig c;
  unsigned rate = kInternalRate;
  // The test calls return 0 when the value is possible and leave params as they are. The "near"
  // calls write the value they chose back through the pointer and narrow params, so what is tested
  // afterwards is tested under that choice.
  if (snd_pcm_hw_params_test_rate(pcm, params.get(), rate, 0) != 0) {
    int dir = 0;
    int rc = snd_pcm_hw_params_set_rate_near(pcm, params.get(), &rate, &dir);
    if (rc < 0) return err(alsa_error("rate", rc));
  }
  c.rate = rate;
  unsigned channels = want_channels;
  if (snd_pcm_hw_params_test_channels(pcm, params.get(), channels) != 0) {
    int rc = snd_pcm_hw_params_set_channels_near(pcm, params.get(), &channels);
    if (rc < 0) return err(alsa_error("channels", rc));
  }
  c.channels = static_cast<uint16_t>(channels);
  for (const auto& p : kPreferred) {
    if (snd_pcm_hw_params_test_format(pcm, params.get(), p.alsa) == 0) {
      c.format = p.ours;
      return c;
    }
  }
  for (const auto& p : kOthers) {
    if (snd_pcm_hw_params_test_format(pcm, params.get(), p.alsa) == 0) {
      c.format = p.ours;
      return c;
    }
  }
  return err(std::string("no sample format"));
}

// Owns the device handle, the wake-up eventfd and the thread. Both callbacks are called from that
// thread, for capture to hand over samples and for playback to have them filled in. The stream
// must therefore not be destroyed from inside a callback, as the destructor would join the thread
// it runs on.
class AlsaStream final : public Stream {
 public:
  AlsaStream(Pcm pcm, snd_pcm_stream_t dir, DeviceConfig config, snd_pcm_uframes_t period, DataFn data, ErrorFn error)
      : pcm_(std::move(pcm)),
        dir_(dir),
        config_(config),
        period_(period),
        data_(std::move(data)),
        error_(std::move(error)),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~AlsaStream() override {
    // The order matters: stop_ is set before the eventfd is written, so the woken thread sees it.
    // The join comes before the close and before the members are destroyed, since run() uses
    // wake_, pcm_ and the callbacks until it returns.
    stop_ = true;
    uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
  }

  // To be called once: assigning to a thread_ that is still joinable would terminate the process.
  // An eventfd that could not be made in the constructor is reported here.
  Result<void, std::string> start() override {
    if (wake_ < 0) return err(std::string("eventfd failed"));
    int rc = snd_pcm_prepare(pcm_.get());
    if (rc < 0) return err(alsa_error("prepare", rc));
    // Capture is started explicitly because the thread polls before its first read; playback
    // starts from the frames the thread writes.
    if (dir_ == SND_PCM_STREAM_CAPTURE) {
      rc = snd_pcm_start(pcm_.get());
      if (rc < 0) return err(alsa_error("start", rc));
    }
    try {
      thread_ = spawn_named(dir_ == SND_PCM_STREAM_CAPTURE ? "talvir-audio-in" : "talvir-audio-out", [this] { run(); });
    } catch (const std::system_error&) {
      return err(std::string("thread failed"));
    }
    return {};
  }

 private:
  void run() {
    const size_t frame_bytes = format_bytes(config_.format) * config_.channels;
    // One period of interleaved frames: 480 frames of 2 channels at 2 bytes a sample take 1,920
    // bytes.
    std::vector<unsigned char> buf(period_ * frame_bytes);
    int count = snd_pcm_poll_descriptors_count(pcm_.get());
    std::vector<pollfd> fds(static_cast<size_t>(count > 0 ? count : 0) + 1);
    // Slot 0 is the stop signal and ALSA's own descriptors follow it, which is why the ALSA calls
    // get data() + 1 and size() - 1.
    fds[0] = pollfd{wake_, POLLIN, 0};
    snd_pcm_poll_descriptors(pcm_.get(), fds.data() + 1, static_cast<unsigned>(fds.size() - 1));
    while (!stop_) {
      // The eventfd ends the wait at once on a stop; the 100 ms limit has stop_ checked again even
      // when the device reports nothing.
      int rc = poll(fds.data(), static_cast<nfds_t>(fds.size()), 100);
      if (rc < 0 && errno != EINTR) return fail("poll", -errno);
      if (stop_) return;
      unsigned short revents = 0;
      // ALSA has to translate the raw poll results, because a plugin behind "default" may signal
      // readiness through a different event than the one the stream means.
      snd_pcm_poll_descriptors_revents(pcm_.get(), fds.data() + 1, static_cast<unsigned>(fds.size() - 1), &revents);
      if (revents & POLLERR) {
        if (!recover(-EPIPE)) return;
        continue;
      }
      if (dir_ == SND_PCM_STREAM_CAPTURE) {
        snd_pcm_sframes_t got = snd_pcm_readi(pcm_.get(), buf.data(), period_);
        if (got == -EAGAIN) continue;
        if (got < 0) {
          if (!recover(static_cast<int>(got))) return;
          continue;
        }
        // A read may return fewer frames than a period, so the block is sized by what arrived, in
        // samples: 480 frames of 2 channels are 960.
        data_(SampleBlock{config_.format, buf.data(), static_cast<size_t>(got) * config_.channels});
      } else {
        // Fills every whole period that is free before polling again. With an empty buffer of
        // 1,920 frames and a period of 480, the callback runs four times in one wake-up.
        while (!stop_) {
          snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
          if (avail < 0) {
            if (!recover(static_cast<int>(avail))) return;
            break;
          }
          if (static_cast<snd_pcm_uframes_t>(avail) < period_) break;
          data_(SampleBlock{config_.format, buf.data(), period_ * config_.channels});
          snd_pcm_sframes_t put = snd_pcm_writei(pcm_.get(), buf.data(), period_);
          if (put == -EAGAIN) break;
          if (put < 0) {
            if (!recover(static_cast<int>(put))) return;
            break;
          }
        }
      }
    }
  }

  // Over- and underruns restart the stream; anything else ends it.
  bool recover(int code) {
    // ALSA handles an interrupted call, an overrun or underrun and a suspend here, and hands any
    // other code back as the error. The last argument keeps it from printing messages.
    int rc = snd_pcm_recover(pcm_.get(), code, 1);
    if (rc < 0) {
      fail("stream", rc);
      return false;
    }
    // Recovery leaves the stream prepared but not running. Playback runs again with the next
    // write, while capture needs this start.
    if (dir_ == SND_PCM_STREAM_CAPTURE) (void)snd_pcm_start(pcm_.get());
    return true;
  }

  void fail(const char* what, int code) { error_(alsa_error(what, code)); }

  Pcm pcm_;
  snd_pcm_stream_t dir_;
  DeviceConfig config_;
  // In frames, as the device granted it, which may differ from the 10 ms asked for.
  snd_pcm_uframes_t period_;
  DataFn data_;
  ErrorFn error_;
  int wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AlsaDevice final : public Device {
 public:
  explicit AlsaDevice(snd_pcm_stream_t dir) : dir_(dir) {}

  Result<DeviceConfig, std::string> default_config() override {
    TALVIR_TRY(pcm, open_default(dir_));
    // Asks for mono when capturing and stereo when playing. The handle is closed on return, so
    // build_stream opens its own.
    return default_config_of(pcm.get(), dir_ == SND_PCM_STREAM_CAPTURE ? 1 : 2);
  }

  Result<std::unique_ptr<Stream>, std::string> build_stream(const DeviceConfig& config, DataFn data,
                                                            ErrorFn error) override {
    snd_pcm_format_t format = to_alsa(config.format);
    if (format == SND_PCM_FORMAT_UNKNOWN) return err(std::string("format not supported"));
    TALVIR_TRY(pcm, open_default(dir_));
    TALVIR_TRY(params, any_params(pcm.get()));
    snd_pcm_hw_params_t* hw = params.get();
    int rc = snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc < 0) return err(alsa_error("access", rc));
    if ((rc = snd_pcm_hw_params_set_format(pcm.get(), hw, format)) < 0) return err(alsa_error("format", rc));
    if ((rc = snd_pcm_hw_params_set_channels(pcm.get(), hw, config.channels)) < 0)
      return err(alsa_error("channels", rc));
    // Unlike in default_config_of, format, channels and rate must be met exactly: the stream
    // describes its samples by config, so a nearby value would mislabel them.
    if ((rc = snd_pcm_hw_params_set_rate(pcm.get(), hw, config.rate, 0)) < 0) return err(alsa_error("rate", rc));
    // 10 ms in frames: 480 at 48,000 Hz, 441 at 44,100 Hz. The buffer is then asked to hold four
    // of the granted periods.
    snd_pcm_uframes_t period = config.rate / 100;
    int dir = 0;
    if ((rc = snd_pcm_hw_params_set_period_size_near(pcm.get(), hw, &period, &dir)) < 0)
      return err(alsa_error("period", rc));
    snd_pcm_uframes_t buffer = period * 4;
    if ((rc = snd_pcm_hw_params_set_buffer_size_near(pcm.get(), hw, &buffer)) < 0) return err(alsa_error("buffer", rc));
    if ((rc = snd_pcm_hw_params(pcm.get(), hw)) < 0) return err(alsa_error("configuration", rc));
    // Read back after the configuration is committed, since the stream sizes its buffer and its
    // transfers by the final period.
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    return std::unique_ptr<Stream>(
        std::make_unique<AlsaStream>(std::move(pcm), dir_, config, period, std::move(data), std::move(error)));
  }

 private:
  snd_pcm_stream_t dir_;
};

class AlsaHost final : public Host {
 public:
  // A device is there when "default" opens in that direction.
  std::unique_ptr<Device> default_input() override { return device(SND_PCM_STREAM_CAPTURE); }
  std::unique_ptr<Device> default_output() override { return device(SND_PCM_STREAM_PLAYBACK); }

 private:
  static std::unique_ptr<Device> device(snd_pcm_stream_t dir) {
    // The probe's handle is a temporary, closed at the end of this condition, so it does not hold
    // the device when the AlsaDevice opens it later. Any failure to open gives nullptr.
    if (!open_default(dir).ok()) return nullptr;
    return std::make_unique<AlsaDevice>(dir);
  }
};

}  // namespace

std::shared_ptr<Host> alsa_host() { return std::make_shared<AlsaHost>(); }

}  // namespace talvir::audio
