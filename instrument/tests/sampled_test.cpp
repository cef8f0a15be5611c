/*
 * Checks sampled voices, which play either a named sample set or a list of file zones. Helpers
 * splice JSON fragments into a voice and compile it; the resulting plan turns a note into weighted
 * layers, a root, a playback speed and the noise and filter settings around them. Layer blending
 * and the strike hash are also called directly, so their arithmetic can be tested apart from a
 * whole voice. The hash is compared with the same calculation run in a separate Python process,
 * which makes that test depend on python3 at a fixed path.
 */
#include "instrument/src/compile/sampled.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "instrument/src/compile/instrument.h"
#include "instrument/tests/family_build.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_instrument;
using compile::sampled::SampleZone;
using error::ErrorKind;
using test::fails_with;
using test::note;

// The layers object is deliberately left open. Whoever uses this text must add the closing brace,
// optionally after further layer fields such as crossfade.
const char* const grand_set =
    R"("set": "salamander-grand", "roots": {"lowest": 21, "highest": 108, "step": 3}, "layers": {"velocities": [3, 7, 11, 15], "out_of": 16)";

// Unlike tail, source takes no leading comma, because the text before it already ends with one.
std::string voice(std::string_view source, std::string_view chain = "[]", std::string_view tail = R"(, "ends": "samples")") {
  return std::string(R"({"sources": [{"type": "samples", )") + std::string(source) + R"(}], "chain": )" +
         std::string(chain) + R"(, "envelope": {"level": 0.5})" + std::string(tail) + "}";
}
// The brace between the two arguments closes layers: crossfade lands inside that object, while
// extra lands beside it in the source. A non-empty value for either must start with a comma.
std::string set_voice(std::string_view crossfade = "", std::string_view extra = "", std::string_view chain = "[]") {
  return voice(std::string(grand_set) + std::string(crossfade) + "}" + std::string(extra), chain);
}

error::Result<compile::CompiledInstrument> build(std::string_view v, std::string_view attack = "attack") {
  return test::build_with(compile::sampled::plan, v, attack);
}
// The plan is borrowed from ci, so ci has to stay alive while the reference is used.
const compile::sampled::Plan& plan_of(const compile::CompiledInstrument& ci) {
  return std::get<compile::sampled::Plan>(ci.plan);
}

TEST(SampledLayers, SetLayersRootsAndWeights) {
  const auto neighbors = build(set_voice());
  const auto none = build(set_voice(R"(, "crossfade": "none")"));
  ASSERT_TRUE(neighbors) << neighbors.error();
  ASSERT_TRUE(none);
  const auto c = neighbors->default_controls();
  // Velocity 0.5 on a scale of 16 is 8, a quarter of the way from layer 7 to layer 11. The lower
  // layer therefore gets 0.75 and the upper one 0.25.
  const auto half = plan_of(*neighbors).evaluate(*neighbors, note(60, 0.5), c, false, 48000);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->layer_count, 2u);
  EXPECT_EQ(half->layers[0], (vorn_dsp::piano::Layer{0.75, 7}));
  EXPECT_EQ(half->layers[1], (vorn_dsp::piano::Layer{0.25, 11}));
  // Without a crossfade the same velocity plays one layer, the nearer 7.
  const auto plain = plan_of(*none).evaluate(*none, note(60, 0.5), c, false, 48000);
  EXPECT_EQ(plain->layer_count, 1u);
  EXPECT_EQ(plain->layers[0].layer, 7);
  // Velocity 0 lies below the lowest recorded layer and velocity 1 above the highest, so each
  // plays its end layer at full weight, with no extrapolation.
  EXPECT_EQ(plan_of(*neighbors).evaluate(*neighbors, note(60, 0.0), c, false, 48000)->layers[0],
            (vorn_dsp::piano::Layer{1.0, 3}));
  EXPECT_EQ(plan_of(*neighbors).evaluate(*neighbors, note(60, 1.0), c, false, 48000)->layers[0],
            (vorn_dsp::piano::Layer{1.0, 15}));
  // Key 22.5 is exactly 1.5 semitones from both roots 21 and 24. The tie goes to the upper root,
  // so the sample is slowed by 2^(-1.5/12), about 0.917.
  const auto between = plan_of(*neighbors).evaluate(*neighbors, note(22.5, 0.5), c, false, 48000);
  EXPECT_EQ(between->root, 24);
  EXPECT_FLOAT_EQ(between->speed, static_cast<float>(std::exp2(-1.5 / 12.0)));
  // Key 1 is far below the lowest root and still uses 21, the end of the root range.
  EXPECT_EQ(plan_of(*neighbors).evaluate(*neighbors, note(1, 0.5), c, false, 48000)->root, 21);
}

TEST(SampledLayers, FileZonesBlendAndNearestZoneInTheProbe) {
  // The two zones share keys 55 to 65 but leave velocity 64 uncovered between them. That gap is
  // where the blending below is measured.
  const std::string zones =
      R"("zones": [{"file": "a.wav", "root_key": 60, "keys": {"lowest": 55, "highest": 65}, "velocities": {"lowest": 1, "highest": 63}},
                   {"file": "b/B.WAV", "root_key": 62, "cents": 50, "keys": {"lowest": 55, "highest": 65}, "velocities": {"lowest": 65, "highest": 127}, "gain_db": 6}])";
  // file_zones takes the bare array, so the text before the first bracket, the "zones" key, is cut
  // off and the bracket put back.
  const auto z = compile::sampled::file_zones(
      json::Node(test::doc("[" + zones.substr(zones.find('[') + 1)), "$.zones"));
  ASSERT_TRUE(z) << z.error();
  // Velocity 64 sits midway between 63, where the first zone ends, and 65, where the second
  // begins: (64 - 63) / (65 - 63) = 0.5.
  const auto mid = compile::sampled::file_layers(*z, true, false, 60, 64.0 / 127.0);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->count, 2u);
  EXPECT_DOUBLE_EQ(mid->layers[0].gain, 0.5);
  // With the blend exactly even, the first zone is the representative one.
  EXPECT_EQ(mid->representative, 0u);
  // The third argument switches from linear to equal-power weights, so the midpoint gain becomes
  // the square root of 0.5 and not 0.5.
  const auto power = compile::sampled::file_layers(*z, true, true, 60, 64.0 / 127.0);
  EXPECT_NEAR(power->layers[0].gain, 0.70710678, 1e-8);
  // The second zone's own 6 dB, a factor of about 1.995, is multiplied into its gain. Dividing it
  // out leaves the bare crossfade weight.
  EXPECT_NEAR(power->layers[1].gain / std::pow(10.0, 6.0 / 20.0), 0.70710678, 1e-8);
  // Velocity 100 is inside the second zone alone, so one layer remains. Its number is 1, the
  // zone's index in the list, and its gain is the zone's 6 dB with no blend weight.
  const auto high = compile::sampled::file_layers(*z, true, false, 60, 100.0 / 127.0);
  EXPECT_EQ(high->count, 1u);
  EXPECT_EQ(high->layers[0], (vorn_dsp::piano::Layer{std::pow(10.0, 6.0 / 20.0), 1}));
  // Key 80 is outside both key ranges, and no zone is stretched to reach it.
  EXPECT_FALSE(compile::sampled::file_layers(*z, true, false, 80, 0.5));

  const auto ci = build(voice(zones));
  ASSERT_TRUE(ci) << ci.error();
  // Played normally, a key without a zone is an engine parameter error.
  const auto played = plan_of(*ci).evaluate(*ci, note(80, 0.5), ci->default_controls(), false, 48000);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().engine, vorn_dsp::Error::InvalidParameter);
  // With the flag set to true the same note succeeds, because the probe falls back to the nearest
  // zone. In this one respect true is the more permissive setting.
  const auto probed = plan_of(*ci).evaluate(*ci, note(80, 0.5), ci->default_controls(), true, 48000);
  ASSERT_TRUE(probed);
  // Velocity 0.5 is 63.5 of 127, nearer to the first zone's 63 than to the second's 65, so zone 0
  // plays alone at full weight.
  EXPECT_EQ(probed->layers[0], (vorn_dsp::piano::Layer{1.0, 0}));
  // For file zones this stays 0, not the zone's root_key of 60.
  EXPECT_EQ(probed->root, 0);
}

TEST(SampledPlan, Refusals) {
  // These three zones are built to meet at key 64. z0 and z1 share keys 62 to 64 but split the
  // velocities at 63 and 64, which is allowed; z2 covers velocities 60 to 70 there and so collides
  // with both. The refusal names zone 0, the earlier of the two.
  const std::string z0 = R"({"file": "a.wav", "root_key": 60, "keys": {"lowest": 60, "highest": 64}, "velocities": {"lowest": 1, "highest": 63}})";
  const std::string z1 = R"({"file": "b.wav", "root_key": 60, "keys": {"lowest": 62, "highest": 70}, "velocities": {"lowest": 64, "highest": 127}})";
  const std::string z2 = R"({"file": "c.wav", "root_key": 60, "keys": {"lowest": 64, "highest": 64}, "velocities": {"lowest": 60, "highest": 70}})";
  // Several rows miss a rule by a narrow margin: 107 - 21 = 86 is not a multiple of 3, while the
  // usual 108 gives 87, or 29 steps; velocities 3, 7, 12 have gaps of 4 and 5; and a loop from 1.0
  // to 1.001 lasts 1 ms against a minimum of 2.
  const struct {
    std::string voice;
    test::Expected want;
  } cases[] = {
      {R"({"sources": [{"type": "samples", "zones": [)" + z0 + R"(]}, {"type": "samples"}], "chain": [], "envelope": {"level": 1}, "ends": "samples"})",
       {ErrorKind::Unsupported, "$.voice.sources[1]", "a sampled voice plays one sample set (one samples source)"}},
      {voice(R"("roots": {"lowest": 21, "highest": 107, "step": 3}, "set": "salamander-grand", "layers": {"velocities": [7], "out_of": 16})"),
       {ErrorKind::Range, "$.voice.sources[0].roots", "highest 107 is not lowest 21 plus a whole number of steps of 3"}},
      {voice(R"("set": "salamander-grand", "roots": {"lowest": 22, "highest": 25, "step": 3}, "layers": {"velocities": [7], "out_of": 16})"),
       {ErrorKind::Range, "$.voice.sources[0]", "sample set 'salamander-grand' has no recording for root 22, velocity layer 7"}},
      {voice(R"("set": "salamander-grand", "roots": {"lowest": 21, "highest": 24, "step": 3}, "layers": {"velocities": [3, 7, 12], "out_of": 16})"),
       {ErrorKind::Unsupported, "$.voice.sources[0].layers.velocities",
        "velocity layers must be evenly spaced (uneven layers are not compiled yet)"}},
      {voice(R"("set": "salamander-grand", "roots": {"lowest": 21, "highest": 24, "step": 3}, "layers": {"velocities": [7, 7], "out_of": 16})"),
       {ErrorKind::Range, "$.voice.sources[0].layers.velocities[1]", "layer velocities must increase"}},
      {voice(R"("set": "upright")"),
       {ErrorKind::Unsupported, "$.voice.sources[0].set",
        "'upright' is not one of: salamander-grand (the asset services provide these sample sets)"}},
      {voice(R"("zones": [)" + z0 + R"(], "set": "salamander-grand")"),
       {ErrorKind::Unsupported, "$.voice.sources[0].set", "a samples source lists file zones or names a set, not both"}},
      {voice(std::string(grand_set) + R"(}, "crossfade": "none")"),
       {ErrorKind::Unsupported, "$.voice.sources[0].crossfade",
        "a set's crossfade is layers.crossfade; source crossfade is for file zones"}},
      {voice(R"("zones": [)" + z0 + ", " + z1 + ", " + z2 + "]"),
       {ErrorKind::Range, "$.voice.sources[0].zones[2]",
        "zone overlaps zone 0 (keys 60-64, velocities 1-63): zones that share a key need separate velocities"}},
      {voice(R"("zones": [{"file": "a.wav", "root_key": 60, "keys": {"lowest": 1, "highest": 2}, "loop": {"start": 1.0, "end": 1.001}}])"),
       {ErrorKind::Range, "$.voice.sources[0].zones[0].loop.end", "a loop ends at least 2 ms after it starts"}},
      {voice(R"("zones": [{"file": "a.wav", "root_key": 60, "keys": {"lowest": 1, "highest": 2}, "loop": {"start": 1.0, "end": 1.5, "crossfade": 0.3}}])"),
       {ErrorKind::Range, "$.voice.sources[0].zones[0].loop.crossfade", "0.3 is outside 0..=0.25"}},
      {voice(R"("zones": [{"file": "../a.wav", "root_key": 60, "keys": {"lowest": 1, "highest": 2}}])"),
       {ErrorKind::Range, "$.voice.sources[0].zones[0].file",
        "'../a.wav' is not a .wav file as a relative path in the instrument's folder: plain names of a-z, A-Z, 0-9, "
        "'.', '_' and '-' (not starting with '.') joined by '/', at most 4 parts and 200 characters"}},
      {voice(R"("zones": [{"file": "a.wav", "root_key": 60}])"),
       {ErrorKind::Missing, "$.voice.sources[0].zones[0].keys", "required field 'keys' is missing"}},
      {voice(R"("zones": [])"), {ErrorKind::Range, "$.voice.sources[0].zones", "1 to 256 zones are required"}},
      {set_voice("", "", R"([{"type": "low_shelf", "frequency": 100, "gain_db": 1}, {"type": "lowpass", "cutoff": 1}])"),
       {ErrorKind::Unsupported, "$.voice.chain[1]", "the voice has one lowpass, before any low_shelf"}},
      {set_voice("", "", R"([{"type": "gain"}])"),
       {ErrorKind::Unsupported, "$.voice.chain[0].type",
        "'gain' is not one of: lowpass, low_shelf (a sampled voice compiles lowpass and low_shelf)"}},
      {set_voice("", "", R"([{"type": "lowpass", "cutoff": 1, "sweep": 1}])"),
       {ErrorKind::Unsupported, "$.voice.chain[0].sweep", "a sampled lowpass does not sweep"}},
      {voice(std::string(grand_set) + "}", "[]", ""),
       {ErrorKind::Missing, "$.voice.ends", "a sampled voice ends when its samples end; write \"ends\": \"samples\""}},
      {voice(std::string(grand_set) + "}", "[]", R"(, "ends": "release")"),
       {ErrorKind::Unsupported, "$.voice.ends", "'release' is not one of: samples (a sampled voice ends when its samples end)"}},
  };
  for (const auto& c : cases) EXPECT_TRUE(fails_with(build(c.voice), c.want)) << c.voice;
}

TEST(SampledPlan, Costs) {
  const std::string lp = R"({"type": "lowpass", "cutoff": 8000})", shelf = R"({"type": "low_shelf", "frequency": 200, "gain_db": 3})";
  // Three layers are listed but crossfade is off, so at most one sounds for a note, and the voice
  // is priced for one.
  const std::string three_none =
      R"("set": "salamander-grand", "roots": {"lowest": 21, "highest": 24, "step": 3}, "layers": {"velocities": [3, 7, 11], "out_of": 16, "crossfade": "none"})";
  // In hundredths: one layer is 119 + 151 = 270, and two crossfaded layers are 2 * 119 + 151 =
  // 389. Two filters bring that to 391, and the mechanics add another 2 for 393.
  const std::pair<std::string, std::uint32_t> cases[] = {
      {voice(three_none), 270},
      {set_voice(), 389},
      {set_voice("", "", "[" + lp + ", " + shelf + "]"), 391},
      {set_voice("", R"(, "mechanics": {"width": 0.5})", "[" + lp + ", " + shelf + "]"), 393},
  };
  for (const auto& [v, cost] : cases) {
    const auto ci = build(v);
    ASSERT_TRUE(ci) << ci.error();
    EXPECT_EQ(plan_of(*ci).cost().hundredths, cost) << v;
    EXPECT_EQ(plan_of(*ci).cost().text, "sample layer 1.19, stereo filter 0.01, envelope 1.51");
  }
}

// The uniform as a Python program computes it.
double oracle(std::uint64_t bits, int salt, double onset, double rate) {
  // The finished command must fit here with its terminator. snprintf would cut a longer one short,
  // and the broken program would then yield no number.
  char command[512];
  // Python integers do not wrap, so each product and sum is masked with M to imitate 64-bit
  // overflow. The 17 significant digits carry a double across exactly. The onset is quoted for
  // float() because nan and inf are not Python literals; the rate is pasted in bare and must be
  // finite. The last step keeps 53 bits and scales them by 2^-53, giving a value in [0, 1).
  std::snprintf(command, sizeof command,
                "/usr/bin/python3 -c \"import math;M=(1<<64)-1;q=float('%.17g')*%.17g;"
                "f=0 if not math.isfinite(q) else (2**63-1 if math.floor(q)>=2**63 else int(math.floor(q)));"
                "h=((%llu*0x9E3779B97F4A7C15)&M)^((%d*0xD1B54A32D192ED03)&M)^(f&M);h=(h+0x9E3779B97F4A7C15)&M;"
                "h=((h^(h>>30))*0xBF58476D1CE4E5B9)&M;h=((h^(h>>27))*0x94D049BB133111EB)&M;"
                "print(repr(((h>>11)^(h>>42))*2.0**-53))\"",
                onset, rate, static_cast<unsigned long long>(bits), salt);
  // pclose serves as the deleter, so the process is closed and waited for on return; a failed
  // popen leaves the pointer null and the deleter uncalled.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command, "r"), pclose);
  // -1 lies outside the hash's range, so a Python run that fails shows up as a mismatch and cannot
  // pass by accident.
  double out = -1;
  if (pipe && std::fscanf(pipe.get(), "%lf", &out) != 1) out = -1;
  return out;
}

TEST(SampledPlan, StrikeHashMatchesThePythonOracleAndSurvivesHugeOnsets) {
  const double inf = std::numeric_limits<double>::infinity();
  // The onsets cover each branch of the frame conversion. NaN and infinity count as frame 0, while
  // 1e300 and 2e14 saturate: 2e14 * 48000 is 9.6e18, just above 2^63, about 9.22e18.
  const struct {
    double key, onset, rate;
    int salt;
  } cases[] = {{60, 0, 48000, 1}, {60, 1.25, 48000, 2}, {61.5, 3.0, 44100, 6}, {21, 1e300, 48000, 3},
               {60, std::nan(""), 48000, 4}, {60, inf, 48000, 5}, {60, -1e300, 48000, 1}, {108, 2e14, 48000, 6}};
  for (const auto& c : cases) {
    // The key enters the hash as its raw bit pattern, so fractional keys such as 61.5 need no
    // rounding.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(c.key);
    const double got = compile::sampled::strike_hash(bits, static_cast<std::uint64_t>(c.salt), c.onset, c.rate);
    EXPECT_GE(got, 0.0);
    EXPECT_LT(got, 1.0);
    if (c.onset < 0) continue;  // Python's int() of a huge negative is exact; ours saturates
    // Exact equality is intended: repr prints enough digits for the double to be read back
    // unchanged.
    EXPECT_EQ(got, oracle(bits, c.salt, c.onset, c.rate)) << c.key << " " << c.onset;
  }
}

TEST(SampledPlan, VariationMechanicsAndDeterminism) {
  const auto ci = build(set_voice("", R"(, "variation": {"cents": 20, "gain_db": 2, "tone": 0.5, "alternate": 3},
      "mechanics": {"hammer": {"level": 0.2, "hz": 3000, "decay": 0.01}, "damper": 0.4, "pan": 0.3})",
                                  R"([{"type": "lowpass", "cutoff": 4000}])"));
  ASSERT_TRUE(ci) << ci.error();
  const auto& plan = plan_of(*ci);
  const auto c = ci->default_controls();
  const auto a = plan.evaluate(*ci, note(60, 0.6, 1.0), c, false, 48000);
  const auto b = plan.evaluate(*ci, note(60, 0.6, 1.0), c, false, 48000);
  // One sample later at 48000 Hz is enough to give a new seed, while a and b, with equal inputs,
  // must agree completely.
  const auto later = plan.evaluate(*ci, note(60, 0.6, 1.0 + 1.0 / 48000), c, false, 48000);
  ASSERT_TRUE(a && b && later);
  EXPECT_EQ(a->seed, b->seed);
  EXPECT_EQ(a->speed, b->speed);
  EXPECT_NE(a->seed, later->seed);
  // A tone variation of 0.5 may move the 4000 Hz cutoff by half either way, hence 2000 to 6000.
  // The bounds are tested because the exact value depends on the hash.
  EXPECT_GE(a->cutoff, 2000.0);
  EXPECT_LE(a->cutoff, 6000.0);
  // The voice gives no q for the hammer, so this is the default for a hammer that is present.
  EXPECT_EQ(a->hammer.q, 0.8);
  EXPECT_EQ(a->damper_noise, (vorn_dsp::piano::NoiseBand{0, 1000, 0.7, 0.01}));
  EXPECT_EQ(a->pan, 0.3);
  // NaN and huge onsets stay defined (UBSan watches the conversions).
  for (const double onset : {1e300, 9.3e18 / 48000 * 2}) EXPECT_TRUE(plan.evaluate(*ci, note(60, 0.6, onset), c, false, 48000));

  // With no variation, mechanics or lowpass written, the noise band is silent, the width is full
  // and the seed is 0.
  const auto plain = build(set_voice());
  const auto p = plan_of(*plain).evaluate(*plain, note(60), plain->default_controls(), false, 48000);
  EXPECT_EQ(p->hammer, (vorn_dsp::piano::NoiseBand{0, 1000, 0.7, 0.01}));
  EXPECT_EQ(p->width, 1.0);
  EXPECT_EQ(p->seed, 0u);
  EXPECT_EQ(p->cutoff, 24000.0);  // the built-in 0.5 * sr

  const auto zero_attack = build(set_voice(), "0");
  const auto strict = plan_of(*zero_attack).evaluate(*zero_attack, note(60), c, true, 48000);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "a sampled voice needs an attack above 0");
  // Lenient mode keeps the attack at exactly zero here, whereas the resonator family raises it to
  // 1e-6.
  EXPECT_EQ(plan_of(*zero_attack).evaluate(*zero_attack, note(60), c, false, 48000)->attack, 0.0);

  bool ok = false;
  // This plan has variation, mechanics and a lowpass, so the allocation check covers those paths
  // too.
  VORN_EXPECT_NO_ALLOC(ok = plan.evaluate(*ci, note(62, 0.4, 0.5), c, false, 48000).has_value());
  EXPECT_TRUE(ok);
}

TEST(SampledPlan, VoiceEnvelopeIsTheSampledProfile) {
  const auto ci = build(set_voice());
  ASSERT_TRUE(ci) << ci.error();
  const auto c = ci->default_controls();
  const auto p = plan_of(*ci).evaluate(*ci, note(60, 0.5), c, false, 48000);
  // voice_envelope takes the rate before the strict flag, the reverse of evaluate. Velocity 0.5
  // falls between two layers, so the profile being compared has more than one mode.
  const auto envelope = ci->voice_envelope(note(60, 0.5), c, 48000, false);
  ASSERT_TRUE(p && envelope);
  EXPECT_TRUE(test::same_envelope(*envelope, vorn_dsp::instrument::InstrumentProfile::sampled(*p)));
  EXPECT_NE(envelope->mode_mask, 0u);  // one mode per sounding layer
}

}  // namespace
