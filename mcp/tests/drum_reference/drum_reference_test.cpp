// The drum reference: attacks, tempo, passage and pattern on signals made
// here, the libav excerpt on files sox and ffmpeg make, and the worker's job.
#include "mcp/src/drum_reference/drum_reference.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "mcp/src/drum_reference/decode.h"
#include "mcp/src/worker/worker.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace drums = vorn_mcp::drum_reference;
using json::Value;
using vorn_base::Frame;
using vorn_test::quoted;
using vorn_test::shell;

// The decoder tests below pin this at 22050 frames a second, since half a second of audio has to
// come back as 11025 frames. Every signal made here must use the same rate, or its times and
// pitches would shift.
constexpr double rate = drums::decode::rate;

std::vector<Frame> silence(double seconds) { return std::vector<Frame>(static_cast<std::size_t>(seconds * rate)); }

// A burst of a sine from `at` seconds: a 3 ms rise, then an exponential fall.
void burst(std::vector<Frame>& frames, double at, double hz, double amplitude, double seconds = 0.08) {
  // Rounding to the nearest frame keeps a start such as 0.1 s on frame 2205 even when the product
  // falls a hair short of a whole number.
  const auto first = static_cast<std::size_t>(std::llround(at * rate));
  const auto count = static_cast<std::size_t>(seconds * rate);
  // A burst that runs past the end of the signal is cut there, and one that starts past the end
  // adds nothing.
  for (std::size_t i = 0; i < count && first + i < frames.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double rise = std::min(1.0, t / 0.003);
    // The fall has a time constant of a quarter of the length, so the sine is down to e^-4, about
    // 2 percent, where the burst stops. A louder cut-off could look like an attack of its own.
    const double v = amplitude * rise * std::exp(-t / (seconds / 4)) * std::sin(2 * std::numbers::pi * hz * t);
    // Adding instead of assigning lets bursts overlap, as a hat does with each kick and snare of
    // the groove.
    frames[first + i].left += static_cast<float>(v);
    frames[first + i].right += static_cast<float>(v);
  }
}

// A plain 4/4 groove: kick on 1 and 3, snare on 2 and 4, hats on eighths.
std::vector<Frame> groove(double bpm, double seconds, double offset = 0.0) {
  std::vector<Frame> frames = silence(seconds);
  const double beat = 60.0 / bpm;
  // At 120 BPM a beat is 0.5 s and an eighth 0.25 s, so a 2 s groove gets eighths 0 to 7. The
  // strict comparison leaves out the one that would fall exactly on the end.
  for (int eighth = 0; offset + eighth * beat / 2 < seconds; ++eighth) {
    const double t = offset + eighth * beat / 2;
    burst(frames, t, 7000.0, 0.1, 0.03);
    if (eighth % 2 == 1) continue;
    // Even eighths are the beats: eighth 4 is beat 2 counted from zero and gets the 55 Hz kick,
    // eighth 6 is beat 3 and gets the 1500 Hz snare.
    const int in_bar = (eighth / 2) % 4;
    burst(frames, t, in_bar % 2 == 0 ? 55.0 : 1500.0, 0.6, 0.12);
  }
  return frames;
}

// Wraps made-up audio as a decoder, so analyze runs without a file. The lambda owns the frames and
// hands out a fresh copy of the asked range, so one decoder can serve many calls.
drums::Decoder from(std::vector<Frame> frames) {
  return [frames = std::move(frames)](double start, double seconds) {
    // Clamping the start to the signal's length keeps the subtraction on the next line from
    // wrapping. A start of 20 s in 10 s of audio gives an empty excerpt, not an error, and analyze
    // has to turn that into its own message.
    const auto first = std::min(frames.size(), static_cast<std::size_t>(std::llround(start * rate)));
    const auto count = std::min(frames.size() - first, static_cast<std::size_t>(std::ceil(seconds * rate)));
    return std::expected<std::vector<Frame>, std::string>(
        std::vector<Frame>(frames.begin() + static_cast<std::ptrdiff_t>(first),
                           frames.begin() + static_cast<std::ptrdiff_t>(first + count)));
  };
}

// Flattens the hits to text such as "0:0 2:4 ", step then voice with a space after each, so a
// mismatch prints readably. The lookups are dereferenced unchecked, so callers first make sure
// that the answer holds a value.
std::string hits_of(const Value& answer) {
  std::string out;
  for (const Value& hit : *json::find_array(*json::find_object(answer, "pattern"), "hits"))
    out += std::to_string(*json::find_u64(hit, "step")) + ":" + std::to_string(*json::find_u64(hit, "voice")) + " ";
  return out;
}

// The groove's hits over `bars`: kicks at 0 and 8, snares at 4 and 12,
// hats on the off-beat eighths. A hat struck with a kick or a snare is
// quieter in its band than a real kit's click or wires would be there, so
// it is not told from them.
std::string groove_hits(int bars = 1) {
  // One bar gives "0:0 2:4 4:2 6:4 8:0 10:4 12:2 14:4 ". A voice is twice its lane: kick 0, snare
  // 2, hat 4.
  std::string out;
  for (int step = 0; step < 16 * bars; step += 2)
    out += std::to_string(step) + (step % 4 != 0 ? ":4 " : step % 8 == 0 ? ":0 " : ":2 ");
  return out;
}
const std::string expected_groove = groove_hits();

TEST(DrumAttacks, FindsEachLaneOfAGroove) {
  const std::vector<drums::Attack> found = drums::attacks(groove(120, 2.0));
  // Indexed by lane as kick, snare, hat. Two seconds at 120 BPM are one bar: kicks at 0 and 1 s,
  // snares at 0.5 and 1.5 s, and the four off-beat hats. The hats struck together with a drum are
  // not reported.
  std::array<int, 3> per_lane{};
  for (const drums::Attack& a : found) ++per_lane[a.lane];
  EXPECT_EQ(per_lane, (std::array<int, 3>{2, 2, 4}));
  for (std::size_t i = 1; i < found.size(); ++i) {
    EXPECT_LE(found[i - 1].time, found[i].time);
    // Attacks at one time come in lane order.
    if (found[i - 1].time == found[i].time) {
      // The strict comparison also rules out one lane reporting two attacks at the same time.
      EXPECT_LT(found[i - 1].lane, found[i].lane);
    }
  }
}

TEST(DrumAttacks, SilenceAndEmptySlicesHaveNone) {
  EXPECT_TRUE(drums::attacks({}).empty());
  EXPECT_TRUE(drums::attacks(silence(1.0)).empty());
  std::vector<Frame> faint = silence(1.0);
  // This has the shape of a kick but an amplitude of a millionth, so detection needs a floor on
  // level and cannot judge by relative rise alone.
  burst(faint, 0.2, 55.0, 1e-6);
  EXPECT_TRUE(drums::attacks(faint).empty());
}

// Two kicks, the second twice as loud, `gap` analysis frames apart.
std::vector<drums::Attack> two_kicks(int gap) {
  std::vector<Frame> frames = silence(1.0);
  burst(frames, 0.1, 55.0, 0.3, 0.03);
  // An analysis frame is 110 samples, about 5 ms. A gap of 9 is 44.9 ms and a gap of 14 is 69.8
  // ms, one on each side of the 55 ms wait. The first burst lasts 30 ms, so it is over before the
  // second begins in both cases, and the second is the louder, so masking cannot explain a missing
  // attack.
  burst(frames, 0.1 + gap * 110 / rate, 55.0, 0.4, 0.03);
  return drums::attacks(frames);
}

TEST(DrumAttacks, ALaneWaits55msAfterItsLastAttack) {
  const auto close = two_kicks(9);
  ASSERT_EQ(close.size(), 1u);
  const auto apart = two_kicks(14);
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_GE(apart[1].time - apart[0].time, 0.055);
}

// A drum under a louder one of another lane is that drum's bleed unless it
// stands above what that drum carries into its band: a snare's body fills
// the kick band about as much as its own, a kick's click the snare band to
// a fifth of its strength.
TEST(DrumAttacks, ADrumUnderALouderOneIsItsBleed) {
  // Each burst's strength alone, to set the second at a multiple of the first.
  const auto alone = [](double hz) {
    // Both drums are measured at amplitude 0.1, which gives the strength that one unit of
    // amplitude buys in each band. The case loop divides by these to balance one drum against the
    // other.
    std::vector<Frame> frames = silence(0.5);
    burst(frames, 0.2, hz, 0.1);
    const auto found = drums::attacks(frames);
    EXPECT_EQ(found.size(), 1u) << hz;
    return found.empty() ? 1.0 : found[0].strength;
  };
  const double kick_unit = alone(55.0), snare_unit = alone(1500.0);
  // Each row plays the drum at under_hz beneath one that is `times` as strong. A kick's click
  // carries a fifth of its strength into the snare band: at 3 times that is 0.6 of the snare,
  // which stays, and at 8 times it is 1.6, which hides it. A snare carries about its full strength
  // into the kick band, so the limit there lies between 0.5 and 1.5.
  const struct {
    double under_hz, over_hz, times;
    bool kept;
  } cases[] = {
      {55.0, 1500.0, 0.5, true}, {55.0, 1500.0, 1.5, false},
      {1500.0, 55.0, 3.0, true}, {1500.0, 55.0, 8.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.under_hz) + " under " + std::to_string(c.times));
    const double under_unit = c.under_hz == 55.0 ? kick_unit : snare_unit;
    const double over_unit = c.over_hz == 55.0 ? kick_unit : snare_unit;
    std::vector<Frame> both = silence(0.5);
    burst(both, 0.2, c.under_hz, 0.1);
    // Strength is taken to grow in step with amplitude. If the units were 2 for the lower drum and
    // 4 for the upper, 1.5 times would need amplitude 0.1 * 1.5 * 2 / 4 = 0.075, which has
    // strength 3, or 1.5 times 2.
    burst(both, 0.2, c.over_hz, 0.1 * c.times * under_unit / over_unit);
    const std::uint32_t lane = c.under_hz == 55.0 ? drums::kick : drums::snare;
    bool kept = false;
    // Whether the louder drum is reported does not matter here, just whether the lane beneath it
    // survives.
    for (const drums::Attack& a : drums::attacks(both)) kept = kept || a.lane == lane;
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(DrumTempo, RefusalsAndTies) {
  using A = drums::Attack;
  // The fields are lane, time and strength. These four attacks span 0.6 s and are refused, while
  // the four in `tie` below span 450 s and are accepted, so the count alone does not decide.
  const std::vector<A> few = {{2, 0.0, 1}, {2, 0.2, 1}, {2, 0.4, 1}, {2, 0.6, 1}};
  EXPECT_EQ(drums::estimate_tempo(few).error(),
            "Too few distinct attacks to estimate tempo. Supply bpm or select a longer rhythm.");
  EXPECT_FALSE(drums::estimate_tempo(std::span(few).first(3)));
  // Hats 150 s apart sit on every candidate's grid: the slowest wins.
  const std::vector<A> tie = {{2, 0.0, 1}, {2, 150.0, 1}, {2, 300.0, 1}, {2, 450.0, 1}};
  // At 60 BPM a sixteenth is 0.25 s, so 150 s is 600 of them; at 120 BPM it is 1200. Both fit
  // without error, which leaves the fit no way to choose between them.
  EXPECT_EQ(drums::estimate_tempo(tie).value(), 60.0);
  std::vector<A> scattered;
  // A sine of i squared stands in for random jitter of up to 30 ms around a 73.1 ms spacing, so
  // the attacks are irregular yet the same on every run. The first one stays at 0, the downbeat.
  for (int i = 0; i < 100; ++i) scattered.push_back({1, i * 0.0731 + 0.03 * std::sin(i * i * 0.7), 1});
  // Keeps the list in time order, as attacks() returns it, whatever jitter is chosen above.
  std::sort(scattered.begin(), scattered.end(), [](const A& a, const A& b) { return a.time < b.time; });
  EXPECT_EQ(drums::estimate_tempo(scattered).error(),
            "The attacks do not establish a steady tempo from this downbeat. Supply bpm or choose another excerpt.");
}

TEST(DrumPattern, QuantisesOnePerStepAndLane) {
  using A = drums::Attack;
  const double s = 15.0 / 120.0;  // a sixteenth at 120 BPM
  // The list is not in time order inside a step on purpose: the hat at 0 precedes the snare at 0,
  // and the result must still come out by step and then by lane.
  const std::vector<A> attacks = {
      {0, 0.0, 4.0},            // on its step
      {2, 0.0, 1.0},            // the same step, after the kick
      {1, 0.0, 0.5},            // lane order inside a step: kick, snare, hat
      {0, 2 * s + 0.49 * s, 1.0},  // 0.49 step late
      {0, 4 * s - 0.02 * s, 0.01}, // weak: its velocity floors at 0.12
      {2, 6 * s, 0.5},          // two hats on one step: the stronger
      {2, 6 * s + 0.1 * s, 0.9},
      {1, 8 * s, 0.5},          // equal strengths: the earlier
      {1, 8 * s + 0.2 * s, 0.5},
      {0, 15.6 * s, 1.0},       // the last half step rounds out of the bar
  };
  // The expected velocities fit the square root of strength over the lane's strongest: the kick of
  // 1.0 against 4.0 gives 0.5, and the hat of 0.9 against 1.0 gives 0.949. The nudges fit 240
  // units a step: 0.49 of a step is 117.6, rounded to 118, and -0.02 is -4.8, rounded to -5. The
  // mean offset takes distances without their sign.
  auto pattern = drums::quantise(attacks, 120.0, 1);
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_EQ(json::dump(pattern->hits),
            R"([{"step":0,"voice":0,"velocity":1.0,"nudge":0},{"step":0,"voice":2,"velocity":1.0,"nudge":0},)"
            R"({"step":0,"voice":4,"velocity":1.0,"nudge":0},{"step":2,"voice":0,"velocity":0.5,"nudge":118},)"
            R"({"step":4,"voice":0,"velocity":0.12,"nudge":-5},{"step":6,"voice":4,"velocity":0.949,"nudge":24},)"
            R"({"step":8,"voice":2,"velocity":1.0,"nudge":0}])");
  // (0.49 + 0.02 + 0.1) steps over seven hits.
  EXPECT_EQ(pattern->mean_grid_offset_ms, std::round(s * 0.61 * 1000 / 7 * 10) / 10);
  // 15.6 rounds to step 16, one past the last step of a single bar. With nothing left the result
  // is an error, not an empty pattern.
  EXPECT_EQ(drums::quantise(std::vector<A>{{0, 15.6 * s, 1.0}}, 120.0, 1).error(),
            "No clear drum attacks inside the requested bars.");
}

TEST(DrumReference, TranscribesAGrooveWithNothingGiven) {
  // Start and tempo are both left out, so analyze has to estimate them from the audio. The final
  // 60 is the input duration limit in seconds.
  auto answer = drums::analyze(from(groove(120, 10.0)), std::nullopt, 1, std::nullopt, 60.0);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(hits_of(*answer), expected_groove);
  EXPECT_NEAR(*json::find_f64(*answer, "bpm"), 120.0, 0.1);
  EXPECT_EQ(json::find_str(*answer, "startSource"), "estimated");
  EXPECT_EQ(json::find_str(*answer, "bpmSource"), "estimated");
  std::string keys;
  // Joining the keys in their stored order pins the order as well as the set, so adding, renaming
  // or moving a member of the answer fails here.
  for (const auto& [k, _] : answer->items()) keys += k + " ";
  EXPECT_EQ(keys, "startSeconds startSource bars meter bpm bpmSource stepBeats pattern meanGridOffsetMs limitations ");
}

TEST(DrumReference, ArgumentAndAudioRefusals) {
  const auto groove_10s = from(groove(120, 10.0));
  const auto nothing = from(silence(10.0));
  const double inf = std::numeric_limits<double>::infinity();
  const std::string bad_start = "start_seconds must be a finite, nonnegative downbeat in the reference.";
  const std::string bad_bars = "Choose one to four 4/4 bars (16 to 64 steps).";
  const std::string bad_bpm = "Reference bpm must be between 40 and 240.";
  struct Case {
    // The rows borrow the decoders through pointers, so both must be declared before the table and
    // outlive it.
    const drums::Decoder* decode;
    std::optional<double> start;
    std::uint8_t bars;
    std::optional<double> bpm;
    double limit;
    std::string message;  // empty: transcribed
  };
  // A bar lasts 240 / bpm seconds. Four bars at 60 BPM need 16 s against a limit of 15, and one
  // bar at 120 BPM needs 2 s where a start of 8.5 leaves 1.5. The tempo limits 40 and 240 are
  // themselves accepted. A bar count of 255 is the largest the type can hold.
  const Case cases[] = {
      {&groove_10s, -0.0, 1, 120.0, 60, ""},
      {&groove_10s, -0.001, 1, 120.0, 60, bad_start},
      {&groove_10s, NAN, 1, 120.0, 60, bad_start},
      {&groove_10s, inf, 1, 120.0, 60, bad_start},
      {&groove_10s, 0.0, 0, 120.0, 60, bad_bars},
      {&groove_10s, 0.0, 5, 120.0, 60, bad_bars},
      {&groove_10s, 0.0, 255, 120.0, 60, bad_bars},
      {&groove_10s, 0.0, 1, 39.9, 60, bad_bpm},
      {&groove_10s, 0.0, 1, NAN, 60, bad_bpm},
      {&groove_10s, 0.0, 1, 40.0, 60, ""},
      {&groove_10s, 0.0, 1, 240.0, 60, ""},
      {&groove_10s, 0.0, 1, 120.0, 0.0, "Reference analysis requires a positive input duration limit."},
      {&groove_10s, 0.0, 1, 120.0, NAN, "Reference analysis requires a positive input duration limit."},
      {&groove_10s, 0.0, 4, 60.0, 15.0, "Requested bars exceed the configured input duration limit."},
      {&groove_10s, 20.0, 1, 120.0, 60, "No audio at this start time. Choose a downbeat inside the file."},
      {&nothing, 0.0, 1, 120.0, 60,
       "No clear drum attacks in this excerpt. Choose a different passage or a drum stem."},
      {&nothing, std::nullopt, 1, std::nullopt, 60,
       "No recurring drum passage for the requested bars within the first 10.0s. Supply start_seconds at a "
       "downbeat and bpm, choose fewer bars, or use a drum stem."},
      {&groove_10s, 8.5, 1, 120.0, 60,
       "Only 1.50s of reference audio available for 1 bars at 120.0 BPM (2.00s needed); choose fewer bars, an "
       "earlier downbeat, or set bpm."},
  };
  for (const Case& c : cases) {
    auto answer = drums::analyze(*c.decode, c.start, c.bars, c.bpm, c.limit);
    if (c.message.empty()) {
      EXPECT_TRUE(answer) << answer.error();
    } else {
      // This has to be an ASSERT, because reading error() from an answer that holds a value is
      // undefined behaviour.
      ASSERT_FALSE(answer) << c.message;
      EXPECT_EQ(answer.error(), c.message);
    }
  }
  auto zero = drums::analyze(groove_10s, -0.0, 1, 120.0, 60);
  ASSERT_TRUE(zero);
  // Comparing numbers would not tell -0.0 from 0.0, so the dumped text is compared to show that
  // the sign is dropped.
  EXPECT_EQ(json::dump(*json::find(*zero, "startSeconds")), "0.0");

  std::vector<Frame> broken = groove(120, 4.0);
  // One NaN in one channel is enough to refuse the whole excerpt. Frame 100 is about 4.5 ms in,
  // inside the range that is analysed.
  broken[100].left = NAN;
  EXPECT_EQ(drums::analyze(from(broken), 0.0, 1, 120.0, 60).error(),
            "The selected audio contains non-finite samples.");
}

// Files made by sox and ffmpeg, decoded through libav.
struct DrumFiles : ::testing::Test {
  vorn_test::TempFolder folder;

  // The groove as sox makes it: 55 Hz kicks, 800-3000 Hz noise snares and
  // high noise hats, 10 s at 120 BPM.
  fs::path pattern(const std::string& name) {
    const fs::path kick = folder / "kick.wav", snare = folder / "snare.wav", hat = folder / "hat.wav";
    const std::string r = " -r 44100 -c 1 ";
    // Each sound is padded to its period and repeated. The kick takes 0.2 + 0.8 = 1 s, two beats,
    // and "repeat 9" means ten plays in all. The snare has the same period and is delayed by 0.5 s
    // to reach beats 2 and 4, and the hat's 0.25 s is an eighth. The -R option makes the noise the
    // same on every run.
    EXPECT_TRUE(shell("sox -R -n" + r + quoted(kick) + " synth 0.2 sine 55 fade q 0.001 0.2 0.15 pad 0 0.8 repeat 9"));
    EXPECT_TRUE(shell("sox -R -n" + r + quoted(snare) +
                      " synth 0.12 whitenoise sinc 800-3000 fade q 0.001 0.12 0.11 pad 0 0.88 repeat 9 pad 0.5"));
    EXPECT_TRUE(shell("sox -R -n" + r + quoted(hat) +
                      " synth 0.01 whitenoise sinc 6000 fade q 0.0005 0.01 0.0095 pad 0 0.24 repeat 39"));
    const fs::path wav = folder / name;
    // The weights add up to 1, so the mix stays in range. The trim removes the half second that
    // the snare's delay adds, which leaves exactly 10 s.
    EXPECT_TRUE(shell("sox -R -m -v 0.5 " + quoted(kick) + " -v 0.35 " + quoted(snare) + " -v 0.15 " + quoted(hat) + " " +
                      quoted(wav) + " trim 0 10"));
    return wav;
  }

  std::expected<Value, std::string> transcribe(const fs::path& file, Value extra = Value::object()) {
    Value job = Value::object();
    job["job"] = "drum_reference";
    job["path"] = file.string();
    job["limits"] = Value::parse(R"({"input_bytes":536870912,"input_seconds":60})");
    // Extra members go in last and replace whole members. A caller that passes its own "limits"
    // must therefore give both the bytes and the seconds, as nothing is merged.
    for (const auto& [k, v] : extra.items()) job[k] = v;
    return vorn_mcp::worker::dispatch(json::dump(job));
  }

  std::expected<std::vector<Frame>, std::string> decode(const fs::path& file, double start, double seconds) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << file;
    // The descriptor remains the caller's: it must stay open during the call and is closed here
    // afterwards, whether or not decoding worked.
    auto frames = drums::decode::excerpt(fd, start, seconds);
    ::close(fd);
    return frames;
  }
};

void expect_groove(const std::expected<Value, std::string>& answer, const char* source, int bars = 1) {
  // An ASSERT in a helper leaves just the helper, not the test, so a caller that goes on to read
  // the answer must assert again.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(hits_of(*answer), groove_hits(bars)) << json::dump(*answer);
  EXPECT_NEAR(*json::find_f64(*answer, "bpm"), 120.0, 0.1);
  EXPECT_EQ(json::find_str(*answer, "startSource"), source);
  EXPECT_EQ(json::find_str(*answer, "bpmSource"), source);
  // Each bound starts a full step outside the pattern's reach, so the first hit replaces both.
  int lowest = 240, highest = -240;
  for (const Value& hit : *json::find_array(*json::find_object(*answer, "pattern"), "hits")) {
    const auto nudge = static_cast<int>(*json::find_f64(hit, "nudge"));
    lowest = std::min(lowest, nudge);
    highest = std::max(highest, nudge);
  }
  // The spread is tested instead of each nudge, so a constant shift of the whole groove, such as
  // one from encoding or an estimated start, is allowed. At 240 units a step, 20 units are a
  // twelfth of a sixteenth, about 10 ms at 120 BPM.
  EXPECT_LE(highest - lowest, 20) << json::dump(*answer);
}

TEST_F(DrumFiles, SoxGrooveAsWavAndMp3) {
  const fs::path wav = pattern("groove.wav");
  const fs::path mp3 = folder / "groove.mp3";
  ASSERT_TRUE(shell("ffmpeg -v error -y -i " + quoted(wav) + " -c:a libmp3lame -b:a 192k " + quoted(mp3)));
  for (const fs::path& file : {wav, mp3}) {
    SCOPED_TRACE(file.string());
    expect_groove(transcribe(file), "estimated");
    // The first kick sits at the file's start.
    Value given = Value::parse(R"({"start_seconds":0,"bpm":120,"bars":4})");
    auto four = transcribe(file, given);
    expect_groove(four, "provided", 4);
    ASSERT_TRUE(four);
    EXPECT_EQ(json::find_u64(*json::find_object(*four, "pattern"), "length"), 64u);
  }
}

TEST_F(DrumFiles, JobLimitsAndBars) {
  const fs::path wav = pattern("groove.wav");
  const auto size = static_cast<std::uint64_t>(fs::file_size(wav));
  Value exact = Value::object();
  exact["limits"] = Value::object();
  exact["limits"]["input_bytes"] = size;
  exact["limits"]["input_seconds"] = 60;
  // The byte limit is inclusive: a file of exactly that size passes, and a limit one byte lower
  // refuses it.
  EXPECT_TRUE(transcribe(wav, exact));
  exact["limits"]["input_bytes"] = size - 1;
  ::testing::internal::CaptureStderr();
  auto over = transcribe(wav, exact);
  // The refusal must travel in the returned error alone, with nothing printed on the side.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(over.error(), "reference exceeds the configured input file size limit");

  // 260 bars stays out of range rather than wrapping to 4; 4.0 is no count.
  EXPECT_EQ(transcribe(wav, Value::parse(R"({"bars":260})")).error(), "Choose one to four 4/4 bars (16 to 64 steps).");
  auto decimal = transcribe(wav, Value::parse(R"({"bars":4.0})"));
  ASSERT_TRUE(decimal) << decimal.error();
  // A count written as a decimal is ignored instead of refused, so the job falls back to one bar.
  EXPECT_EQ(json::find_u64(*decimal, "bars"), 1u);

  EXPECT_EQ(transcribe(folder / "missing.wav").error(), "No such file or directory");
  EXPECT_EQ(transcribe(folder.path).error(), "Invalid reference audio path.");
  const fs::path fifo = folder / "fifo";
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test.
  // The refusal has to come without waiting for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(transcribe(fifo).error(), "Invalid reference audio path.");
}

TEST_F(DrumFiles, StartsFarOrPastTheEndDecodeNothing) {
  const fs::path wav = pattern("groove.wav");
  // The file is 10 s long, so 10.5 lies just past its end. 1e300 cannot be turned into any integer
  // timestamp or frame count, so it checks that such a start is handled before a conversion.
  for (double start : {10.5, 1e6, 1e300}) {
    Value given = Value::object();
    given["bpm"] = 120;
    given["start_seconds"] = start;
    auto answer = transcribe(wav, given);
    ASSERT_FALSE(answer) << start;
    EXPECT_EQ(answer.error(), "No audio at this start time. Choose a downbeat inside the file.") << start;
  }
}

TEST_F(DrumFiles, DecoderChannelsLengthAndStart) {
  const fs::path mono = folder / "mono.wav", six = folder / "six.wav";
  ASSERT_TRUE(shell("sox -n -r 48000 -c 1 " + quoted(mono) + " synth 1 sine 440"));
  ASSERT_TRUE(shell("sox -n -r 44100 -c 6 " + quoted(six) + " synth 1 sine 300 sine 500 sine 700 sine 900 sine 1100 sine 1300"));
  auto m = decode(mono, 0.0, 0.5);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->size(), 11025u);
  bool equal = true, sounds = false;
  for (const Frame& f : *m) {
    equal = equal && f.left == f.right;
    // Without this check a silent result would pass the comparison of left and right too.
    sounds = sounds || std::abs(f.left) > 0.5f;
  }
  EXPECT_TRUE(equal);
  EXPECT_TRUE(sounds);
  auto s = decode(six, 0.0, 0.2);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->size(), 4410u);
  bool differ = false;
  // The six channels carry different tones, so the fold to stereo must leave the sides different.
  // One differing frame is enough, since the sines may meet at some instants.
  for (const Frame& f : *s) differ = differ || f.left != f.right;
  EXPECT_TRUE(differ);
  // A file shorter than asked gives what it has: 1 s at 22050 Hz, give or
  // take the resampler's edge.
  auto whole = decode(mono, 0.0, 5.0);
  ASSERT_TRUE(whole);
  EXPECT_NEAR(static_cast<double>(whole->size()), 22050.0, 16.0);
  auto late = decode(mono, 0.75, 5.0);
  ASSERT_TRUE(late);
  // The last quarter second is 5512.5 frames. The tolerance of 16 frames is under a millisecond,
  // so a seek that started at the wrong place would show.
  EXPECT_NEAR(static_cast<double>(late->size()), 22050.0 / 4, 16.0);
}

TEST_F(DrumFiles, PlaylistsAndListsOpenNothingElse) {
  const fs::path fifo = folder / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path hls = folder / "list.m3u8", concat = folder / "list.ffconcat";
  // Both lists name the pipe first and then a network source, so a demuxer that followed them
  // would have to open the pipe before anything else.
  vorn_test::write_file(hls, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + fifo.string() +
                                 "\n#EXTINF:10,\nhttp://127.0.0.1:9/a.wav\n#EXT-X-ENDLIST\n");
  vorn_test::write_file(concat, "ffconcat version 1.0\nfile '" + fifo.string() + "'\nfile 'http://127.0.0.1:9/a.wav'\n");
  for (const fs::path& list : {hls, concat}) {
    auto frames = decode(list, 0.0, 1.0);
    ASSERT_FALSE(frames) << list;
    // The playlist demuxers are not on the list libav may choose from.
    EXPECT_EQ(frames.error(), "Could not open the reference audio (Invalid argument).");
    // Nobody holds the FIFO's reading end: a writer that will not wait finds none.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_LT(writer, 0);
    if (writer >= 0) ::close(writer);
  }
  // An empty buffer goes through the overload that reads from memory, and has to end in an error
  // instead of an empty excerpt.
  EXPECT_EQ(drums::decode::excerpt(std::span<const std::uint8_t>(), 0.0, 1.0).error(),
            "Could not open the reference audio (Invalid data found when processing input).");
}

// A 16-bit mono WAV header stating `hz`, with `bytes` of silence after it.
std::vector<std::uint8_t> wav_at(std::uint32_t hz, std::uint32_t bytes) {
  std::vector<std::uint8_t> out;
  const auto text = [&](const char* id) { out.insert(out.end(), id, id + 4); };
  // WAV numbers are stored low byte first, the reverse of the MIDI file built further down.
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  text("RIFF");
  // The RIFF size leaves out its own tag and size field: the header is 44 bytes, less 8 is 36.
  u32(36 + bytes);
  text("WAVE");
  text("fmt ");
  u32(16);
  // The two ones are the PCM format and the single channel. With 2 bytes a sample, the byte rate
  // below is hz * 2, which still fits 32 bits at the largest rate tested.
  u16(1);
  u16(1);
  u32(hz);
  u32(hz * 2);
  u16(2);
  u16(16);
  text("data");
  u32(bytes);
  out.resize(out.size() + bytes);
  return out;
}

// The rate is refused before the resampler is built for it: fuzzing found
// a 524 MHz header that cost seconds and a gigabyte before "no audio".
TEST(DrumDecode, RatesOutsideTheLabsRangeAreRefusedAtOnce) {
  // A null error marks a rate that must be accepted. Both ends of the range belong to it, and the
  // nearest refused values lie 1 Hz outside.
  const struct {
    std::uint32_t hz;
    const char* error;
  } cases[] = {
      {524'288'000, "Reference audio sample rate 524288000 Hz is outside 8-384 kHz."},
      {384'001, "Reference audio sample rate 384001 Hz is outside 8-384 kHz."},
      {7'999, "Reference audio sample rate 7999 Hz is outside 8-384 kHz."},
      {8'000, nullptr},
      {384'000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    // 16384 bytes are 8192 samples: about a second at 8 kHz but just 21 ms at 384 kHz, which still
    // leaves some 470 frames after resampling.
    const auto file = wav_at(c.hz, 16384);
    auto frames = drums::decode::excerpt(file, 0.0, 60.0);
    if (c.error) {
      ASSERT_FALSE(frames);
      EXPECT_EQ(frames.error(), c.error);
    } else {
      ASSERT_TRUE(frames) << frames.error();
      EXPECT_FALSE(frames->empty());
    }
  }
}

}  // namespace

namespace {

// General MIDI drum loops rendered by FluidSynth: the lanes of a real kit
// bleed into each other's bands (a kick's click, a snare's body), which the
// synthetic bursts above barely do.
struct Loop {
  const char* name;
  // Steps of one bar (sixteenths) each lane plays.
  std::vector<int> kick, snare, hat;
};

// Steps 0, 4, 8 and 12 are the beats. In the loops with a single drum, a hit in another lane can
// come from nothing but bleed.
const Loop loops[] = {
    {"kick only", {0, 4, 8, 12}, {}, {}},
    {"snare only", {}, {4, 12}, {}},
    {"hat only", {}, {}, {0, 2, 4, 6, 8, 10, 12, 14}},
    {"rock", {0, 8, 10}, {4, 12}, {0, 2, 4, 6, 8, 10, 12, 14}},
    {"funk", {0, 3, 6, 10}, {4, 12}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {"drum and bass", {0, 10}, {4, 12}, {0, 2, 4, 6, 8, 10, 12, 14}},
};

void variable(std::string& out, std::uint32_t value) {
  // Writes a MIDI variable-length number: seven bits a byte, highest group first, the top bit set
  // on all but the last. 240 becomes 0x81 0x70. Five bytes hold any 32-bit value, and the do-while
  // makes zero one byte instead of none.
  std::uint8_t bytes[5];
  int n = 0;
  do {
    bytes[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n-- > 0) out.push_back(static_cast<char>(bytes[n] | (n > 0 ? 0x80 : 0)));
}

// A one-track file of `bars` bars of the loop on the drum channel.
std::string midi_of(const Loop& loop, double bpm, int bars) {
  constexpr int per_step = 120;  // 480 ticks a beat
  struct Event {
    int tick;
    bool on;
    int key;
  };
  std::vector<Event> events;
  for (int bar = 0; bar < bars; ++bar) {
    const auto add = [&](const std::vector<int>& steps, int key) {
      for (int step : steps) {
        const int at = (bar * 16 + step) * per_step;
        events.push_back({at, true, key});
        // A note ends half a step after it starts, so hats on neighbouring steps never overlap.
        events.push_back({at + per_step / 2, false, key});
      }
    };
    // General MIDI's drum keys: 36 is a bass drum, 38 a snare and 42 a closed hi-hat.
    add(loop.kick, 36);
    add(loop.snare, 38);
    add(loop.hat, 42);
  }
  // Notes were added drum by drum, but the track stores the time since the previous event, and a
  // negative difference would wrap when cast. At equal ticks, note-offs go first.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.tick != b.tick ? a.tick < b.tick : (!a.on && b.on);
  });
  std::string track;
  // MIDI states tempo as microseconds a beat, in three bytes from the highest: 500000 at 120 BPM.
  const auto tempo = static_cast<std::uint32_t>(std::llround(60'000'000.0 / bpm));
  // The explicit length is needed because the text starts with a zero byte, which would otherwise
  // end the string at once.
  track += std::string("\x00\xFF\x51\x03", 4);
  track.push_back(static_cast<char>(tempo >> 16));
  track.push_back(static_cast<char>(tempo >> 8));
  track.push_back(static_cast<char>(tempo));
  int last = 0;
  for (const Event& e : events) {
    variable(track, static_cast<std::uint32_t>(e.tick - last));
    last = e.tick;
    // 0x99 and 0x89 are note-on and note-off on channel 10, General MIDI's drum channel.
    track.push_back(static_cast<char>(e.on ? 0x99 : 0x89));
    track.push_back(static_cast<char>(e.key));
    track.push_back(static_cast<char>(e.on ? 100 : 0));
  }
  // The end marker waits for the last bar line, so the rest after the final note counts. A hat on
  // step 14 ends at tick 1740 of 1920, which leaves 180.
  variable(track, static_cast<std::uint32_t>(bars * 16 * per_step - last));
  track += std::string("\xFF\x2F\x00", 3);
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The six header bytes say format 0, one track and 0x01E0 = 480 ticks a beat, which must agree
  // with per_step.
  return std::string("MThd") + be32(6) + std::string("\x00\x00\x00\x01\x01\xE0", 6) + "MTrk" +
         be32(static_cast<std::uint32_t>(track.size())) + track;
}

TEST_F(DrumFiles, GeneralMidiLoopsKeepEachDrumInItsLane) {
  const char* font = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
  if (!fs::exists(font)) GTEST_SKIP() << "FluidR3_GM is not installed (fluid-soundfont-gm)";
  constexpr int bars = 4;
  for (double bpm : {90.0, 120.0, 174.0}) {
    for (const Loop& loop : loops) {
      SCOPED_TRACE(std::string(loop.name) + " at " + std::to_string(static_cast<int>(bpm)) + " BPM");
      const fs::path mid = folder / "loop.mid", wav = folder / "loop.wav";
      // One bar more than is analysed makes sure that the rendered audio covers all four requested
      // bars.
      vorn_test::write_file(mid, midi_of(loop, bpm, bars + 1));
      ASSERT_TRUE(shell("fluidsynth -q -n -i -r 44100 -g 0.6 -F " + quoted(wav) + " " + quoted(fs::path(font)) + " " +
                        quoted(mid) + " >/dev/null 2>&1"));
      Value given = Value::object();
      given["start_seconds"] = 0;
      given["bpm"] = bpm;
      given["bars"] = bars;
      auto answer = transcribe(wav, given);
      ASSERT_TRUE(answer) << answer.error();
      // Per lane: hits where that drum never plays, per bar, and how many of
      // its notes were found.
      std::array<std::array<int, bars>, 3> wrong{};
      std::array<int, 3> found{};
      const std::array<const std::vector<int>*, 3> plays = {&loop.kick, &loop.snare, &loop.hat};
      for (const Value& hit : *json::find_array(*json::find_object(*answer, "pattern"), "hits")) {
        const auto step = static_cast<int>(*json::find_u64(hit, "step"));
        // Undoes the doubling of lane numbers: voices 0, 2 and 4 become 0, 1 and 2, the order of
        // `plays`.
        const std::size_t lane = *json::find_u64(hit, "voice") / 2;
        const auto& steps = *plays[lane];
        if (std::find(steps.begin(), steps.end(), step % 16) != steps.end()) {
          ++found[lane];
        } else {
          ++wrong[lane][static_cast<std::size_t>(step / 16)];
        }
      }
      // At least two thirds of the notes must be found, written as products to stay in integers:
      // eight hats over four bars are 32 notes, so 22 are needed. A lane that never plays needs
      // none.
      for (std::size_t lane = 0; lane < 3; ++lane) {
        // Bleed is allowed one stray hit for each lane and bar, so errors cannot pile up in one
        // bar and hide in a total.
        for (int bar = 0; bar < bars; ++bar)
          EXPECT_LE(wrong[lane][static_cast<std::size_t>(bar)], 1)
              << "lane " << lane << " bar " << bar << ": " << hits_of(*answer);
        // A hat under a snare is masked by the snare's wires; most are heard.
        EXPECT_GE(found[lane] * 3, static_cast<int>(plays[lane]->size()) * bars * 2)
            << "lane " << lane << ": " << hits_of(*answer);
      }
    }
  }
}

}  // namespace
