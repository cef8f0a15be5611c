#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"
#include "test-support/src/jq_keys.h"
#include "test-support/src/temp_folder.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Rig;
namespace json = vorn_base::json;
namespace dm = vorn_core::drum_machine;
namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;

Rig rig_of() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

std::size_t count_of(const Host& host, std::string_view kind) {
  return static_cast<std::size_t>(std::count_if(host.events().rows.begin(), host.events().rows.end(),
                                                [&](const json::Value& e) { return json::find_str(e, "kind") == kind; }));
}

// The first live hit wants the default kit; once the renderer acknowledged
// its plan, pads sound.
void kit_ready(Rig& rig) {
  Host& host = *rig.host;
  ASSERT_TRUE(host.drum_hit(36, dm::Quantize::Sixteenth, false, 0.0, 1.0).has_value());
  ASSERT_EQ(host.drums().kit, std::optional<std::string>("vorn-kit-basement"));
  ASSERT_TRUE(rig.play(0.02).has_value());
  ASSERT_NE(custom_note::playable(host.custom_note("vorn-kit-basement")), nullptr);
}

TEST(DrumHost, PadVelocitiesAndNotesAreChecked) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  struct Case {
    std::uint8_t pad;
    double velocity;
    const char* refusal;  // none: accepted
  };
  const Case cases[] = {
      {36, 0.0, nullptr},
      {36, 1.0, nullptr},
      {36, 1.0000001, drum_host::invalid_velocity},
      {36, -0.1, drum_host::invalid_velocity},
      {36, std::nan(""), drum_host::invalid_velocity},
      {35, 0.5, drum_host::not_a_pad},
      {57, 0.5, drum_host::not_a_pad},
  };
  for (const Case& c : cases) {
    auto r = host.drum_hit(c.pad, dm::Quantize::Sixteenth, false, c.velocity, 1.0);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value()) << int(c.pad) << " " << c.velocity;
      EXPECT_EQ(r.error(), c.refusal);
    } else {
      EXPECT_TRUE(r.has_value()) << int(c.pad) << " " << c.velocity << ": " << r.error();
    }
  }
}

TEST(DrumHost, ALivePadSoundsTheStockKitAndLightsItsPad) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  kit_ready(rig);
  host.set_midi_out(true);
  const std::uint64_t sent = host.commands_sent();
  ASSERT_TRUE(host.drum_hit(38, dm::Quantize::Sixteenth, false, 0.9, 1.0).has_value());
  EXPECT_GT(host.commands_sent(), sent);
  EXPECT_EQ(host.drums().voices.held().size(), 1u);
  std::vector<float> left;
  ASSERT_TRUE(rig.play(0.1, &left).has_value());
  float peak = 0;
  for (const float s : left) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.01f);
  // The light's echo went out on the drum channel.
  const auto echo = host.next_midi_out();
  ASSERT_TRUE(echo.has_value());
  const auto* on = std::get_if<midi_output::NoteOn>(&*echo);
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->channel, midi_output::drum_channel);
  EXPECT_EQ(on->pitch, 38);
}

TEST(DrumHost, TheFortyNinthOverlappingHitIsRefusedWithTheCount) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  kit_ready(rig);
  for (int i = 0; i < 48; ++i) ASSERT_TRUE(host.drum_hit(i % 2 == 0 ? 36 : 38, dm::Quantize::Sixteenth, false, 0.5, 1.0));
  EXPECT_EQ(count_of(host, "drum-refused"), 0u);
  ASSERT_TRUE(host.drum_hit(42, dm::Quantize::Sixteenth, false, 0.5, 1.0).has_value());
  ASSERT_EQ(count_of(host, "drum-refused"), 1u);
  const json::Value& refused = host.events().rows.back();
  EXPECT_EQ(json::dump(refused).find("\"kind\":\"drum-refused\",\"pad\":42,\"audioTime\":"), 1u);
  EXPECT_EQ(vorn_test::jq_keys(refused), R"(["kind","pad","audioTime","refused"])");
  EXPECT_EQ(json::find_u64(refused, "refused"), 1u);
  EXPECT_EQ(host.drums().refusals, 1u);
}

TEST(DrumHost, AKeyboardPadBeforeAnyPagePadPlaysWithSixteenthsAtFullStrength) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.drum_hit(36, 0.5).has_value());
  EXPECT_EQ(host.drums().last_quantize, static_cast<std::uint8_t>(dm::Quantize::Sixteenth));
  EXPECT_EQ(host.drums().last_strength, 1.0);
  ASSERT_TRUE(host.drum_hit(36, dm::Quantize::Triplet, false, 0.5, 0.25).has_value());
  ASSERT_TRUE(host.drum_hit(36, 0.5).has_value());
  EXPECT_EQ(host.drums().last_quantize, static_cast<std::uint8_t>(dm::Quantize::Triplet));
  EXPECT_EQ(host.drums().last_strength, 0.25);
}

TEST(DrumHost, EditsThatAreNotEditsAreRefused) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  auto hit = host.drum_edit(dm::DrumEdit{dm::DrumEdit::RecordHit{}}, std::nullopt);
  ASSERT_FALSE(hit.has_value());
  EXPECT_EQ(hit.error(), "A live pad is a drum hit, not an edit.");
  auto kit = host.drum_edit(dm::DrumEdit{dm::DrumEdit::SetKit{"vorn-kit-attic"}}, std::nullopt);
  ASSERT_FALSE(kit.has_value());
  EXPECT_EQ(kit.error(), "There is no drum kit called vorn-kit-attic.");
}

// A kit that cannot be installed is reported once however often it is
// asked for again; once there is room it installs and nothing more is said.
TEST(DrumHost, TwoSyncsWithTheSameFailingKitReportItOnce) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  while (host.port().commands().available() > 0) ASSERT_TRUE(host.port().commands().sustain(false));
  ASSERT_TRUE(host.drum_hit(36, dm::Quantize::Sixteenth, false, 0.5, 1.0).has_value());
  ASSERT_TRUE(host.sync_drum_kit().has_value());
  ASSERT_EQ(count_of(host, "drum-kit"), 1u);
  const json::Value* failed = nullptr;
  for (const json::Value& e : host.events().rows)
    if (json::find_str(e, "kind") == "drum-kit") failed = &e;
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(json::find_str(*failed, "kit"), "vorn-kit-basement");
  EXPECT_EQ(json::find_str(*failed, "error"), "Control queue full; the definition was not published.");
  EXPECT_EQ(host.drums().kit, std::nullopt);

  rig.render();
  ASSERT_TRUE(host.sync_drum_kit().has_value());
  EXPECT_EQ(host.drums().kit, std::optional<std::string>("vorn-kit-basement"));
  EXPECT_EQ(count_of(host, "drum-kit"), 1u);
}

TEST(DrumHost, ASilentOrSampledPadStartsNoVoice) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  kit_ready(rig);
  dm::PadSound quiet;
  quiet.level = 0;
  EXPECT_EQ(host.start_drum_voice(36, quiet, 0.5, host.now()).value(), std::nullopt);
  // No sample slot is ready for a key past 2^53: the pad stays silent
  // rather than playing another sample.
  dm::PadSound sampled;
  sampled.sample = (std::uint64_t{1} << 53) + 1;
  EXPECT_EQ(host.start_drum_voice(36, sampled, 0.5, host.now()).value(), std::nullopt);
  EXPECT_TRUE(host.drums().voices.held().empty());
}

TEST(DrumHost, AFailingHitEndsTheBatchAndTheHitsBeforeItStand) {
  for (const std::uint32_t before : {0u, 1u, 2u}) {
    Rig rig = rig_of();
    Host& host = *rig.host;
    kit_ready(rig);
    const std::size_t held = host.drums().voices.held().size();
    const std::size_t lit = count_of(host, "loop-hit");
    const std::size_t waiting = host.scheduled().size();
    const double now = host.now();
    const std::vector<lp::Effect::DrumHit> hits{{{}, 0, 0.5, now + 0.1, 0, 36, 0},
                                                {{}, 2, 0.5, now + 0.2, 0, 38, 4},
                                                {{}, 6, 0.5, now + 0.3, 0, 42, 8}};
    // The transport has room for exactly `before` more callbacks.
    host.set_last_scheduled_for_test(std::numeric_limits<std::uint32_t>::max() - before);
    auto r = host.loop_effect(lp::Effect::DrumHits{hits});
    ASSERT_FALSE(r.has_value()) << before;
    EXPECT_EQ(r.error(), "Native transport IDs exhausted.");
    EXPECT_EQ(count_of(host, "loop-hit") - lit, before);
    EXPECT_EQ(host.drums().voices.held().size() - held, before);
    EXPECT_EQ(host.scheduled().size() - waiting, before);
  }
}

// A pattern of twelve lanes, one step each, and one note, in a loop of four
// beats at 120 bpm.
lf::LoopData drum_loop() {
  lf::LoopData loop;
  loop.version = 4;
  loop.length = 4;
  lf::Layer layer;
  layer.notes.push_back(lf::LoopNote{1, 0, 1, 60, 0.5, std::nullopt});
  loop.layers.push_back(std::move(layer));
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  dm::DrumMachine machine;
  auto pattern = dm::Pattern::make(0);
  pattern.length = 16;
  for (std::uint8_t lane = 0; lane < 12; ++lane) {
    dm::Step step;
    step.at = lane;
    pattern.lanes[lane].steps.push_back(step);
  }
  machine.store(pattern);
  loop.drums = std::move(machine);
  return loop;
}

// Twelve lanes all on the first step: the looper asks for their hits in
// one request.
lf::LoopData chord_loop(std::uint8_t lanes) {
  lf::LoopData loop = drum_loop();
  loop.layers.clear();
  auto pattern = dm::Pattern::make(0);
  pattern.length = 16;
  for (std::uint8_t lane = 0; lane < lanes; ++lane) pattern.lanes[lane].steps.push_back(dm::Step{});
  loop.drums->store(pattern);
  return loop;
}

// Plays the chord loop of its first `lanes` lanes with the transport's ids
// running out after `room` hits (none: never); the first failure the play or
// the ticks give.
struct Batch {
  std::optional<std::string> failure;
  std::size_t lit = 0;
  std::size_t voices = 0;
  std::uint64_t commands = 0;
  std::uint64_t refusals = 0;
};
Batch play_batch(std::optional<std::uint32_t> room, std::uint8_t lanes = 12) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  Batch out;
  auto loaded = host.loop_command(lp::Command::Load{lp::Document(chord_loop(lanes)), {}});
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(rig.play(0.02).has_value());
  host.loop()->tempo = 120;
  const std::size_t lit = count_of(host, "loop-hit");
  const std::size_t voices = host.drums().voices.held().size();
  const std::uint64_t commands = host.commands_sent();
  if (room) host.set_last_scheduled_for_test(std::numeric_limits<std::uint32_t>::max() - *room);
  if (auto played = host.loop_command(lp::Command::Play{}); !played) out.failure = played.error();
  // The batch is due within the first window; a few ticks see it through.
  for (int i = 0; i < 20; ++i)
    if (auto ticked = rig.play(0.002); !ticked && !out.failure) out.failure = ticked.error();
  out.lit = count_of(host, "loop-hit") - lit;
  out.voices = host.drums().voices.held().size() - voices;
  out.commands = host.commands_sent() - commands;
  out.refusals = host.drums().refusals;
  return out;
}

TEST(DrumHost, ALoopsBatchFailingAtOneHitSoundsOnlyTheHitsBeforeIt) {
  const Batch whole = play_batch(std::nullopt);
  ASSERT_FALSE(whole.failure) << *whole.failure;
  ASSERT_EQ(whole.lit, 12u);
  ASSERT_EQ(whole.voices, 12u);
  // A pad's voice may send more than its start (a closing hat ends the open
  // one): from one hit taken to more, the commands grow as they do from one
  // lane alone to as many.
  const Batch one = play_batch(1);
  const Batch one_alone = play_batch(std::nullopt, 1);
  for (const std::uint32_t before : {0u, 1u, 5u, 11u}) {
    const Batch b = play_batch(before);
    ASSERT_TRUE(b.failure.has_value()) << before;
    EXPECT_EQ(*b.failure, "Native transport IDs exhausted.") << before;
    EXPECT_EQ(b.lit, before);
    EXPECT_EQ(b.voices, before);
    if (before > 1) {
      const Batch alone = play_batch(std::nullopt, static_cast<std::uint8_t>(before));
      ASSERT_FALSE(alone.failure) << *alone.failure;
      EXPECT_EQ(b.commands - one.commands, alone.commands - one_alone.commands) << before;
    }
    EXPECT_EQ(b.refusals, 0u);
  }
}

TEST(DrumHost, ALoopsPatternPlaysThroughTheKitOnItsSteps) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  auto loaded = host.loop_command(lp::Command::Load{lp::Document(drum_loop()), {}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(host.drums().kit, std::optional<std::string>("vorn-kit-basement"));
  ASSERT_TRUE(rig.play(0.02).has_value());
  ASSERT_NE(custom_note::playable(host.custom_note("vorn-kit-basement")), nullptr);
  host.loop()->tempo = 120;
  ASSERT_TRUE(host.loop_command(lp::Command::Play{}).has_value());
  std::vector<float> left;
  ASSERT_TRUE(rig.play(1.45, &left).has_value());
  std::vector<const json::Value*> hits;
  std::vector<const json::Value*> notes;
  for (const json::Value& e : host.events().rows) {
    if (json::find_str(e, "kind") == "loop-hit") hits.push_back(&e);
    if (json::find_str(e, "kind") == "loop-note-on") notes.push_back(&e);
  }
  ASSERT_FALSE(notes.empty());
  // The page reads these events' keys in their written order.
  EXPECT_EQ(vorn_test::jq_keys(*notes[0]), R"(["kind","midi","velocity","when","track","audioTime"])");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(vorn_test::jq_keys(*hits[0]), R"(["kind","voice","pad","velocity","when","audioTime"])");
  // The note is due the output lead after the play.
  EXPECT_NEAR(*json::find_f64(*notes[0], "when") - *json::find_f64(*notes[0], "audioTime"), 0.012, 1e-9);
  // Twelve sixteenths in the first 1.5 s at 120 bpm, one a lane, in order.
  ASSERT_EQ(hits.size(), 12u);
  const double start = *json::find_f64(*hits[0], "when");
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(json::find_u64(*hits[i], "voice"), i);
    EXPECT_NEAR(*json::find_f64(*hits[i], "when") - start, 0.125 * static_cast<double>(i), 1e-9) << i;
  }
  float peak = 0;
  for (const float x : left) peak = std::max(peak, std::abs(x));
  EXPECT_GT(peak, 0.01f);
}

std::filesystem::path put_frames(const vorn_test::TempFolder& folder, const std::string& name,
                                 const std::vector<float>& frames) {
  const auto file = folder.path / name;
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * sizeof(float)));
  return file;
}

// Runs a numpy script over the given files and reads back the numbers it prints.
std::vector<long> numpy_numbers(const vorn_test::TempFolder& folder, const std::string& script, const std::string& args) {
  const auto code = folder.path / "onsets.py";
  std::ofstream(code) << script;
  FILE* pipe = ::popen(("/usr/bin/python3 " + code.string() + " " + args).c_str(), "r");
  std::vector<long> found;
  if (pipe == nullptr) return found;
  long at = 0;
  while (std::fscanf(pipe, "%ld", &at) == 1) found.push_back(at);
  ::pclose(pipe);
  return found;
}

// One second and a half of the drum loop from its play, with the lanes in
// `silent` emptied: the left channel, the hits' times and the frame the
// play came at.
struct Heard {
  std::vector<float> left;
  std::vector<double> whens;
  double first = 0;
  long latency = 0;
};
Heard hear(bool note, std::optional<std::uint8_t> silent) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  Heard out;
  lf::LoopData loop = drum_loop();
  if (note) {
    loop.drums.reset();
  } else {
    loop.layers.clear();
    auto pattern = loop.drums->pattern(0);
    if (silent) pattern.lanes[*silent].steps.clear();
    loop.drums->store(pattern);
  }
  auto loaded = host.loop_command(lp::Command::Load{lp::Document(std::move(loop)), {}});
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(rig.play(0.05).has_value());
  host.loop()->tempo = 120;
  out.first = host.now();
  EXPECT_TRUE(host.loop_command(lp::Command::Play{}).has_value());
  EXPECT_TRUE(rig.play(1.45, &out.left).has_value());
  out.latency = static_cast<long>(rig.renderer->shared().monitor_latency.load());
  for (const json::Value& e : host.events().rows)
    if (json::find_str(e, "kind") == (note ? "loop-note-on" : "loop-hit")) out.whens.push_back(*json::find_f64(e, "when"));
  return out;
}

// The notes a stock kit puts a pad on, from its shipped definition.
std::set<long> kit_pad_notes(std::string_view kit) {
  std::set<long> notes;
  const auto text = vorn_instrument::kits::kit(kit);
  if (!text) return notes;
  const auto doc = json::parse(*text);
  if (!doc) return notes;
  const json::Value* voice = json::find_object(*doc, "voice");
  const json::Value* sources = voice ? json::find_array(*voice, "sources") : nullptr;
  if (sources == nullptr) return notes;
  for (const json::Value& source : *sources) {
    if (const json::Value* pads = json::find_array(source, "pads")) {
      for (const json::Value& pad : *pads) {
        if (const auto note = json::find_i64(pad, "note")) notes.insert(static_cast<long>(*note));
      }
    }
  }
  return notes;
}

long due_frame(const Heard& h, double when) {
  return static_cast<long>(std::ceil(when * vorn_test::host::rate - h.first * vorn_test::host::rate)) + h.latency;
}

// The loop heard: its note starts the output lead after the play and each
// hit of a pad the kit has on its step, all within 1 ms of their time plus the
// renderer's output latency (the mixer's monitor path). The note is the
// first frame numpy finds above the floor; a hit is the first frame where
// the loop differs from the same loop without that lane by a tenth of the
// most it differs (the bus's look-ahead starts a smaller difference up to
// its length early).
TEST(DrumHost, TheLoopsNoteAndHitsSoundOnTheirFrames) {
  vorn_test::TempFolder folder;
  const Heard note = hear(true, std::nullopt);
  ASSERT_GT(note.latency, 0);
  ASSERT_EQ(note.whens.size(), 1u);
  EXPECT_NEAR(note.whens[0] - note.first, 0.012, 1e-9);
  const auto found = numpy_numbers(folder,
                                   "import sys, numpy as np\n"
                                   "a = np.abs(np.fromfile(sys.argv[1], dtype=np.float32))\n"
                                   "print(int(np.flatnonzero(a > 1e-4)[0]))\n",
                                   put_frames(folder, "note.f32", note.left).string());
  ASSERT_EQ(found.size(), 1u) << "python3 with numpy ran";
  EXPECT_LE(std::abs(found[0] - due_frame(note, note.whens[0])), 48) << found[0];

  const Heard all = hear(false, std::nullopt);
  ASSERT_EQ(all.whens.size(), 12u);
  EXPECT_NEAR(all.whens[0] - all.first, 0.012, 1e-9);
  std::string args = put_frames(folder, "all.f32", all.left).string();
  for (std::uint8_t lane = 0; lane < 12; ++lane)
    args += " " + put_frames(folder, "without" + std::to_string(lane) + ".f32", hear(false, lane).left).string();
  const auto starts = numpy_numbers(folder,
                                    "import sys, numpy as np\n"
                                    "a = np.fromfile(sys.argv[1], dtype=np.float32)\n"
                                    "for f in sys.argv[2:]:\n"
                                    "    b = np.fromfile(f, dtype=np.float32)\n"
                                    "    n = min(len(a), len(b))\n"
                                    "    e = np.abs(a[:n].astype(np.float64) - b[:n])\n"
                                    "    d = np.flatnonzero(e > max(0.1 * e.max(), 1e-6))\n"
                                    "    print(int(d[0]) if len(d) else -1)\n",
                                    args);
  ASSERT_EQ(starts.size(), 12u);
  // The basement kit has eight pads: lanes whose note it has no pad for
  // (the low and high toms, the ride and the shaker) sound nothing by its
  // design and change nothing (-1). Every other lane sounds, on its frame.
  const std::set<long> pads = kit_pad_notes("vorn-kit-basement");
  ASSERT_EQ(pads.size(), 8u);
  std::vector<std::size_t> silent;
  for (std::size_t i = 0; i < 12; ++i) {
    if (!pads.contains(dm::lane_notes[i])) {
      silent.push_back(i);
      EXPECT_EQ(starts[i], -1) << "lane " << i << " has no pad but sounds at " << starts[i];
      continue;
    }
    ASSERT_NE(starts[i], -1) << "lane " << i << " has a pad but is silent";
    const long due = due_frame(all, all.whens[i]);
    EXPECT_LE(std::abs(starts[i] - due), 48) << i << ": " << starts[i] << " against " << due;
  }
  EXPECT_EQ(silent, (std::vector<std::size_t>{6, 8, 10, 11}));
}

}  // namespace
}  // namespace vorn_native_audio::control
