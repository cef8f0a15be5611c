/*
 * Checks how a host imports, stores, loads and plays drum pad samples, and how it keeps user kits.
 * A shared fixture builds a host over a temporary folder, loads a song with an empty drum machine
 * and makes sound files with sox. Imports and loads end on worker threads, so a test starts one,
 * then ticks the rig until the host's state shows the answer has arrived. Results are read from
 * the host's event rows, its pad snapshot, its sample slots and the rendered audio. The last two
 * tests cover a host destroyed during that work and a pass with nothing left to do.
 */
#include "native-audio/src/control/drum_samples.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/src/json.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/host/rig.h"
#include "test-support/src/jq_keys.h"
#include "test-support/src/temp_folder.h"
#include "vorn-file/src/hash.h"

namespace vorn_native_audio::control {
namespace {

namespace json = vorn_base::json;
namespace dm = vorn_core::drum_machine;
namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace ds = drum_samples;
namespace fs = std::filesystem;
using vorn_test::quoted;
using vorn_test::shell;

// The pointers refer to the host's own rows, not to copies. The tests read them before they drive
// the host further, and ask again afterwards for a fresh list.
std::vector<const json::Value*> events_of(const Host& host, std::string_view kind) {
  std::vector<const json::Value*> out;
  for (const json::Value& e : host.events().rows) {
    if (json::find_str(e, "kind") == kind) out.push_back(&e);
  }
  return out;
}

// The one melodic note gives the song content without any drum step, so whatever a pad sounds
// comes from the test's own hits. The drum machine is present though empty, because machine_sample
// reads it without checking for it.
lf::LoopData song_without_hits() {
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
  loop.drums = dm::DrumMachine{};
  return loop;
}

// A sum of squares is zero only when every sample is exactly zero, so comparing it with 0.0 asks
// for full silence rather than a low level.
double energy(const std::vector<float>& samples) {
  double sum = 0;
  for (const float s : samples) sum += static_cast<double>(s) * s;
  return sum;
}

// The largest normalised cross-correlation of a window of what played, from
// just after its onset, against the sample at any lag and at any playback
// rate the pad's tune can give (a kit pad may be tuned), in quarter tones.
double best_correlation(const std::vector<float>& played, std::span<const float> sample) {
  std::size_t onset = 0;
  while (onset < played.size() && std::abs(played[onset]) < 1e-4f) ++onset;
  // The window skips the first 480 frames after the onset, so the attack does not weigh on the
  // comparison of the steady part.
  const std::size_t start = onset + 480;
  const std::size_t length = 1200;
  // This also covers a silent recording: the onset then equals the size, no window fits and the
  // result is 0.
  if (start + length > played.size()) return 0.0;
  double best = 0.0;
  // Steps are 1/48 of an octave, so -96 to 96 spans two octaves down to two up: the ratio runs
  // from 0.25 to 4.
  for (int quarter = -96; quarter <= 96; ++quarter) {
    const double ratio = std::exp2(quarter / 48.0);
    for (std::size_t lag = 0; lag < 100; ++lag) {
      double xy = 0, xx = 0, yy = 0;
      for (std::size_t i = 0; i < length; ++i) {
        const double at = static_cast<double>(lag + i) * ratio;
        const auto whole = static_cast<std::size_t>(at);
        // Running off the end of the sample ends the whole search with the best so far, not just
        // this lag. At ratio 4 the last position read is (99 + 1199) * 4 = 5192, so a sample needs
        // at least 5194 frames to be tried at every rate.
        if (whole + 1 >= sample.size()) return best;
        const double frac = at - static_cast<double>(whole);
        // Linear interpolation between neighbours: at 10.25 it takes 0.75 of frame 10 and 0.25 of
        // frame 11.
        const double y = sample[whole] * (1.0 - frac) + sample[whole + 1] * frac;
        const double x = played[start + i];
        xy += x * y;
        xx += x * x;
        yy += y * y;
      }
      // Dividing by both energies cancels the level, so velocity and pad gain do not matter:
      // played twice as loud, xy and the root both double. The guard keeps a silent window from
      // dividing by zero.
      if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
  }
  return best;
}

// Each test gets a fresh folder and host. The helpers either drive the rig or read the host's
// state between ticks, since the host changes pads only as it is driven.
class DrumSamplesHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = vorn_test::host::make();
    ASSERT_TRUE(made.has_value()) << made.error();
    rig = std::make_unique<vorn_test::host::Rig>(std::move(*made));
    // Both folders are set before the song loads, so the host has somewhere to look for samples
    // and kits from its first tick.
    host().set_drum_sample_store(dir / "audio" / "samples");
    host().set_drum_kit_directory(dir / "drum-kits");
    auto loaded = host().loop_command(lp::Command::Load{lp::Document(song_without_hits()), {}});
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(rig->play(0.02).has_value());
  }

  Host& host() { return *rig->host; }

  // The synth text begins with the length in seconds, as in "0.2 sine 220". Failure is an EXPECT
  // because ASSERT cannot be used in a function that returns a value; a test then goes on with a
  // path that has no file.
  fs::path wav(const std::string& name, const std::string& synth) {
    const fs::path out = dir / name;
    EXPECT_TRUE(shell("sox -D -n -r 48000 -c 1 -e floating-point -b 32 " + quoted(out) + " synth " + synth));
    return out;
  }

  // Ticks until `done` holds, giving the worker threads real time.
  template <class Done>
  bool tick_until(Done done) {
    // At most 2000 rounds: 10 s of rendered audio and at least 4 s of real time for the workers.
    // The condition is looked at only after a play, so even one that already holds costs one tick.
    // A failed play gives the same false as running out of rounds.
    for (int i = 0; i < 2000; ++i) {
      if (!rig->play(0.005).has_value()) return false;
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // An empty import list means the answers have been taken in, not that the samples can play. A
  // pad may still be loading, so tests that need its sound go on to wait for the pad itself.
  bool imports_done() {
    return tick_until([&] { return host().drum_samples().imports.empty(); });
  }

  // Null when the pad's source is not a sample. The snapshot is kept in the fixture so that the
  // pointer outlives the call, but the next call overwrites it, whichever pad it asks for.
  const ds::PadSource::Sample* pad(std::size_t voice) {
    pads = host().drum_sample_snapshot();
    return std::get_if<ds::PadSource::Sample>(&pads[voice].source);
  }

  // A voice holds an index into the machine's sample list, so the lookup takes two steps. The
  // result is a copy and stays usable after the song changes. It tells what the song asks for,
  // which holds even when the sample failed to load.
  std::optional<dm::PadSample> machine_sample(std::size_t voice) {
    const auto state = host().loop()->looper.state().use();
    const auto index = state->drums->voices[voice].sample;
    if (!index) return std::nullopt;
    return state->drums->samples[*index];
  }

  // Declared before the rig, so it is destroyed after it: the host goes first and its folder last.
  vorn_test::TempFolder dir;
  std::unique_ptr<vorn_test::host::Rig> rig;
  std::array<ds::PadSource, ds::pad_count> pads{};
};

TEST_F(DrumSamplesHost, TheLaterOfTwoImportsForAPadSetsIt) {
  const fs::path first = wav("First.wav", "0.2 sine 220");
  const fs::path second = wav("Second.wav", "0.2 sine 440");
  ASSERT_TRUE(host().set_drum_pad_sample(3, first));
  ASSERT_TRUE(host().set_drum_pad_sample(3, second));
  // Two imports are under way for the pad, yet it is listed once.
  EXPECT_EQ(host().drum_sample_state().importing, std::vector<std::uint8_t>{3});
  ASSERT_TRUE(imports_done());
  const auto placed = machine_sample(3);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->name, "Second.wav");
  const auto set = events_of(host(), "drum-sample-set");
  // Only the winning import is announced; the earlier one leaves no event, whichever thread
  // finishes first.
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(vorn_test::jq_keys(*set[0]), R"(["kind","voice","hash","name","trimmed","stored"])");
  EXPECT_EQ(json::find_u64(*set[0], "voice"), 3u);
  EXPECT_EQ(json::find_bool(*set[0], "stored"), true);
  EXPECT_EQ(json::find_bool(*set[0], "trimmed"), false);
  ASSERT_TRUE(tick_until([&] { return pad(3) && !pad(3)->loading; }));
  EXPECT_EQ(pad(3)->name, "Second.wav");
  EXPECT_FALSE(pad(3)->missing);
  EXPECT_TRUE(std::holds_alternative<ds::slot::Ready>(host().drum_samples().slots.at(placed->hash)));
}

TEST_F(DrumSamplesHost, RefusalsAreEventsAndTheNotice) {
  vorn_test::write_file(dir / "Notes.txt", "not a sound");
  // The call succeeds although the file is no sound: the contents are judged on the import thread,
  // so this refusal comes later as an event. A bad pad number or an absent store, further down, is
  // refused by the call itself.
  ASSERT_TRUE(host().set_drum_pad_sample(0, dir / "Notes.txt"));
  ASSERT_TRUE(imports_done());
  const auto refused = events_of(host(), "drum-sample-refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(vorn_test::jq_keys(*refused[0]), R"(["kind","voice","error"])");
  const std::string text = "Notes.txt: That isn't an audio file a pad can play. Use a WAV, AIFF or FLAC file.";
  EXPECT_EQ(json::find_str(*refused[0], "error"), text);
  EXPECT_EQ(host().drum_samples().notice, text);

  // Pads count from 0 to 11, so 12 is the first number refused.
  EXPECT_EQ(host().set_drum_pad_sample(12, dir / "Notes.txt").error(), "That is not a drum pad.");
  host().set_drum_sample_store(std::nullopt);
  EXPECT_EQ(host().set_drum_pad_sample(0, dir / "Notes.txt").error(), "Samples can't be stored here.");

  // A long file's notice.
  host().set_drum_sample_store(dir / "audio" / "samples");
  // Sixteen seconds is one over the limit. The file is still accepted and cut, and the notice
  // replaces the refusal left by the text file.
  ASSERT_TRUE(host().set_drum_pad_sample(1, wav("Long.wav", "16 sine 100")));
  ASSERT_TRUE(imports_done());
  EXPECT_EQ(host().drum_samples().notice,
            "Long.wav is longer than 15 seconds, so its pad plays the first 15.");
}

TEST_F(DrumSamplesHost, AMissingSampleIsAnnouncedOnceAndAgainAfterItComesBack) {
  // The hash is well formed but the store has no file under it, so the load is tried and fails.
  const auto gone = dm::PadSample::make(std::string(64, 'e'), "Gone.wav");
  ASSERT_TRUE(gone);
  const auto put = [&] {
    ASSERT_TRUE(host().drum_edit(dm::DrumEdit{dm::DrumEdit::SetSample{2, gone}}, std::nullopt));
  };
  put();
  ASSERT_TRUE(tick_until([&] { return !events_of(host(), "drum-sample-missing").empty(); }));
  // Extra ticks give a repeated announcement the chance to show before the events are counted.
  ASSERT_TRUE(rig->play(0.05).has_value());
  auto missing = events_of(host(), "drum-sample-missing");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(vorn_test::jq_keys(*missing[0]), R"(["kind","hash","name","error"])");
  EXPECT_EQ(json::find_str(*missing[0], "name"), "Gone.wav");
  EXPECT_EQ(json::find_str(*missing[0], "error"), "The sample's file is missing.");
  EXPECT_EQ(host().drum_samples().notice, "Gone.wav can't be found, so its pad plays the kit's sound.");
  ASSERT_TRUE(pad(2));
  // The pad keeps its sample as its source and is only marked missing, while the notice says that
  // the kit's sound stands in.
  EXPECT_TRUE(pad(2)->missing);

  auto cleared = host().drum_sample_action(ds::action::ClearPadSample{2});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared->revision, host().loop()->revision);
  ASSERT_TRUE(rig->play(0.02).has_value());
  // With no pad asking for it, the failed slot is forgotten. That is why the same sample is looked
  // for, and announced, a second time below.
  EXPECT_TRUE(host().drum_samples().slots.empty());
  put();
  ASSERT_TRUE(tick_until([&] { return events_of(host(), "drum-sample-missing").size() == 2; }));
  EXPECT_EQ(host().drum_sample_action(ds::action::ClearPadSample{12}).error(), "That is not a drum pad.");
}

TEST_F(DrumSamplesHost, APadPlaysItsReadySampleTheKitWhenFailedAndNothingWhileLoading) {
  // The kit first, so that a pad can sound at all.
  ASSERT_TRUE(host().drum_hit(36, dm::Quantize::Sixteenth, false, 0.0, 1.0));
  // Time for the kit to be installed and for the zero-velocity hit to pass before anything is
  // measured.
  ASSERT_TRUE(rig->play(0.3).has_value());
  const auto hit = [&] {
    std::vector<float> left;
    EXPECT_TRUE(host().drum_hit(36, 1.0).has_value());
    EXPECT_TRUE(rig->play(0.3, &left).has_value());
    return left;
  };
  const std::vector<float> synthesized_hit = hit();
  ASSERT_GT(energy(synthesized_hit), 0.0);

  // A sample whose load never comes: the pad stays silent meanwhile.
  const auto waiting = dm::PadSample::make(std::string(64, 'a'), "Waiting.wav");
  {
    auto [answer, result] = vorn_platform::reply<ds::LoadResult>();
    ASSERT_TRUE(host().drum_edit(dm::DrumEdit{dm::DrumEdit::SetSample{0, waiting}}, std::nullopt));
    // Puts a load under the test's control into the slot, replacing whatever the edit left there.
    // The sending half stays in this block, so the load cannot finish until the block ends.
    const_cast<ds::DrumSamples&>(host().drum_samples()).slots.insert_or_assign(waiting->hash,
                                                                               ds::slot::Loading{std::move(result)});
    // Earlier hits must ring out first; any tail would break the exact zero expected next.
    ASSERT_TRUE(rig->play(2.0).has_value());
    EXPECT_EQ(energy(hit()), 0.0);
    ASSERT_TRUE(pad(0));
    EXPECT_TRUE(pad(0)->loading);
    // The answer drops unsent: the load counts as a vanished thread.
  }
  ASSERT_TRUE(tick_until([&] { return pad(0) && pad(0)->missing; }));
  const auto& failed = std::get<ds::slot::Failed>(host().drum_samples().slots.at(waiting->hash));
  EXPECT_EQ(failed.text, "The sample could not be read.");
  // Once the load has failed, the kit's sound is back on the same pad.
  EXPECT_GT(energy(hit()), 0.0);

  // A ready sample plays: a steady tone comes out where the kit's click was.
  ASSERT_TRUE(host().set_drum_pad_sample(0, wav("Tone.wav", "0.5 sine 1000 vol 0.5")));
  ASSERT_TRUE(imports_done());
  ASSERT_TRUE(tick_until([&] { return pad(0) && !pad(0)->loading && !pad(0)->missing; }));
  ASSERT_TRUE(rig->play(2.0).has_value());
  const std::vector<float> played = hit();
  const auto tone = machine_sample(0);
  ASSERT_TRUE(tone);
  // Loaded at the host's own rate, so that its frames are comparable with the rendered ones.
  auto stored = drum_sample::load(dir / "audio" / "samples", tone->hash, host().sample_rate());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_GT(best_correlation(played, stored->left()), 0.99);
  // The control for the line above: the kit's own hit must not match the tone, or a high
  // correlation would prove nothing.
  EXPECT_LT(best_correlation(synthesized_hit, stored->left()), 0.5);
}

TEST_F(DrumSamplesHost, AFullStoreFailsTheNewSampleAndAFullQueueWaitsForTheNextTick) {
  // Every entry of the renderer's store taken but one.
  std::vector<ds::SampleToken> taken;
  while (auto token = host().port().commands().reserve_piano_sample()) taken.push_back(*token);
  ASSERT_FALSE(taken.empty());
  // Gives back one reservation, leaving room for exactly one sample. The token also leaves the
  // list, so the cleanup at the end does not release it twice.
  ASSERT_TRUE(host().port().commands().release_piano_reservation(taken.back()));
  taken.pop_back();

  ASSERT_TRUE(host().set_drum_pad_sample(0, wav("One.wav", "0.1 sine 300")));
  ASSERT_TRUE(imports_done());
  ASSERT_TRUE(tick_until([&] { return pad(0) && !pad(0)->loading; }));
  EXPECT_FALSE(pad(0)->missing);
  ASSERT_TRUE(host().set_drum_pad_sample(1, wav("Two.wav", "0.1 sine 600")));
  ASSERT_TRUE(imports_done());
  ASSERT_TRUE(tick_until([&] { return pad(1) && pad(1)->missing; }));
  // The import itself worked, so the song does hold the second sample; it is the slot that failed,
  // for want of room in the renderer.
  const auto two = machine_sample(1);
  ASSERT_TRUE(two);
  EXPECT_EQ(std::get<ds::slot::Failed>(host().drum_samples().slots.at(two->hash)).text,
            "The engine holds 256 recordings at once and has no room for another sample.");
  EXPECT_FALSE(pad(0)->missing);
  for (const auto token : taken) ASSERT_TRUE(host().port().commands().release_piano_reservation(token));
}

TEST_F(DrumSamplesHost, UserKitActions) {
  auto saved = host().drum_sample_action(ds::action::SaveKit{"Mine"});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->kit, "user-1");
  EXPECT_FALSE(saved->existing);
  EXPECT_EQ(saved->revision, host().loop()->revision);
  const auto kept = events_of(host(), "drum-kit-saved");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(vorn_test::jq_keys(*kept[0]), R"(["kind","id","name"])");
  const auto list = host().drum_kit_list();
  ASSERT_FALSE(list.empty());
  // Kits of the user come after the built-in ones, so the newest is read from the back of the
  // list.
  EXPECT_EQ(list.back(), (ds::KitEntry{"user-1", "Mine", true}));
  EXPECT_FALSE(list.front().user);

  // The same sound from elsewhere is the kit already kept.
  const auto sound = drum_sample::Kits(dir / "drum-kits").get("user-1")->sound;
  // Kits are matched by their sound, not their name: "Other" yields the id of "Mine", and no
  // second saved event follows.
  auto adopted = host().drum_sample_action(ds::action::AdoptKit{"Other", sound});
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ(adopted->kit, "user-1");
  EXPECT_TRUE(adopted->existing);
  EXPECT_EQ(events_of(host(), "drum-kit-saved").size(), 1u);

  EXPECT_TRUE(host().drum_sample_action(ds::action::LoadKit{"user-1"}));
  EXPECT_TRUE(host().drum_sample_action(ds::action::LoadKit{"vorn-kit-basement"}));
  // A malformed id and a well-formed one that was never saved get the same answer.
  for (const char* id : {"user-1234567890", "user-", "user-9"}) {
    EXPECT_EQ(host().drum_sample_action(ds::action::LoadKit{id}).error(), "That kit is gone.") << id;
  }
  auto renamed = host().drum_sample_action(ds::action::RenameKit{"user-1", "Renamed"});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(host().drum_kit_list().back().name, "Renamed");
  ASSERT_TRUE(host().drum_sample_action(ds::action::DeleteKit{"user-1"}));
  // With the only user kit deleted, the last entry is a built-in one again.
  EXPECT_FALSE(host().drum_kit_list().back().user);
  EXPECT_EQ(host().drum_sample_action(ds::action::UpdateKit{"vorn-kit-basement"}).error(),
            "Built-in kits can't be changed. Use Save kit as\u2026 to keep this as a kit of yours.");
}

// No folder is set on this host. Actions that would write a new or changed kit say that it cannot
// be kept, while those that name an existing user kit only find it gone.
TEST(DrumSamplesNoFolders, KitActionsSayWhereNothingCanBeKept) {
  auto made = vorn_test::host::make();
  ASSERT_TRUE(made.has_value()) << made.error();
  Host& host = *made->host;
  EXPECT_EQ(host.drum_sample_action(ds::action::SaveKit{"A"}).error(), "Kits can't be saved here.");
  EXPECT_EQ(host.drum_sample_action(ds::action::UpdateKit{"user-1"}).error(), "Kits can't be saved here.");
  EXPECT_EQ(host.drum_sample_action(ds::action::AdoptKit{"A", {}}).error(), "Kits can't be added here.");
  for (const ds::DrumSampleAction& action :
       {ds::DrumSampleAction{ds::action::LoadKit{"user-1"}}, ds::DrumSampleAction{ds::action::RenameKit{"user-1", "B"}},
        ds::DrumSampleAction{ds::action::DeleteKit{"user-1"}}}) {
    EXPECT_EQ(host.drum_sample_action(action).error(), "That kit is gone.");
  }
}

}  // namespace
}  // namespace vorn_native_audio::control

namespace vorn_native_audio::control {
namespace {

// A host may go while its import and loader threads still run: each thread
// answers into a slot the host no longer reads, and ends by itself.
TEST(DrumSampleThreads, AHostDestroyedWithImportsAndLoadsInFlight) {
  // Declared outside the rounds, so it outlives each host and the threads still have a folder to
  // write to.
  vorn_test::TempFolder dir;
  const fs::path source = dir / "Big.wav";
  ASSERT_TRUE(shell("sox -D -n -r 48000 -c 2 -e floating-point -b 32 " + quoted(source) + " synth 20 sine 200"));
  for (int round = 0; round < 3; ++round) {
    auto made = vorn_test::host::make();
    ASSERT_TRUE(made.has_value()) << made.error();
    Host& host = *made->host;
    host.set_drum_sample_store(dir / "samples");
    auto loaded = host.loop_command(lp::Command::Load{lp::Document(song_without_hits()), {}});
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // Four pads import the same long stereo file, so several threads work on it at once while the
    // host is destroyed at the end of the round.
    for (std::uint8_t voice = 0; voice < 4; ++voice) ASSERT_TRUE(host.set_drum_pad_sample(voice, source));
    // No file has this hash, so the edit adds a load to the imports under way.
    const auto wanted = dm::PadSample::make(std::string(64, 'b'), "Elsewhere.wav");
    ASSERT_TRUE(host.drum_edit(dm::DrumEdit{dm::DrumEdit::SetSample{6, wanted}}, std::nullopt));
    ASSERT_TRUE(made->play(0.01).has_value());
  }
  // The threads of the last round finish writing before the folder goes.
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

// Once every pad's sample is loaded and published, the tick's sample pass
// finds nothing to do and does it without touching the heap.
TEST_F(DrumSamplesHost, AnIdleSamplePassWithTwelveReadyPadsAllocatesNothing) {
  for (std::uint8_t voice = 0; voice < ds::pad_count; ++voice) {
    const std::string tone = std::to_string(200 + 50 * voice);
    // Each pad gets its own pitch, from 200 Hz for pad 0 to 750 Hz for pad 11. Different contents
    // give different hashes, which the count of slots below relies on.
    ASSERT_TRUE(host().set_drum_pad_sample(voice, wav("Pad " + std::to_string(voice) + ".wav", "0.1 sine " + tone)));
  }
  ASSERT_TRUE(imports_done());
  ASSERT_TRUE(tick_until([&] {
    for (std::size_t voice = 0; voice < ds::pad_count; ++voice) {
      if (!pad(voice) || pad(voice)->loading || pad(voice)->missing) return false;
    }
    return true;
  }));
  ASSERT_EQ(host().drum_samples().slots.size(), ds::pad_count);
  // A few more ticks let any publishing still pending finish before allocations are counted.
  ASSERT_TRUE(rig->play(0.05).has_value());
  // The guard starts only here because the setup, the snapshots and the rendering may allocate.
  // The pass is then called directly, so nothing but it is measured.
  vorn_test::NoAllocScope guard;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(host().sync_drum_samples());
  EXPECT_EQ(guard.violations(), 0u);
}

}  // namespace
}  // namespace vorn_native_audio::control
