/*
 * Checks how recorded takes are read, resampled, kept in memory, played as clips and reduced to
 * peaks. The first tests call load_take() directly on files in a temporary folder. Later ones use
 * LoadRig, where follow_document() or clip() asks for a take and repeated pumping brings it in,
 * starts waiting clips and retires voices. Loading and eviction finish over several ticks, so
 * those tests wait with pump_until() and do not expect a result straight after a call. The peak
 * tests compare at::peaks() with values worked out by hand and with a plain frame-by-frame
 * calculation.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "native-audio/src/audio_input/resample.h"
#include "native-audio/tests/control/audio_tracks/rig.h"

namespace {

using namespace vorn_test::audio_tracks;
using vorn_test::TempFolder;
namespace clips = vorn_native_audio::audio_input::clips;
namespace resample = vorn_native_audio::audio_input::resample;

// Despite the name, the values follow a slow sine. They stay within −1 to 1 and are the same on
// each call, so results can be compared exactly.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  return v;
}

// A drift of 1.0005 or 0.9995 scales the resampling ratio: 1.0005 × 48,000 ÷ 44,100 is about
// 1.08898. A value too far from 1, too close to it, or not a number counts as exactly 1.0, and the
// take still loads.
TEST(TakeLoading, DriftIsUsedOnlyInsideItsWindow) {
  TempFolder dir;
  const std::vector<float> samples = ramp(4'410);
  write_take(dir.path / "take-1.wav", 44'100, 1, samples);
  struct Case {
    // Pasted into the JSON as it stands, which lets one case supply a quoted string where a number
    // belongs.
    const char* drift;
    double used;
  };
  for (const Case c : {Case{"1.0005", 1.0005}, Case{"1.002", 1.0}, Case{"1.000001", 1.0}, Case{"\"x\"", 1.0},
                       Case{"0.9995", 0.9995}}) {
    write_text(dir.path / "take-1.json", std::string(R"({"drift": )") + c.drift + "}");
    auto loaded = at::load_take(dir.path / "take-1.wav", dir.path / "take-1.json", 48'000);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->samples, resample::resample_offline(samples, 1, c.used * 48'000.0 / 44'100.0))
        << "drift " << c.drift;
    // Frames and rate describe the file as recorded, not the resampled data.
    EXPECT_EQ(loaded->frames, 4'410u);
    EXPECT_EQ(loaded->sample_rate, 44'100u);
  }
  // Same rate and no drift: the samples as read.
  write_take(dir.path / "take-2.wav", 48'000, 1, samples);
  // There is no take-2.json, so this also covers a take without a side file.
  auto same = at::load_take(dir.path / "take-2.wav", dir.path / "take-2.json", 48'000);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->samples, samples);
}

// A side file that is absent or cannot be parsed does not stop the take from loading. Fields of
// the wrong type are ignored: the number 1 does not count as true, nor 5 as an error text.
TEST(TakeLoading, TheSideFileGivesTruncatedAndErrorAndIsOptional) {
  TempFolder dir;
  write_take(dir.path / "take-1.wav", 48'000, 2, ramp(200));
  struct Case {
    std::optional<std::string> side;
    bool truncated;
    std::optional<std::string> error;
  };
  for (const Case& c : {Case{std::nullopt, false, std::nullopt}, Case{"not json", false, std::nullopt},
                        Case{R"({"truncated": true, "error": "Write x: full"})", true, "Write x: full"},
                        Case{R"({"truncated": 1, "error": 5})", false, std::nullopt}}) {
    // Clears the previous case's side file, so that the nullopt case really runs without one.
    // Removing a file that is not there is no error.
    std::filesystem::remove(dir.path / "take-1.json");
    if (c.side) write_text(dir.path / "take-1.json", *c.side);
    auto loaded = at::load_take(dir.path / "take-1.wav", dir.path / "take-1.json", 48'000);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->truncated, c.truncated) << c.side.value_or("(none)");
    EXPECT_EQ(loaded->error, c.error) << c.side.value_or("(none)");
    EXPECT_EQ(loaded->channels, 2);
  }
}

TEST(TakeLoading, TakesOfOtherShapesAreRefused) {
  TempFolder dir;
  write_take(dir.path / "three.wav", 48'000, 3, ramp(300));
  EXPECT_EQ(at::load_take(dir.path / "three.wav", dir.path / "three.json", 48'000).error(),
            "Audio takes are mono or stereo.");
  // A 1 Hz take would ask the resampler for 48,000 times its length.
  for (std::uint32_t rate : {1u, 7'999u, 384'001u}) {
    write_take(dir.path / "odd.wav", rate, 1, ramp(1'000));
    EXPECT_FALSE(at::load_take(dir.path / "odd.wav", dir.path / "odd.json", 48'000)) << rate << " Hz loaded";
  }
  EXPECT_FALSE(at::load_take(dir.path / "none.wav", dir.path / "none.json", 48'000));
}

// The next number is one above the highest found, not the number of files. Only names count, as
// the files are empty; if the "take-" prefix were not checked, other-90.wav would give 91.
TEST(TakeLoading, TheFolderRaisesTheNextTakeNumber) {
  Rig rig;
  auto& t = rig.make();
  TempFolder dir;
  for (const char* name : {"take-41.wav", "take-x.wav", "take-.wav", "take-+7.json", "other-90.wav"}) {
    write_text(dir.path / name, "");
  }
  ASSERT_TRUE(t.set_directory(dir.path));
  EXPECT_EQ(t.next_take_number(), 42u);
  EXPECT_EQ(t.directory(), dir.path);
  EXPECT_EQ(*t.store(), dir.path);
}

// A Rig whose recorder already uses a temporary take folder. The base is built before the members,
// which is why make() can be called in the initialiser of `t`.
struct LoadRig : Rig {
  TempFolder dir;
  at::AudioTracks& t = make();
  LoadRig() { EXPECT_TRUE(t.set_directory(dir.path)); }
  // Writes a constant mono take. The default 4,800 frames last 0.1 s at 48 kHz and take 19,200
  // bytes as floats, the unit behind the budget figures below.
  void take(const std::string& id, std::size_t frames = 4'800) {
    write_take(dir.path / (id + ".wav"), 48'000, 1, std::vector<float>(frames, 0.25f));
  }
  bool resident(const std::string& id) {
    // contains() has to come first, because at() throws for an id that is not known yet.
    return pump_until([&] { return t.takes().contains(id) && t.takes().at(id).resident(); });
  }
};

// The first list names takes on active layers and the second those on all layers. Both kinds are
// loaded unless load_only_playing() is set.
TEST(TakeLoading, TheDocumentDecidesWhichTakesAreKnownAndLoaded) {
  LoadRig rig;
  auto& t = rig.t;
  rig.take("take-1");
  rig.take("take-2");
  t.follow_document({"take-1"}, {"take-1", "take-2", "../secret"});
  EXPECT_EQ(t.takes().at("../secret").state, at::Take::State::Missing) << "an invalid id reached the loader";
  ASSERT_TRUE(rig.resident("take-1"));
  ASSERT_TRUE(rig.resident("take-2"));
  EXPECT_EQ(t.takes().at("take-1").state, at::Take::State::Ready);
  EXPECT_EQ(t.takes().at("take-1").frames, 4'800u);
  EXPECT_EQ(t.takes().at("take-1").peaks_revision, 1u);
  // A document naming no take drops them all and frees their slots.
  t.follow_document({}, {});
  EXPECT_TRUE(t.takes().empty());
  // The takes disappear from the list at once, but their memory is counted until later ticks have
  // freed it.
  ASSERT_TRUE(rig.pump_until([&] { return t.snapshot().loaded_bytes == 0; }));

  // Only playing takes: an inactive layer's take waits for a clip to ask.
  LoadRig only;
  only.t.load_only_playing();
  only.take("take-3");
  only.t.follow_document({}, {"take-3"});
  EXPECT_FALSE(only.t.takes().contains("take-3"));
  // The clip is accepted before its take is in memory, and asking for it is what starts the load.
  ASSERT_TRUE(only.t.clip(0, "take-3", 0.0, 0.0, 100.0));
  ASSERT_TRUE(only.resident("take-3"));
  EXPECT_EQ(only.t.voices().size(), 1u) << "the waiting clip did not start once its take came";
}

// Sets up a known order of use, then adds a take that does not fit. The budget is 38,400 bytes,
// exactly two takes, so one eviction is enough for the third.
TEST(TakeLoading, EvictionFreesTheLeastRecentlyUsedAndWaitsForRoomComing) {
  LoadRig rig;
  auto& t = rig.t;
  for (const char* id : {"take-a", "take-b", "take-c"}) rig.take(id);
  // Room for two takes of 4,800 samples.
  t.set_clip_budget(2 * 4'800 * 4);
  t.follow_document({}, {"take-b", "take-a"});
  ASSERT_TRUE(rig.resident("take-a"));
  ASSERT_TRUE(rig.resident("take-b"));
  ASSERT_TRUE(t.clip(0, "take-a", 0.0, 0.0, 1.0));  // take-a used on a later tick than take-b
  // Ticking at 2.0 s, past the clip's end at 1.0 s, ends the voice. While it played, take-a could
  // not have been evicted.
  ASSERT_TRUE(rig.pump_until([&] { return t.voices().empty(); }, 2.0));
  // take-c needs room: take-b is the older (ties fall to the id). The player
  // has not given its slot back yet, and the room on its way covers the need,
  // so nothing more is evicted while take-c waits.
  t.follow_document({}, {"take-a", "take-b", "take-c"});
  ASSERT_TRUE(rig.pump_until([&] { return !t.takes().at("take-b").resident(); }, 2.0));
  EXPECT_TRUE(t.takes().at("take-a").resident());
  // These ticks go to the recorder alone and leave take-c waiting. It arrives under
  // rig.pump_until() below.
  for (int i = 0; i < 5; ++i) t.pump(2.0);
  EXPECT_TRUE(t.takes().at("take-a").resident()) << "a second take was evicted for room already coming";
  EXPECT_FALSE(t.takes().at("take-c").resident());
  ASSERT_TRUE(rig.resident("take-c"));
  EXPECT_TRUE(t.takes().at("take-a").resident());

  // A take on an active layer, or playing, is never evicted: the newcomer is over budget.
  rig.take("take-d");
  ASSERT_TRUE(t.clip(1, "take-c", 2.0, 2.0, 100.0));
  // take-a is now protected by its active layer and take-c by its playing clip, so nothing can be
  // evicted for take-d.
  t.follow_document({"take-a"}, {"take-a", "take-b", "take-c", "take-d"});
  ASSERT_TRUE(rig.pump_until([&] {
    return t.takes().contains("take-d") &&
           std::holds_alternative<at::residency::OverBudget>(t.takes().at("take-d").residency);
  }, 2.0));
  EXPECT_EQ(t.notice().text,
            "There is too much recorded audio loaded to play every take. Remove some takes to make room.");
  EXPECT_TRUE(t.snapshot().takes.back().over_budget);
}

// Times become frames at 48 kHz, so a clip from 1.5 s to 2.0 s runs from 72,000 to 96,000. An
// empty range is accepted but starts nothing, while a bad track or a NaN time is an error.
TEST(TakeLoading, ClipsStartOnceAndCancelCutsThemAtTheTime) {
  LoadRig rig;
  auto& t = rig.t;
  rig.take("take-1", 96'000);
  t.follow_document({"take-1"}, {"take-1"});
  ASSERT_TRUE(rig.resident("take-1"));
  EXPECT_EQ(t.clip(6, "take-1", 0, 0, 1).error(), "Invalid audio clip.");
  EXPECT_EQ(t.clip(0, "take-1", NAN, 0, 1).error(), "Invalid audio clip.");
  ASSERT_TRUE(t.clip(0, "take-1", 1.0, 1.0, 1.0));
  EXPECT_TRUE(t.voices().empty()) << "an empty range started a clip";
  ASSERT_TRUE(t.clip(0, "take-1", 0.0, 0.0, 2.0));
  ASSERT_TRUE(t.clip(1, "take-1", 1.5, 1.5, 2.0));
  ASSERT_EQ(t.voices().size(), 2u);
  EXPECT_EQ(t.voices()[0].end, 96'000u);
  EXPECT_EQ(t.voices()[1].start, 72'000u);

  // A cut lands at the later of the cancel time and the voice's own start: 0.5 s is frame 24,000,
  // but the second voice does not begin until 72,000.
  t.cancel(0.5);
  EXPECT_EQ(t.voices()[0].stop_at, 24'000u) << "a playing clip stops at the cancel";
  EXPECT_EQ(t.voices()[1].stop_at, 72'000u) << "a later clip stops at its own start";
  // Asked again within a frame, the first keeps playing and its cut is withdrawn.
  ASSERT_TRUE(t.clip(0, "take-1", 0.0, 1.0 / 96'000.0, 2.0));
  EXPECT_EQ(t.voices().size(), 2u);
  EXPECT_FALSE(t.voices()[0].stop_at.has_value());
  // Cuts are held back until this call. That leaves time for the same clip to be asked for again
  // after a cancel and to play on without a break.
  t.flush();
  ASSERT_EQ(t.voices().size(), 1u) << "the cut voice was not sent its stop";
  EXPECT_FALSE(t.voices()[0].stop_at.has_value());
  // 2.5 s is frame 120,000, past the voice's end at 96,000.
  t.pump(2.5);
  EXPECT_TRUE(t.voices().empty()) << "an ended voice stayed";
}

// A late clip can start no sooner than 512 frames after the tick. The first has only 480 frames
// left and would be over by then, so it is dropped; the second keeps 488 of its 1,000.
TEST(TakeLoading, AWaitingClipTooCloseToItsEndIsDroppedWhenItsTakeArrives) {
  LoadRig rig;
  auto& t = rig.t;
  rig.take("take-1");
  rig.take("take-2");
  // 1 s is frame 48,000: with the tick at 0.99 s the first ends 480 frames ahead, the second 1,000.
  ASSERT_TRUE(t.clip(0, "take-1", 0.0, 0.0, 1.0));
  ASSERT_TRUE(t.clip(1, "take-2", 0.0, 0.0, (47'520.0 + 1'000.0) / 48'000.0));
  EXPECT_EQ(t.waiting().size(), 2u);
  ASSERT_TRUE(rig.pump_until([&] { return t.takes().at("take-1").resident() && t.takes().at("take-2").resident(); },
                             0.99));
  EXPECT_TRUE(t.waiting().empty());
  ASSERT_EQ(t.voices().size(), 1u);
  EXPECT_EQ(t.voices()[0].id, "take-2");
  EXPECT_EQ(t.voices()[0].start, 47'520u + 512u) << "the late start moves to now + 512";
}

// Each bin starts with a minimum and maximum of 0, so a bin of only positive samples has a minimum
// of 0. Channels are averaged before binning, which is why opposite stereo samples cancel out.
TEST(TakePeaks, BinsAre200ASecondWhateverTheRate) {
  const std::vector<float> three{0.5f, 0.25f, 0.1f};
  const at::Peaks p = at::peaks(three, 1, 44'100);
  ASSERT_EQ(p.min->size(), 1u);
  EXPECT_EQ((*p.min)[0], 0.0f) << "the zero start value clamps the minimum";
  EXPECT_EQ((*p.max)[0], 0.5f);

  const std::vector<float> opposite{1.0f, -1.0f, 1.0f, -1.0f};
  const at::Peaks q = at::peaks(opposite, 2, 48'000);
  EXPECT_EQ((*q.min)[0], 0.0f);
  EXPECT_EQ((*q.max)[0], 0.0f);

  // At 100 Hz there are too few frames for 200 bins a second, so each frame gets its own bin and
  // the reported rate falls to 100.
  const at::Peaks slow = at::peaks(std::vector<float>{0.1f, -0.2f, 0.3f}, 1, 100);
  EXPECT_EQ(slow.bins_per_second, 100.0);
  EXPECT_EQ(*slow.max, (std::vector<float>{0.1f, 0.0f, 0.3f}));
  EXPECT_EQ(*slow.min, (std::vector<float>{0.0f, -0.2f, 0.0f}));

  // 220.5 frames a bin at 44.1 kHz: frame 220 is the last of bin 0, 221 the first of bin 1.
  std::vector<float> marks(441, 0.0f);
  marks[220] = 0.75f;
  marks[221] = -0.5f;
  // Placed on the last frame of bin 1, where it must leave both the minimum and the maximum
  // untouched.
  marks[440] = NAN;
  const at::Peaks cd = at::peaks(marks, 1, 44'100);
  EXPECT_EQ(cd.bins_per_second, 200.0);
  ASSERT_EQ(cd.max->size(), 2u);
  EXPECT_EQ((*cd.max)[0], 0.75f);
  EXPECT_EQ((*cd.min)[0], 0.0f);
  EXPECT_EQ((*cd.min)[1], -0.5f);
  EXPECT_EQ((*cd.max)[1], 0.0f) << "a NaN changed its bin";
  EXPECT_DOUBLE_EQ(cd.seconds, 441.0 / 44'100.0);

  EXPECT_TRUE(at::peaks({}, 1, 48'000).min->empty());
}

// The folded bins against one division per frame, bin = min(floor(i / per
// bin), bins − 1), over long takes whose bins end at every lane position.
TEST(TakePeaks, FoldedBinsEqualOneDivisionPerFrame) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
  };
  std::uint32_t seed = 12'345;
  // A repeatable generator. Unsigned overflow wraps by definition, and the upper 24 bits fit a
  // float exactly, giving values from −1 up to but not including 1.
  const auto next = [&] {
    seed = seed * 1'664'525u + 1'013'904'223u;
    return static_cast<float>(seed >> 8) / 8'388'608.0f - 1.0f;
  };
  // The lengths include uneven endings: 882,003 frames at 220.5 a bin fill 4,000 bins and leave 3
  // frames for one more, while 8,001 frames at 40 a bin leave a single frame.
  for (const Case c : {Case{44'100, 2, 44'100 * 20 + 3}, Case{44'100, 1, 44'100 * 7 + 117}, Case{48'000, 2, 96'013},
                       Case{96'000, 3, 211'211}, Case{22'050, 2, 22'050}, Case{8'000, 1, 8'001}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    std::vector<float> samples(c.frames * c.channels);
    for (float& s : samples) s = next();
    const double per_bin = static_cast<double>(c.rate) / 200.0;
    const auto bins = static_cast<std::size_t>(std::ceil(static_cast<double>(c.frames) / per_bin));
    std::vector<float> lo(bins, 0.0f);
    std::vector<float> hi(bins, 0.0f);
    for (std::size_t i = 0; i < c.frames; ++i) {
      const float* f = samples.data() + i * c.channels;
      float v = f[0];
      if (c.channels == 2) {
        // The results are compared for exact equality, so the mixing here must round as peaks()
        // does. Another order of operations could differ in the last bit.
        v = (f[0] + f[1]) * 0.5f;
      } else if (c.channels > 2) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < c.channels; ++k) sum += f[k];
        v = sum / static_cast<float>(c.channels);
      }
      const std::size_t b = std::min(static_cast<std::size_t>(std::floor(static_cast<double>(i) / per_bin)), bins - 1);
      lo[b] = std::min(lo[b], v);
      hi[b] = std::max(hi[b], v);
    }
    const at::Peaks p = at::peaks(samples, c.channels, c.rate);
    EXPECT_EQ(*p.min, lo);
    EXPECT_EQ(*p.max, hi);
  }
}

// A snapshot does not follow later changes, so a new one is taken after each step. The peak data
// is the exception to copying: peaks() returns the same buffer that the take holds.
TEST(AudioTracksView, TheSnapshotCopiesTheTracksAndTakes) {
  LoadRig rig;
  auto& t = rig.t;
  at::AudioTracksSnapshot s = t.snapshot();
  EXPECT_FALSE(s.open);
  EXPECT_FALSE(s.levels || s.holds || s.pair || s.input_ms);
  EXPECT_FALSE(s.output_ms) << "an anchor never written gave an output latency";
  EXPECT_EQ(s.buffer, 256u);
  // 256 frames at 48 frames per millisecond, about 5.33 ms.
  EXPECT_DOUBLE_EQ(s.mixer_ms, 256.0 / 48.0);
  rig.take("take-1");
  t.follow_document({}, {"take-1"});
  ASSERT_TRUE(rig.resident("take-1"));
  t.set_sound_names(2, "Warm", std::nullopt);
  s = t.snapshot();
  ASSERT_EQ(s.takes.size(), 1u);
  EXPECT_EQ(s.takes[0].id, "take-1");
  EXPECT_DOUBLE_EQ(s.takes[0].seconds, 0.1);
  EXPECT_TRUE(s.takes[0].loaded);
  EXPECT_EQ(s.takes[0].state, at::Take::State::Ready);
  EXPECT_EQ(s.loaded_bytes, 4'800u * 4);
  EXPECT_EQ(s.attitudes[2], "Warm");
  const auto peaks = t.peaks("take-1");
  ASSERT_TRUE(peaks);
  EXPECT_EQ(peaks->min.get(), t.takes().at("take-1").peaks.min.get()) << "the peaks were copied";
  EXPECT_FALSE(t.peaks("take-9"));

  // The output latency is the second value less the third: 5,000,000 − 2,000,000 ns is 3 ms.
  rig.anchor->store({0, 5'000'000, 2'000'000, 1, 48'000});
  EXPECT_EQ(t.snapshot().output_ms, 3.0);
}

}  // namespace
