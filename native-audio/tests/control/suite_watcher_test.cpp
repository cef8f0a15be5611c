// The whole way an older player's settings reach the stock suite: settings
// saved with "rhodes" restore, the real library watcher installs the suite
// into an empty folder, the library's pump moves the player onto its
// successor with the presets on the armed track, and a played note sounds at
// its key's pitch.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/src/music_settings/music_settings.h"
#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/library/library.h"
#include "test-support/src/host/racks.h"
#include "test-support/src/host/rig.h"
#include "test-support/src/temp_folder.h"

namespace vorn_native_audio::control {
namespace {

namespace bus = vorn_core::note_bus;
namespace lf = vorn_core::loop_format;
namespace lib = vorn_native_audio::library;

// The period of the strongest repetition of `x` between 2 and 20 ms, in
// frames, refined between its neighbours.
double period_of(const std::vector<float>& x, double rate) {
  const auto lo = static_cast<std::size_t>(rate * 0.002);
  const auto hi = static_cast<std::size_t>(rate * 0.020);
  std::vector<double> r(hi + 2, 0.0);
  for (std::size_t lag = lo - 1; lag <= hi + 1; ++lag) {
    for (std::size_t i = 0; i + lag < x.size(); ++i) r[lag] += static_cast<double>(x[i]) * x[i + lag];
  }
  std::size_t best = lo;
  for (std::size_t lag = lo; lag <= hi; ++lag) {
    if (r[lag] > r[best]) best = lag;
  }
  const double a = r[best - 1], b = r[best], c = r[best + 1];
  const double shift = (a - 2 * b + c) == 0 ? 0 : 0.5 * (a - c) / (a - 2 * b + c);
  return static_cast<double>(best) + shift;
}

TEST(SuiteWatcher, RestoredRhodesSettingsPlayTheElectricPianoOnceTheWatcherInstalledTheSuite) {
  vorn_test::TempFolder root;
  const lib::Paths paths = lib::Paths::under(root.path);
  auto made = vorn_test::host::make();
  ASSERT_TRUE(made) << made.error();
  Host& host = *made->host;
  host.allow_suite_adoption();
  ASSERT_TRUE(vorn_test::host::load_song(host, vorn_test::host::one_note_loop()));
  // Restored before the session makes a sound, over the looper's published state.
  made->render();
  ASSERT_TRUE(host.pump(host.now()));
  vorn_core::music_settings::MusicSettings settings;
  settings.instrument = "rhodes";
  const auto restored = host.restore_settings(settings, true);
  ASSERT_TRUE(restored) << restored.error();

  auto started = lib::Library::start(paths, lib::desktop_instrument_budget, lib::desktop_library_budget);
  ASSERT_TRUE(started) << started.error();
  lib::Library library = std::move(*started);
  library.attach(vorn_test::host::rate);
  for (int i = 0; i < 3000 && !host.suite_adopted(); ++i) {
    made->render();
    made->acknowledge_plans();
    library.pump(host);
    ASSERT_TRUE(host.pump(host.now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(host.suite_adopted()) << "the watcher did not install the suite";
  ASSERT_TRUE(host.instruments().player.custom());
  EXPECT_EQ(*host.instruments().player.custom(), "vorn-electric-piano");
  // The armed track carries the rhodes presets of its migration.
  const auto migration = *vorn_instrument::suite::migrate("rhodes");
  const auto armed = host.loop()->snapshot->publication.armed;
  const auto& controls = host.sound_host().song.tracks.at(static_cast<std::size_t>(armed)).controls;
  ASSERT_TRUE(controls);
  EXPECT_EQ(controls->instrument, "vorn-electric-piano");
  ASSERT_FALSE(migration.settings.empty());
  for (const auto& [name, value] : migration.settings) EXPECT_EQ(controls->values.at(std::string(name)), value) << name;

  // A held A3 sounds at 220 Hz.
  ASSERT_TRUE(made->play(0.2));
  ASSERT_TRUE(host.bus_command(bus::PressNote{{}, {}, {}, bus::Owner::player(), 57, 0.8}));
  std::vector<float> left;
  ASSERT_TRUE(made->play(0.6, &left));
  ASSERT_GT(left.size(), 24000u);
  const std::vector<float> held(left.begin() + 4800, left.begin() + 4800 + 9600);
  const double hz = vorn_test::host::rate / period_of(held, vorn_test::host::rate);
  EXPECT_NEAR(1200.0 * std::log2(hz / 220.0), 0.0, 10.0) << hz << " Hz";
  for (const float s : left) ASSERT_TRUE(std::isfinite(s));
}

}  // namespace
}  // namespace vorn_native_audio::control
