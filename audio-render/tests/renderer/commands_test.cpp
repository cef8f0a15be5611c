/*
 * Tests how the renderer takes commands: packets go into the host's ring, commands() on the render
 * side takes them in order, and the outcome comes back through the acknowledgement, retired and
 * returned rings and the shared fault code. A case therefore pushes first, runs the intake, and
 * then drains the rings it wants to check. The answer and the fault are separate results, since
 * some refusals raise fault 2 and others raise none. The first fault stays, so the table-driven
 * tests build a new rig for each row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio-render/src/play/play.h"
#include "audio-render/tests/renderer/renderer_support.h"
#include "instrument/src/builtins/builtins.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_audio_render {
namespace {

using testing::make_rig;
using testing::Rig;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The packet is passed by value, so whatever it still owns after a refused push is freed when send
// returns.
bool send(Rig& rig, Packet packet) { return rig.host.commands.push(packet); }

struct Silent final : vorn_dsp::FrameSink {
  void frame(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame) noexcept override {}
};

using testing::only;

TEST(Commands, FiveThousandSustainsAreTakenAs4096Then904) {
  Rig rig = make_rig();
  // The ring holds 4096, so the host queues the last 904 once the first call has run.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(send(rig, packet::Sustain{i % 2 == 0}));
  EXPECT_FALSE(send(rig, packet::Sustain{true}));
  {
    VORN_EXPECT_NO_ALLOC(rig.r().commands());
  }
  EXPECT_EQ(rig.host.commands.pending(), 0u);
  // The last accepted packet has i = 4095, which is odd, so it carries false.
  EXPECT_FALSE(rig.r().engine().sustain()) << "the 4096th packet lifted the pedal";
  for (int i = 0; i < 904; ++i) ASSERT_TRUE(send(rig, packet::Sustain{true}));
  EXPECT_EQ(rig.host.commands.pending(), 904u);
  rig.r().commands();
  EXPECT_EQ(rig.host.commands.pending(), 0u);
  EXPECT_TRUE(rig.r().engine().sustain());
  EXPECT_EQ(rig.shared->fault(), 0u);
}

TEST(Commands, PacketsThatMayRetireWaitForFiveFreeRetiredPlaces) {
  Rig rig = make_rig([](RenderEnds& ends) {
    // Leaves four places free, one fewer than an install needs.
    testing::fill(ends.retired, 4, [] { return retired_chain(nullptr); });
  });
  ASSERT_TRUE(send(rig, packet::InstallPlan{}));
  ASSERT_TRUE(send(rig, packet::Sustain{true}));
  rig.r().commands();
  EXPECT_EQ(rig.host.commands.pending(), 2u) << "neither the install nor what follows it is taken";
  EXPECT_FALSE(rig.r().engine().sustain());
  // Taking one chain out makes the fifth place free, and the next call accepts both packets in
  // their original order.
  ASSERT_TRUE(rig.host.retired.pop());
  rig.r().commands();
  EXPECT_EQ(rig.host.commands.pending(), 0u);
  EXPECT_TRUE(rig.r().engine().sustain());
}

TEST(Commands, RefusedAndStaleVoiceCommands) {
  struct Case {
    const char* name;
    voice::Command command;
    Applied applied;
    bool ended;
    std::uint32_t fault;
  };
  // A slot outside the range is Rejected and stores fault 2, while a release or bend for a slot
  // with no tracked voice is Stale and stores none. Each start that fails also sends Ended, even
  // the Stale one; release and bend do not.
  const Case cases[] = {
      {"start in slot 0", voice::StartBuiltin{{0, 3}}, Applied::Rejected, true, 2},
      {"start in slot 97", voice::StartOrgan{{97, 3}}, Applied::Rejected, true, 2},
      {"release in slot 97", voice::Release{{97, 3}}, Applied::Rejected, false, 2},
      {"release of an untracked voice", voice::Release{{5, 3}}, Applied::Stale, false, 0},
      {"bend of an untracked voice", voice::Bend{{5, 3}}, Applied::Stale, false, 0},
      {"custom start without a plan", voice::StartCustom{{5, 3}}, Applied::Stale, true, 0},
  };
  for (const Case& c : cases) {
    Rig rig = make_rig();
    ASSERT_TRUE(send(rig, packet::Voice{c.command}));
    rig.r().commands();
    const auto acks = rig.acks();
    const auto voices = only<ack::Voice>(acks);
    ASSERT_EQ(voices.size(), 1u) << c.name;
    EXPECT_EQ(voices[0].applied, c.applied) << c.name;
    // The acknowledgement repeats the slot as sent, even 97, so the sender can match it to its
    // command.
    EXPECT_EQ(voices[0].voice.slot, voice::address_of(c.command).slot) << c.name;
    EXPECT_EQ(voices[0].voice.owner, 3u) << c.name;
    EXPECT_EQ(voices[0].kind, voice::kind_of(c.command)) << c.name;
    EXPECT_EQ(only<ack::Ended>(acks).size(), c.ended ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.shared->fault(), c.fault) << c.name;
  }
}

TEST(Commands, ATimedVoiceAdmitsOnlyStartsFromThePast) {
  Rig rig = make_rig();
  // The engine has rendered nothing, so its time is 0 and a start at 0.5 s lies in the future. It
  // is refused rather than held until then.
  ASSERT_TRUE(send(rig, packet::TimedVoice{0.5, voice::StartBuiltin{{4, 1}}}));  // later than now
  rig.r().commands();
  const auto voices = only<ack::Voice>(rig.acks());
  ASSERT_EQ(voices.size(), 1u);
  EXPECT_EQ(voices[0].applied, Applied::Rejected);
  EXPECT_EQ(rig.shared->fault(), 2u);
}

TEST(Commands, OrganSettingsAreCheckedBeforeTheEngineSeesThem) {
  struct Case {
    const char* name;
    OrganSettings settings;
  };
  // The engine's time is 0, so 1.0 is ahead of it and 0.0 is not. The last row asks for a change
  // at a valid time and has no organ to apply it to.
  const Case cases[] = {
      {"neither setting", {0.0, organ_unchanged, organ_unchanged}},
      {"NaN time", {nan, 1, organ_unchanged}},
      {"negative time", {-1.0, 1, organ_unchanged}},
      {"a time ahead of the engine", {1.0, 1, organ_unchanged}},
      {"no organ prepared", {0.0, 1, organ_unchanged}},
  };
  for (const Case& c : cases) {
    Rig rig = make_rig();
    ASSERT_TRUE(send(rig, packet::Organ{c.settings}));
    rig.r().commands();
    const auto organs = only<ack::Organ>(rig.acks());
    ASSERT_EQ(organs.size(), 1u) << c.name;
    EXPECT_EQ(organs[0].applied, Applied::Rejected) << c.name;
    EXPECT_EQ(organs[0].speed, c.settings.speed) << c.name;
    EXPECT_EQ(rig.shared->fault(), 2u) << c.name;
  }
}

TEST(Commands, MixerRefusalsStaleTargetsAndTheirFaults) {
  struct Case {
    const char* name;
    mixing::Command command;
    Applied applied;
    std::uint32_t fault;
  };
  mixing::Strips strips;
  strips.count = 2;  // the mixer wants seven
  strips.seconds = 0.01;
  mixing::Strip strip;
  strip.strip = 40;
  strip.seconds = 0.01;
  mixing::VolumeReverb volume;
  volume.volume = 1.5;
  mixing::TrackChainParams track_chain;
  track_chain.track = vorn_base::TrackIndex{2};
  track_chain.chain_id = 9;
  mixing::BeatGrid grid;
  grid.period = 0.5;
  mixing::RackParams rack;
  rack.place = vorn_dsp::mixer::RackPlace::master();
  mixing::BusFader plan_fader;
  plan_fader.plan = mixing::PlanBus{3, 0};
  // Applied alone does not settle the fault: a refused set of strips stores none, while a single
  // refused strip stores 2. Stale rows store none. Track 6 shows the same split, being Rejected
  // when activated but Stale as the place of a rack.
  const Case cases[] = {
      {"strips refused", strips, Applied::Rejected, 0},
      {"one strip refused", strip, Applied::Rejected, 2},
      {"volume above 1", volume, Applied::Rejected, 2},
      {"track chain id not recorded", track_chain, Applied::Stale, 0},
      {"beat period below one frame", grid, Applied::Rejected, 2},
      {"activate track 6", mixing::ActivateTrack{vorn_base::TrackIndex{6}}, Applied::Rejected, 2},
      {"rack that is not there", rack, Applied::Stale, 0},
      {"rack of track 6", mixing::RackEnabled{vorn_dsp::mixer::RackPlace::on_track(6)}, Applied::Stale, 0},
      {"fader of an empty plan slot", plan_fader, Applied::Stale, 0},
  };
  for (const Case& c : cases) {
    Rig rig = make_rig();
    ASSERT_TRUE(send(rig, packet::Mixer{c.command}));
    rig.r().commands();
    const auto acks = only<ack::Mixer>(rig.acks());
    ASSERT_EQ(acks.size(), 1u) << c.name;
    EXPECT_EQ(acks[0].applied, c.applied) << c.name;
    EXPECT_EQ(acks[0].kind, mixing::kind_of(c.command)) << c.name;
    EXPECT_EQ(rig.shared->fault(), c.fault) << c.name;
  }
}

TEST(Commands, TrackChainParametersNeedTheRecordedChainId) {
  Rig rig = make_rig();
  TrackSound sound;
  sound.chain = testing::gain_chain();
  sound.chain_id = 41;
  ASSERT_TRUE(send(rig, packet::TrackSound{vorn_base::TrackIndex{1}, std::move(sound)}));
  mixing::TrackChainParams params;
  params.track = vorn_base::TrackIndex{1};
  params.chain_id = 41;
  ASSERT_TRUE(send(rig, packet::Mixer{params}));
  params.chain_id = 40;
  ASSERT_TRUE(send(rig, packet::Mixer{params}));
  rig.r().commands();
  const auto acks = only<ack::Mixer>(rig.acks());
  // Three acknowledgements for three packets, in the order sent. The sound is installed first and
  // records id 41, so the parameters for 41 are accepted and those for 40 are Stale.
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].kind, mixing::Kind::TrackSound);
  EXPECT_EQ(acks[0].applied, Applied::Ok);
  EXPECT_EQ(acks[1].applied, Applied::Ok);
  EXPECT_EQ(acks[2].applied, Applied::Stale);
  EXPECT_EQ(rig.r().chain_ids().track[1], 41u);
  EXPECT_EQ(rig.shared->fault(), 0u);
}

TEST(Commands, RefusedChainsComeBackThroughTheRetiredRingWithoutAFault) {
  Rig rig = make_rig();
  TrackSound sound;
  sound.chain = testing::gain_chain();
  // The three refusals have two causes: track 6 is not accepted for a sound or a rack, and the
  // environment chain is made for 44100 Hz while the engine runs at 48000.
  ASSERT_TRUE(send(rig, packet::TrackSound{vorn_base::TrackIndex{6}, std::move(sound)}));
  ASSERT_TRUE(send(rig, packet::Environment{3, testing::gain_chain(44100.0)}));
  ASSERT_TRUE(send(rig, packet::Rack{2, testing::gain_chain(), vorn_dsp::mixer::RackPlace::on_track(6)}));
  {
    VORN_EXPECT_NO_ALLOC(rig.r().commands());
  }
  const auto acks = only<ack::Mixer>(rig.acks());
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].kind, mixing::Kind::TrackSound);
  EXPECT_EQ(acks[1].kind, mixing::Kind::Environment);
  EXPECT_EQ(acks[2].kind, mixing::Kind::Rack);
  for (const auto& a : acks) EXPECT_EQ(a.applied, Applied::Rejected);
  // The renderer had taken ownership of all three chains, so each one travels back for the host to
  // free.
  EXPECT_EQ(rig.retired_count(), 3u);
  EXPECT_EQ(rig.shared->fault(), 0u);
  EXPECT_EQ(rig.r().chain_ids().environment, 0u);
}

TEST(Commands, AReplacedVolumeProgramIsRetired) {
  Rig rig = make_rig();
  ASSERT_TRUE(send(rig, packet::VolumeProgram{std::make_unique<vorn_dsp::mixer::VolumeProgram>()}));
  ASSERT_TRUE(send(rig, packet::VolumeProgram{std::make_unique<vorn_dsp::mixer::VolumeProgram>()}));
  {
    VORN_EXPECT_NO_ALLOC(rig.r().commands());
  }
  // The first program is retired when the second replaces it. The second stays in use, so the
  // count is 1 and not 2.
  EXPECT_EQ(rig.retired_count(), 1u);
}

TEST(Commands, AFullAcknowledgementRingIsFaultThreeAndTheChangeStays) {
  Rig rig = make_rig([](RenderEnds& ends) {
    testing::fill(ends.acks, 0, [] { return Ack(ack::Ended{}); });
  });
  ASSERT_TRUE(send(rig, packet::Environment{8, testing::gain_chain()}));
  rig.r().commands();
  EXPECT_EQ(rig.shared->fault(), 3u);
  // The environment was installed although its acknowledgement did not fit, and it is not rolled
  // back.
  EXPECT_EQ(rig.r().chain_ids().environment, 8u);
}

TEST(Commands, EvictAndRetireOfAnIdentityTheBankDoesNotHoldAreStale) {
  Rig rig = make_rig();
  ASSERT_TRUE(send(rig, packet::EvictPianoSample{{3, 9}}));
  ASSERT_TRUE(send(rig, packet::RetirePianoSample{{3, 9}}));
  rig.r().commands();
  const auto samples = only<ack::Sample>(rig.acks());
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].operation, SampleOperation::Evict);
  EXPECT_EQ(samples[1].operation, SampleOperation::Retire);
  for (const auto& s : samples) {
    EXPECT_EQ(s.applied, Applied::Stale);
    EXPECT_EQ(s.generation, 3u);
    EXPECT_EQ(s.slot, 9u);
  }
  EXPECT_EQ(rig.shared->fault(), 0u);
}

// Makes 64 samples of 0.1 with the token {generation, 1}, so tests evict or retire it by that
// pair. A sample made for another rate than the engine's is still valid here and is refused only
// on publishing.
vorn_dsp::piano::resources::PreparedSample sample(double rate, std::uint32_t generation) {
  auto pcm = vorn_dsp::sample::Pcm::create(rate, std::vector<float>(64, 0.1f));
  VORN_INVARIANT(pcm.has_value(), "test sample");
  return {std::move(*pcm), {generation, 1}, {60, 3}};
}

TEST(Commands, ASampleAtAnotherRateComesBackAndAFullReturnRingPausesIntake) {
  Rig rig = make_rig([](RenderEnds& ends) {
    std::uint32_t g = 100;
    // The fillers count up from generation 100, so generation 1 at the end can only be the refused
    // sample.
    testing::fill(ends.returned, 0, [&] { return sample(48000.0, g++); });
  });
  ASSERT_TRUE(send(rig, packet::PublishPianoSample{sample(44100.0, 1)}));
  ASSERT_TRUE(send(rig, packet::Sustain{true}));
  {
    VORN_EXPECT_NO_ALLOC(rig.r().commands());
  }
  const auto samples = only<ack::Sample>(rig.acks());
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].applied, Applied::Rejected);
  EXPECT_EQ(samples[0].operation, SampleOperation::Install);
  // The refused sample has to go back to the host, but the return ring is full, so the renderer
  // holds on to it and takes no further packet.
  EXPECT_TRUE(rig.r().has_pending_returned());
  EXPECT_FALSE(rig.r().engine().sustain()) << "intake waits for the parked sample";
  EXPECT_EQ(rig.shared->fault(), 0u) << "a refused publish raises no fault";

  // One free place is enough: the next call returns the held sample and then takes the waiting
  // sustain.
  ASSERT_TRUE(rig.host.returned.pop());
  rig.r().commands();
  EXPECT_FALSE(rig.r().has_pending_returned());
  EXPECT_TRUE(rig.r().engine().sustain());
  std::optional<ReturnedSample> last;
  while (auto s = rig.host.returned.pop()) last = std::move(s);
  // The ring is first in, first out, so the sample returned last is the last one popped.
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->token.generation, 1u);
}

TEST(Commands, APublishedSampleIsInstalledInTheBank) {
  Rig rig = make_rig();
  ASSERT_TRUE(send(rig, packet::PublishPianoSample{sample(48000.0, 2)}));
  ASSERT_TRUE(send(rig, packet::EvictPianoSample{{2, 1}}));
  rig.r().commands();
  const auto samples = only<ack::Sample>(rig.acks());
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].applied, Applied::Ok);
  EXPECT_EQ(samples[1].applied, Applied::Ok);
  // Evict is accepted but leaves the sample counted in the bank; retire, in the next test, brings
  // the count to 0.
  EXPECT_EQ(rig.r().engine().piano_bank()->count(), 1u);
}

TEST(Commands, ARetiredSampleReturnsToTheHostAfterTheBlock) {
  Rig rig = make_rig();
  ASSERT_TRUE(send(rig, packet::PublishPianoSample{sample(48000.0, 2)}));
  ASSERT_TRUE(send(rig, packet::RetirePianoSample{{2, 1}}));
  rig.r().commands();
  // Nothing comes back from commands() alone; the sample reaches the host in the retired() call
  // below.
  EXPECT_FALSE(rig.host.returned.pop().has_value());
  {
    VORN_EXPECT_NO_ALLOC(rig.r().retired());
  }
  auto back = rig.host.returned.pop();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->token, (vorn_dsp::piano::resources::SampleToken{2, 1}));
  EXPECT_EQ(rig.r().engine().piano_bank()->count(), 0u);
}

// A rig whose engine is prepared for the nine built-ins.
Rig builtin_rig() {
  const auto set = instruments();
  VORN_INVARIANT(set.has_value(), "built-ins compile");
  const Builtins& builtins = set->get();
  Rig rig = make_rig({}, &builtins);
  // prepare accepts only the exact noise length for the rate. The constant 0.25 is enough, since
  // the test using this rig does not look at the sound.
  std::vector<double> noise(builtins.noise_frames(48000.0), 0.25);
  VORN_INVARIANT(play::prepare(rig.r().engine(), builtins, noise).has_value(), "built-ins prepare");
  return rig;
}

TEST(Commands, BuiltInStartsLateStartsAndTrackedSlots) {
  Rig rig = builtin_rig();
  Silent sink;
  // 480 frames at 48 kHz put the engine at 0.01 s, so the start below, with its time of 0.0, is
  // already late.
  for (int i = 0; i < 480; ++i) ASSERT_TRUE(rig.r().engine().render_routed_voices(sink).has_value());
  voice::StartBuiltin start;
  start.voice = {9, 4};
  start.instrument = vorn_instrument::builtins::waves;
  start.track = vorn_base::TrackIndex{1};
  start.note = vorn_dsp::VoiceParams::with(60.0, 0.0, 0.8);
  start.note.velocity = 0.8;
  ASSERT_TRUE(send(rig, packet::Voice{start}));
  {
    VORN_EXPECT_NO_ALLOC(rig.r().commands());
  }
  auto acks = rig.acks();
  ASSERT_EQ(only<ack::Voice>(acks).size(), 1u);
  EXPECT_EQ(only<ack::Voice>(acks)[0].applied, Applied::Ok);
  EXPECT_EQ(only<ack::Voice>(acks)[0].voice.slot, 9u) << "the acknowledgement names the command";
  EXPECT_EQ(only<ack::Voice>(acks)[0].voice.owner, 4u);
  EXPECT_EQ(only<ack::Voice>(acks)[0].kind, voice::Kind::StartBuiltin);
  EXPECT_EQ(rig.shared->late_voices.load(), 1u);
  const auto slot = rig.r().engine().slot_of(9);
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(rig.r().engine().voice(*slot).onset, 0.01) << "a late start begins at the engine's time";
  EXPECT_EQ(rig.r().engine().voice(*slot).bus, vorn_instrument::builtins::waves);
  // Slots count from 1 and records from 0, so record 8 belongs to slot 9.
  EXPECT_FALSE(rig.r().custom_record(8).custom);
  EXPECT_EQ(rig.shared->fault(), 0u);

  ASSERT_TRUE(send(rig, packet::Voice{start}));  // the slot is tracked
  rig.r().commands();
  acks = rig.acks();
  EXPECT_EQ(only<ack::Voice>(acks).at(0).applied, Applied::Rejected);
  EXPECT_EQ(only<ack::Ended>(acks).size(), 1u);
  EXPECT_EQ(rig.shared->fault(), 2u);
}

TEST(Commands, ServiceDoesNothingOnceAFaultIsStored) {
  Rig rig = make_rig();
  rig.shared->fail(fault::rejected);
  ASSERT_TRUE(send(rig, packet::Sustain{true}));
  rig.r().service();
  // service gives the stored fault precedence over the ring, so the packet stays where it was.
  EXPECT_EQ(rig.host.commands.pending(), 1u);
}

}  // namespace
}  // namespace vorn_audio_render
