// talvir-qr-read: invitation codes read from pictures, raw camera frames and
// the camera itself, through the functions the commands call.
//   talvir-qr-read FILE...
//   talvir-qr-read --frame FORMAT WIDTH HEIGHT BYTES_PER_LINE [--preview OUT.jpg] RAW
//   talvir-qr-read --camera [--dev DIR] [--seconds N]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/camera/capture/device.h"
#include "desktop/camera/capture/pump.h"
#include "image/convert.h"
#include "qr/qr_read.h"

using namespace talvir;
namespace camera = talvir::desktop::camera;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: talvir-qr-read FILE...\n"
               "       talvir-qr-read --frame YUYV|NV12|GREY|MJPG WIDTH HEIGHT BYTES_PER_LINE [--preview OUT.jpg] RAW\n"
               "       talvir-qr-read --camera [--dev DIR] [--seconds N]\n");
  return 2;
}

// Writes JSON null when there is no text, which keeps "no code found" apart from a code whose text
// is empty.
void put_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

bool parse_u32(const char* s, uint32_t& v) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(s, &end, 10);
  // Refuses empty text, trailing characters as in "640x", and values above 4294967295. A number
  // too large for strtoull comes back as its maximum, so the same comparison refuses it. On
  // failure v keeps its old value.
  if (end == s || *end != '\0' || n > 0xFFFFFFFFull) return false;
  v = uint32_t(n);
  return true;
}

// A picture without a code is reported in its own line and does not change the exit status, which
// stays 0.
int files(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string line = R"({"path":)";
    append_json_string(line, argv[i]);
    line += R"(,"text":)";
    put_text_or_null(line, qr::read_invite_image(argv[i]));
    std::printf("%s}\n", line.c_str());
  }
  return 0;
}

int frame(int argc, char** argv) {
  // Seven counts the program, --frame, the format, three numbers and RAW; --preview with its file
  // makes nine. The positions are fixed, so RAW is the last argument in both forms.
  if (argc != 7 && argc != 9) return usage();
  std::string format = argv[2];
  uint32_t w = 0, h = 0, bpl = 0;
  if (!parse_u32(argv[3], w) || !parse_u32(argv[4], h) || !parse_u32(argv[5], bpl)) return usage();
  std::string preview_out;
  if (argc == 9) {
    if (std::string(argv[6]) != "--preview") return usage();
    preview_out = argv[7];
  }
  std::string path = argv[argc - 1];
  std::ifstream in(path, std::ios::binary);
  Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Stays empty when a conversion yields no frame; the line then carries null for the text and
  // both preview sizes.
  std::optional<camera::CameraFrame> f;
  if (format == "YUYV") {
    f = camera::yuyv_to_frame(raw, w, h, bpl);
  } else if (format == "NV12") {
    f = camera::nv12_to_frame(raw, w, h, bpl);
  } else if (format == "GREY") {
    f = camera::grey_to_frame(raw, w, h, bpl);
  } else if (format == "MJPG") {
    // The dimensions come from the decoded picture; the width, height and line length from the
    // command line must still parse but are not used for this format.
    if (auto rgb = camera::decode_mjpeg_frame(raw)) f = camera::rgb24_to_frame(rgb->rgb, rgb->width, rgb->height);
  } else {
    return usage();
  }
  std::string line = R"({"path":)";
  append_json_string(line, path);
  line += R"(,"text":)";
  put_text_or_null(line, f ? qr::decode_qr_camera(*f) : std::nullopt);
  line += R"(,"preview_width":)" + (f ? std::to_string(f->preview_width) : "null");
  line += R"(,"preview_height":)" + (f ? std::to_string(f->preview_height) : "null") + "}";
  std::printf("%s\n", line.c_str());
  if (f && !preview_out.empty()) {
    auto jpeg = camera::encode_preview_jpeg(*f);
    if (!jpeg) return 1;
    std::ofstream(preview_out, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
  }
  return 0;
}

int live(int argc, char** argv) {
  std::string dir = camera::kDeviceDir;
  uint32_t seconds = 10;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dev" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      if (!parse_u32(argv[++i], seconds)) return usage();
    } else {
      return usage();
    }
  }
  // Ends the run from either side: the timer sets it when the time is up, and the code after the
  // pump sets it when the pump returns early.
  std::atomic<bool> stop{false};
  uint64_t previews = 0;
  const Clock& clock = SystemClock::instance();
  std::thread timer([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Sleeps in 20 ms steps instead of once for the whole time, so the join below waits only
    // briefly when the pump ended first.
    while (!stop.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
  });
  camera::camera_frame_pump([&] { return camera::open_video_device(camera::system_video_devices(), dir, clock); }, stop,
                            [&](camera::CameraOutput out) {
                              // Frames are only counted, for the total printed at the end; other
                              // outputs are printed as they come if they have a JSON form.
                              if (out.kind == camera::CameraOutput::Kind::Frame) {
                                ++previews;
                              } else if (auto json = camera::camera_event_json(out)) {
                                std::printf("%s\n", json->c_str());
                                std::fflush(stdout);
                              }
                            },
                            clock);
  // Must precede the join, or a pump that stopped early would leave the program waiting out the
  // remaining seconds.
  stop = true;
  timer.join();
  std::printf("{\"previews\":%llu}\n", static_cast<unsigned long long>(previews));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string first = argv[1];
  if (first == "--frame") return frame(argc, argv);
  if (first == "--camera") return live(argc, argv);
  // An unknown option gets the usage text instead of being read as a picture. A file whose name
  // starts that way can be given as "./--name".
  if (first.starts_with("--")) return usage();
  return files(argc, argv);
}
