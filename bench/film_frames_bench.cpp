// The page's frames post for a 1080p60 film: one second of frames (60 of
// 37,500 bytes, about the encoder's share of 18 Mbit/s) read out of the raw
// body and sent to the running film, against one plain copy of the body's
// bytes, the least any reader must do. Paired rounds; the film's picture
// takes each batch untimed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "desktop/src/export/video.h"

namespace {

namespace video = vorn_desktop::exports::video;
using vorn_bench::paired;

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void BM_film_frames_1080p60(benchmark::State& state) {
  video::Films films;
  video::PagePicture picture(films, std::make_shared<std::atomic<bool>>(false), 18'000'000);
  vorn_native_window::exports::film::FilmPlan plan;
  plan.width = 1920;
  plan.height = 1080;
  plan.frame_rate = 60;
  plan.frames = 60;
  if (!picture.start(plan)) {
    state.SkipWithError("the film did not start");
    return;
  }
  const std::uint32_t token = films.take_job()->token;
  std::string body;
  put32(body, 47);
  put32(body, token);
  put32(body, 60);
  for (std::uint32_t i = 0; i < 60; ++i) {
    put32(body, i);
    body.push_back(i == 0 ? 1 : 0);
    put32(body, 37'500);
    body.append(37'500, static_cast<char>(i));
  }
  paired(
      state, "copy_us",
      [&] {
        if (!video::desktop_film_frames(films, body)) state.SkipWithError("the frames were refused");
      },
      [&] {
        std::vector<std::uint8_t> copy(body.begin(), body.end());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
      },
      [&] { benchmark::DoNotOptimize(picture.next()); });
}
BENCHMARK(BM_film_frames_1080p60)->Name("desktop/film/frames/1080p60")->Iterations(400);

}  // namespace
