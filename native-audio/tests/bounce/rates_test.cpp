// A small song of several instruments exported at 44.1 and 96 kHz sounds as
// it does at 48 kHz: the same loudness and the same room ringing after the
// last note, through the bounce every export renders with.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "native-audio/src/bounce/bounce.h"
#include "native-audio/tests/bounce/bounce_rig.h"

namespace vorn_native_audio::bounce {
namespace {

namespace songs = vorn_test::songs;
namespace lf = vorn_core::loop_format;
using vorn_base::Frame;
using vorn_test::bounce::Rig;

// One bar at 120 BPM: electric-piano chords, a bass line, a lead, kicks and
// a second of the take.
lf::LoopData band_song() {
  lf::LoopData loop = songs::blank(4.0);
  loop.instruments[0] = "wurlitzer";
  lf::Layer chords;
  chords.track = 0;
  for (const double key : {60.0, 64.0, 67.0})
    chords.notes.push_back(lf::LoopNote{key, 0.0, 3.5, key, 0.7, std::nullopt});
  loop.layers.push_back(chords);
  loop.instruments[1] = songs::suite_instrument;
  loop.layers.push_back(songs::notes(1, 36, 4));
  loop.instruments[3] = songs::synth_instrument;
  loop.layers.push_back(songs::notes(3, 72, 4));
  loop.drums = songs::four_on_the_floor();
  loop.kinds[2] = lf::TrackKind::Audio;
  loop.layers.push_back(songs::take_layer(songs::take_id, 1.0, 2.0));
  return loop;
}

struct Heard {
  double tail_db = 0.0;  // rms of the second after the song's end
  double lufs = 0.0;
};

Heard export_at(std::uint32_t rate) {
  Rig rig(rate);
  EXPECT_TRUE(songs::write_take(rig.audio.path));
  auto bounce = Bounce::prepare(vorn_test::bounce::song_of(band_song()), rig.setup);
  EXPECT_TRUE(bounce) << bounce.error();
  if (!bounce) return {};
  std::vector<Frame> frames;
  auto rendered = Bounce::render(
      std::move(*bounce),
      [&](vorn_base::ConstFrames f) -> vorn_base::Result<void> {
        frames.insert(frames.end(), f.begin(), f.end());
        return {};
      },
      {});
  EXPECT_TRUE(rendered) << rendered.error();
  if (!rendered) return {};
  EXPECT_EQ(rendered->missing_takes, 0u);

  Heard out;
  const std::size_t end = rendered->song_frames;
  double energy = 0.0;
  for (std::size_t i = end; i < end + rate; ++i) {
    const Frame f = i < frames.size() ? frames[i] : Frame{0.0f, 0.0f};
    energy += static_cast<double>(f.left) * f.left + static_cast<double>(f.right) * f.right;
  }
  out.tail_db = 10.0 * std::log10(energy / (2.0 * rate) + 1e-30);
  ebur128_state* meter = ebur128_init(2, rate, EBUR128_MODE_I);
  EXPECT_NE(meter, nullptr);
  if (!meter) return out;
  EXPECT_EQ(ebur128_add_frames_float(meter, &frames[0].left, frames.size()), EBUR128_SUCCESS);
  EXPECT_EQ(ebur128_loudness_global(meter, &out.lufs), EBUR128_SUCCESS);
  ebur128_destroy(&meter);
  return out;
}

TEST(BounceRates, ASongSoundsAtEveryRateAsAt48kHz) {
  const Heard reference = export_at(48000);
  ASSERT_GT(reference.tail_db, -70.0) << "the song rings on after its last note";
  ASSERT_GT(reference.lufs, -40.0);
  for (const std::uint32_t rate : {44100u, 96000u}) {
    const Heard heard = export_at(rate);
    EXPECT_NEAR(heard.tail_db, reference.tail_db, 0.5)
        << rate << " Hz: the tail's rms over 1 s is " << heard.tail_db - reference.tail_db << " dB from 48 kHz";
    EXPECT_NEAR(heard.lufs, reference.lufs, 0.2)
        << rate << " Hz: " << heard.lufs << " LUFS against " << reference.lufs << " at 48 kHz";
  }
}

}  // namespace
}  // namespace vorn_native_audio::bounce
