// What the bounce tests share: a private links base and a fresh audio folder
// and library for each test, the setup lending them, and songs read from the
// fixture songs as a saved song file would be.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "native-audio/src/bounce/bounce.h"
#include "native-audio/src/bounce/song.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace vorn_test::bounce {

namespace fs = std::filesystem;
namespace nb = vorn_native_audio::bounce;

struct Rig {
  TempFolder runtime;
  TempFolder audio;
  TempFolder library;
  std::optional<std::string> saved_runtime;
  nb::song::Setup setup;

  explicit Rig(std::uint32_t rate = 48000) {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_runtime = v;
    fs::permissions(runtime.path, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    for (const char* sub : {"instruments", "characters", "chains"}) fs::create_directories(library / sub);
    setup.sample_rate = rate;
    setup.audio = audio.path;
    setup.library = vorn_native_audio::library::Paths{library.path, library / "instruments", library / "characters",
                                                      library / "chains"};
  }
  ~Rig() {
    if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The link folders of this test's bounces that are still there.
  std::vector<fs::path> link_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(runtime.path)) out.push_back(e.path());
    return out;
  }
};

inline nb::song::Song song_of(const vorn_core::loop_format::LoopData& loop, double bpm = 120.0) {
  vorn_native_audio::control::loop_host::LoopSnapshot live;
  live.tempo = 100.0;
  auto song = nb::song::Song::from_saved(songs::saved(loop, bpm), live, {},
                                         *nb::song::Choice::from_id(songs::synth_instrument));
  EXPECT_TRUE(song) << song.error();
  return std::move(*song);
}

inline nb::StopFlag flag(bool set = false) { return std::make_shared<std::atomic<bool>>(set); }

}  // namespace vorn_test::bounce
