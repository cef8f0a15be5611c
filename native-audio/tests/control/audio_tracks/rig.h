// An audio tracks host over the scripted input layer, with its own private
// take folder (XDG_RUNTIME_DIR pointed at a temporary folder) and the render
// side's halves kept alive beside it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "native-audio/src/audio_input/clips.h"
#include "native-audio/src/audio_input/wav.h"
#include "native-audio/src/control/audio_tracks/audio_tracks.h"
#include "test-support/src/audio_input/fake_input_host.h"
#include "test-support/src/temp_folder.h"

namespace vorn_test::audio_tracks {

namespace at = vorn_native_audio::control::audio_tracks;
namespace capture = vorn_native_audio::audio_input::capture;
namespace clk = vorn_native_audio::audio_input::clock;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline audio_input::DefaultConfig mono48k() {
  return {1, 48'000, audio_input::SampleFormat::F32, vorn_platform::audio::BufferRange{64, 4'096}};
}

struct Rig {
  TempFolder runtime;
  ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path.string()};
  ScopedEnv file{"VORN_DESKTOP_INPUT_FILE", std::nullopt};
  std::shared_ptr<FakeInputHost> host = std::make_shared<FakeInputHost>();
  vorn_native_audio::audio_input::clips::ClipChannel clips =
      vorn_native_audio::audio_input::clips::clip_channel(48'000);
  capture::InputRings rings = capture::input_rings();
  std::shared_ptr<vorn_native_audio::render::Routes> routes = std::make_shared<vorn_native_audio::render::Routes>();
  std::shared_ptr<clk::AnchorCell> anchor = std::make_shared<clk::AnchorCell>();
  std::unique_ptr<at::AudioTracks> tracks;
  std::shared_ptr<vorn_platform::SteppedClock> recovery_clock = std::make_shared<vorn_platform::SteppedClock>();

  // Makes the host; with `audio`, track 0 is an audio track and selected.
  at::AudioTracks& make(bool audio = true, std::shared_ptr<const vorn_platform::Clock> writer_clock = nullptr) {
    vorn_native_audio::render::TrackPort port{std::move(clips.control), std::move(rings.processor),
                                              std::move(rings.record), rings.shared, routes, anchor};
    auto made = at::AudioTracks::create(at::Parts{std::move(port), 48'000, host, [] { return std::uint64_t{256}; },
                                                  std::move(writer_clock), recovery_clock});
    EXPECT_TRUE(made) << made.error();
    tracks = std::move(*made);
    if (audio) tracks->follow({true, false, false, false, false, false}, {true, true, true, true, true, true}, 0, false);
    return *tracks;
  }
  // The output has played: frame 0 is heard a minute from now, so that what
  // a test starts lies ahead of the input however long the process has run.
  std::uint64_t output_ran() {
    const std::uint64_t now = clk::mono_ns();
    const std::uint64_t heard = now + 60'000'000'000;
    anchor->store({0, heard, heard, now, 48'000});
    return heard;
  }
  // The player's side: applies what the host sent and gives back what it released.
  void render(std::uint64_t position = 0) {
    std::array<vorn_base::Frames, 6> outs{};
    std::array<bool, 6> wrote{};
    clips.player.render(position, 0, outs, wrote);
  }
  // Ticks (and lets the player run) until `done` holds or a generous time passed.
  bool pump_until(const std::function<bool()>& done, double now = 0.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      render();
      tracks->pump(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

// A float WAV file of `samples` (interleaved) as the take writer makes them.
inline void write_take(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                       std::span<const float> samples) {
  const auto head = vorn_native_audio::audio_input::wav::header(rate, channels, samples.size() / channels);
  ASSERT_TRUE(head) << head.error();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head->data()), static_cast<std::streamsize>(head->size()));
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace vorn_test::audio_tracks
