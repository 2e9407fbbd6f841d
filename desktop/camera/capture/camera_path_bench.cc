// The capture thread's work per 640 x 480 YUYV frame: conversion, preview
// JPEG, and the QR attempt (crop, then whole frame when the crop has none).
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include "image/convert.h"
#include "qr/qr_read.h"
#include "qr/testing/qr_fixture.h"

namespace talvir::desktop::camera {
namespace camera_path_bench {

namespace fx = qr::fixture;

void run(benchmark::State& state, const Bytes& yuyv) {
  for (auto _ : state) {
    // The stride of 1280 is 640 pixels at two bytes each. The result is dereferenced at once
    // below, so yuyv must fit these sizes.
    auto f = image::yuyv_to_frame(yuyv, 640, 480, 1280);
    auto jpeg = image::encode_preview_jpeg(*f);
    auto text = qr::decode_qr_camera(*f);
    benchmark::DoNotOptimize(jpeg);
    benchmark::DoNotOptimize(text);
  }
}

void BM_CameraFrameCodeInCentre(benchmark::State& state) {
  run(state, fx::to_yuyv(fx::code_canvas(640, 480, 240, 160, 4), 640, 480, 1280));
}
// The code starts at the top left pixel; when the crop leaves it out, the crop finds nothing and
// the whole frame is searched too.
void BM_CameraFrameCodeInCorner(benchmark::State& state) {
  run(state, fx::to_yuyv(fx::code_canvas(640, 480, 0, 0, 4), 640, 480, 1280));
}
void BM_CameraFrameNoCode(benchmark::State& state) {
  Bytes luma(640 * 480);
  // Bits 24 to 31 of the product give repeatable noise: the first values are 0, 158 and 60.
  for (size_t i = 0; i < luma.size(); ++i) luma[i] = uint8_t((i * 2654435761u) >> 24);
  run(state, fx::to_yuyv(luma, 640, 480, 1280));
}
// Aggregates such as the mean and median are reported instead of the single runs.
BENCHMARK(BM_CameraFrameCodeInCentre)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(talvir::bench::repetitions(5))
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CameraFrameCodeInCorner)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(talvir::bench::repetitions(5))
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CameraFrameNoCode)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(talvir::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

}  // namespace camera_path_bench
}  // namespace talvir::desktop::camera
