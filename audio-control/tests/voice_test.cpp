/*
 * Checks how voices are prepared for each kind of instrument and which effects a request on a
 * voice asks of the host. The prepare tests compare a voice and its start command with profiles
 * taken from the same instrument table. The request tests go through drive, which commits the
 * voice to a session of its own, runs one request against a Recorder and copies the changed voice
 * back, so a test can send several requests in turn. The Recorder keeps the effects as typed
 * values, so times and levels can be compared as numbers and not as log text.
 */
#include "audio-control/src/voice.h"

#include <gtest/gtest.h>

#include <limits>

#include "audio-control/tests/script.h"
#include "audio-render/src/renderer/instruments.h"
#include "instrument/src/builtins/builtins.h"

namespace vorn_audio_control {
namespace {

using session::VoiceEffect;
using session::VoiceReply;
using session::VoiceRequest;
using testing::voice_for;
namespace family = vorn_dsp::family;
namespace fx = session::effect;
namespace render = vorn_dsp::render;
namespace rv = vorn_audio_render::voice;
namespace builtins = vorn_instrument::builtins;

constexpr double rate = 48000.0;
constexpr vorn_base::ProcessSpec spec{rate};
const vorn_dsp::VoiceParams note = [] {
  auto p = vorn_dsp::VoiceParams::with(60.0, 0.0, 0.8);
  p.velocity = 0.8;
  return p;
}();

// Answers as the scripted host does and keeps every effect asked for; the
// clock reads `times` in turn, and one answer can be replaced by another.
struct Recorder {
  testing::Script script;
  std::vector<VoiceEffect> effects;
  // When these run out, or if none are given, the script's clock keeps its last value, which is
  // 1.0 at the start.
  std::vector<double> times;
  std::size_t read = 0;
  std::optional<std::pair<std::size_t, VoiceReply>> instead;  // at this effect, this answer

  VoiceReply answer(const VoiceEffect& e) {
    effects.push_back(e);
    if (std::holds_alternative<fx::Now>(e) && read < times.size()) script.clock = times[read++];
    VoiceReply r = script.answer(e);
    // The effect is already in the list, so its index is size - 1: a replacement at 1 takes hold
    // when the size is 2. The script has answered by then, so its log and counters move on even
    // when its answer is replaced.
    if (instead && instead->first + 1 == effects.size()) return instead->second;
    return r;
  }
};

// Runs the request on the voice in a session of its own with the host's
// answers, then gives the voice back as the run left it (unless it ended).
session::Outcome drive(Voice& v, const VoiceRequest& request, Recorder& host) {
  auto s = *session::Session<96>::create();
  session::Reservation r = *s.reserve();
  // Reaches the voice's slot and generation through reserve alone. Lower slots stay reserved so
  // that the next call moves up, while the right slot with too low a generation is aborted and
  // comes back one higher. For slot 2, generation 7 the calls give 1/1, then 2/1, 2/2 and so on to
  // 2/7. The voice needs a slot from 1 to 96 and a generation of at least 1.
  while (r.slot != v.slot || r.generation != v.generation) {
    if (r.slot == v.slot) s.abort_unsubmitted(r);
    r = *s.reserve();
  }
  EXPECT_TRUE(s.commit(r, v));
  const session::Outcome outcome = s.run(r.voice_id, request, host);
  // If the run ended the voice, the lookup fails and v keeps the state it had before the run.
  if (const auto view = s.get(r.voice_id)) v = **view;
  return outcome;
}

std::vector<VoiceEffect> drive(Voice& v, const VoiceRequest& request, std::vector<double> times = {}) {
  Recorder host;
  host.times = std::move(times);
  // This checks that the run gave an answer and not an error; whether the answer was true or false
  // is not looked at.
  EXPECT_TRUE(drive(v, request, host));
  return host.effects;
}

template <class E>
std::size_t kind() {
  // The index depends on the type alone, so a default-made effect is enough. Comparing such
  // indexes checks the order of effects without their contents.
  return VoiceEffect(E{}).index();
}

std::vector<std::size_t> kinds(const std::vector<VoiceEffect>& effects) {
  std::vector<std::size_t> out;
  for (const auto& e : effects) out.push_back(e.index());
  return out;
}

TEST(Prepare, RefusesSlotsGenerationsDestinationsAndPads) {
  struct Case {
    std::uint32_t slot, generation;
    vorn_base::TrackIndex destination;
  };
  // Each case spoils one argument: slot 0, slot 97, generation 0 and track 7. All four are
  // reported with the same message, so the text does not tell which one was refused.
  for (const Case c : {Case{0, 1, vorn_base::TrackIndex{0}}, Case{97, 1, vorn_base::TrackIndex{0}}, Case{1, 0, vorn_base::TrackIndex{0}}, Case{1, 1, vorn_base::TrackIndex{7}}}) {
    const auto v = Voice::prepare(spec, c.slot, c.generation, 1, note, c.destination, 0, true);
    ASSERT_FALSE(v);
    EXPECT_EQ(vorn_dsp::message(v.error()), "voice parameters must be finite");
  }
  const auto& glass = vorn_audio_render::instruments()->get().instruments[builtins::glass];
  // Pad 12 is out of range.
  const auto pad = Voice::prepare_pad(spec, 1, 1, glass, note, {}, 12, 0, 1, {}, vorn_base::TrackIndex{});
  ASSERT_FALSE(pad);
  EXPECT_EQ(pad.error(), vorn_dsp::Error::InvalidParameter);
  EXPECT_TRUE(Voice::prepare_custom(spec, 1, 1, glass, note, 11, 0, 1, {}, vorn_base::TrackIndex{}));
}

TEST(Prepare, PadsAndCustomVoicesTakeTheirPlansFamily) {
  const auto& all = vorn_audio_render::instruments()->get();
  vorn_instrument::compile::percussion::HitAdjustments hit;
  hit.tune = 2.0;
  const auto tine = Voice::prepare_pad(spec, 3, 2, all.instruments[builtins::rhodes], note, hit, 4, 7, 9,
                                       all.defaults[builtins::rhodes], vorn_base::TrackIndex{5});
  ASSERT_TRUE(tine);
  // The kind follows from the instrument's plan, here the Rhodes one, although the voice is
  // started as a pad.
  EXPECT_EQ(tine->voice.kind, family::Kind::Rhodes);
  EXPECT_EQ(tine->voice.pad, 4);
  // Organ keys belong to the built-in organ, so a voice started from a plan has none.
  EXPECT_FALSE(tine->voice.organ_key);
  const auto* custom = std::get_if<rv::StartCustom>(&tine->start);
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->path, rv::StartCustom::Path::Compiled);
  // The plan's slot 7 and id 9, and the track, must reach the start command unchanged.
  EXPECT_EQ((custom->plan_slot == 7 && custom->plan_id == 9 && custom->track == vorn_base::TrackIndex{5}), true);
  EXPECT_EQ(custom->hit.tune, 2.0);
  const auto ring = all.instruments[builtins::rhodes]
                        .tine_profile(note, all.defaults[builtins::rhodes], rate)
                        ->ring_seconds();
  EXPECT_EQ(std::get<rhodes::Control>(tine->voice.control).ring_known, ring.has_value());

  const auto piano = Voice::prepare_custom(spec, 3, 2, all.instruments[builtins::piano], note, 0, 7, 9,
                                           all.defaults[builtins::piano], vorn_base::TrackIndex{});
  ASSERT_TRUE(piano);
  ASSERT_TRUE(std::holds_alternative<rv::StartCustom>(piano->start));
  EXPECT_EQ(std::get<rv::StartCustom>(piano->start).path, rv::StartCustom::Path::Sampled);
  // A sampled voice starts with no sources attached; they are added later through
  // attach_prepared_sources.
  EXPECT_EQ(piano->voice.attached_mask, 0u);

  // The organ's bus holds a cabinet: its plan does not play as a pad.
  const auto& organ = all.instruments[builtins::organ];
  ASSERT_TRUE(std::get<vorn_instrument::compile::tonewheel::Plan>(organ.plan).cabinet.has_value());
  const auto organ_pad = Voice::prepare_custom(spec, 3, 2, organ, note, 0, 7, 9, all.defaults[builtins::organ], vorn_base::TrackIndex{});
  ASSERT_FALSE(organ_pad);
  EXPECT_EQ(organ_pad.error(), vorn_dsp::Error::InvalidParameter);
}

TEST(Prepare, OwnerIdsRunningOutIsCapacity) {
  // With the counter at its maximum no owner id can be drawn, and prepare reports that as a lack
  // of capacity.
  const std::uint64_t kept = detail::exchange_owner_counter(std::numeric_limits<std::uint64_t>::max());
  const auto v = Voice::prepare(spec, 1, 1, 1, note, vorn_base::TrackIndex{}, 0, true);
  // The counter is put back before the first assertion, because a failing ASSERT leaves the test
  // at once and would leave later tests without owner ids.
  detail::exchange_owner_counter(kept);
  ASSERT_FALSE(v);
  EXPECT_EQ(vorn_dsp::message(v.error()), "preallocated voice capacity exhausted");
}

TEST(Prepare, BuiltInsGetTheirKindAndStart) {
  const auto& all = vorn_audio_render::instruments()->get();
  struct Case {
    std::optional<std::uint32_t> instrument;
    family::Kind kind;
    rv::Kind start;
    rv::StartBuiltin::Path path;
  };
  constexpr auto compiled = rv::StartBuiltin::Path::Compiled;
  const Case cases[] = {
      {std::nullopt, family::Kind::Modal, rv::Kind::StartBuiltin, compiled},
      {0, family::Kind::Modal, rv::Kind::StartBuiltin, compiled},
      {builtins::vibraphone, family::Kind::Modal, rv::Kind::StartBuiltin, compiled},
      {builtins::rhodes, family::Kind::Rhodes, rv::Kind::StartBuiltin, compiled},
      {builtins::organ, family::Kind::Organ, rv::Kind::StartOrgan, compiled},
      {builtins::piano, family::Kind::Piano, rv::Kind::StartBuiltin, rv::StartBuiltin::Path::Sampled},
  };
  for (const Case& c : cases) {
    const auto p = Voice::prepare(spec, 5, 3, c.instrument, note, vorn_base::TrackIndex{2}, 1, false);
    ASSERT_TRUE(p) << c.instrument.value_or(99);
    const Voice& v = p->voice;
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(rv::kind_of(p->start), c.start);
    EXPECT_EQ(rv::address_of(p->start).slot, 5u);
    EXPECT_EQ(rv::address_of(p->start).owner, 3u);
    EXPECT_EQ(rv::track_of(p->start), vorn_base::TrackIndex{2});
    // The organ has a start command of its own and skips these checks; its fields are checked at
    // the end of the loop.
    if (const auto* builtin = std::get_if<rv::StartBuiltin>(&p->start)) {
      EXPECT_EQ(builtin->instrument, c.instrument.value_or(0));
      EXPECT_EQ(builtin->path, c.path);
    }
    EXPECT_EQ(rv::note_of(p->start)->values(), note.values());
    EXPECT_EQ((v.slot == 5 && v.generation == 3 && v.destination == vorn_base::TrackIndex{2}), true);
    EXPECT_EQ(v.organ_key, c.kind == family::Kind::Organ);
    EXPECT_EQ(v.is_rhodes(), std::holds_alternative<rhodes::Control>(v.control));
    // The profile is computed again with the registration and flag that were given to prepare, so
    // the masks and detunes are compared with the instrument table and not with fixed numbers.
    const auto profile = all.envelope(c.instrument.value_or(0), note, 1, false, rate);
    EXPECT_EQ(v.source_mask, profile->mode_mask);
    // The piano waits for its samples and so has nothing attached, while the other kinds have all
    // their sources from the start.
    EXPECT_EQ(v.attached_mask, c.kind == family::Kind::Piano ? 0u : profile->mode_mask);
    // A source the profile does not have must read as a detune of 0.
    for (std::size_t k = 0; k < 11; ++k) EXPECT_EQ(v.detunes[k], profile->source_detune(k).value_or(0.0));
    if (c.kind == family::Kind::Organ) {
      EXPECT_EQ(std::get<rv::StartOrgan>(p->start).registration, 1u);
      EXPECT_FALSE(std::get<rv::StartOrgan>(p->start).first_key);
    }
  }
  const auto tine = Voice::prepare(spec, 1, 1, builtins::rhodes, note, vorn_base::TrackIndex{}, 0, true);
  const auto ring = all.instruments[builtins::rhodes].tine_profile(note, all.defaults[builtins::rhodes], rate)->ring_seconds();
  const auto& control = std::get<rhodes::Control>(tine->voice.control);
  // The control keeps a flag beside the number, so an unknown ring time is stored as 0 with the
  // flag off and can be told from a real 0.
  EXPECT_EQ(control.ring_known, ring.has_value());
  EXPECT_EQ(control.ring_seconds, ring.value_or(0.0));
}

TEST(Voice, SampledVoiceReleasedBeforeItsSamplesEndsNoModes) {
  Voice v = voice_for(1, 1, family::Kind::Piano);
  // A stock modal voice gets two mode end commands after its release command. Here no source is
  // attached, so the release goes out alone, followed by the clock reading and the timer.
  EXPECT_EQ(kinds(drive(v, VoiceRequest::release())),
            (std::vector{kind<fx::CancelPendingSources>(), kind<fx::Now>(), kind<fx::Command>(), kind<fx::Now>(),
                         kind<fx::StartTimer>()}));
}

TEST(Voice, SampledSourcesAttachOnlyWhileHeldAndWhole) {
  Voice v = voice_for(1, 1, family::Kind::Piano);
  EXPECT_EQ(v.attached_mask, 0u);
  // The mask must match the profile's 0b101 exactly: 0b001 lacks a mode and 0b111 has one too
  // many, and a refusal attaches nothing.
  EXPECT_FALSE(v.attach_prepared_sources(0b001));
  EXPECT_FALSE(v.attach_prepared_sources(0b111));
  EXPECT_TRUE(v.attach_prepared_sources(0b101));
  EXPECT_EQ(v.attached_mask, 0b101u);
  drive(v, VoiceRequest::release());
  EXPECT_FALSE(v.held());
  // After the release even the right mask is refused, so samples that arrive late are not attached
  // to a voice that is dying away.
  EXPECT_FALSE(v.attach_prepared_sources(0b101));
  Voice stock = voice_for(1, 1);
  // A modal voice does not wait for samples and takes none.
  EXPECT_FALSE(stock.attach_prepared_sources(0b101));
}

TEST(Voice, OrganKeyEndsComeFirst) {
  Voice v = voice_for(4, 2, family::Kind::Organ, builtins::organ);
  auto release = drive(v, VoiceRequest::release(-3.0));
  ASSERT_GE(release.size(), 2u);
  EXPECT_EQ(release[0].index(), kind<fx::CancelPendingSources>());
  // The time was given, so no clock is read and the organ release is the second effect. Its time
  // of -3 is raised to 0.
  const auto* at = std::get_if<fx::OrganRelease>(&release[1]);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->time, 0.0);
  EXPECT_EQ((at->slot == 4 && at->generation == 2), true);

  // A stop keeps the time it was given, where a release starts no earlier than 0.
  for (const bool stop : {false, true}) {
    Voice w = voice_for(4, 2, family::Kind::Organ, builtins::organ);
    Recorder host;
    // With no time in the request, both kinds take the clock's -1.5. The release turns it into 0
    // and goes on.
    host.times = {-1.5};
    const auto outcome = drive(w, stop ? VoiceRequest::stop() : VoiceRequest::release(), host);
    ASSERT_GE(host.effects.size(), 2u);
    const auto asked = kinds(host.effects);
    EXPECT_EQ((std::vector<std::size_t>(asked.begin(), asked.begin() + 2)),
              (std::vector{kind<fx::CancelPendingSources>(), kind<fx::Now>()}));
    if (stop) {
      EXPECT_EQ(outcome.error(), "Organ stop failed: Time");
      // The refusal comes before the organ is asked to stop: the host has seen the source
      // cancellation and the clock reading and nothing more.
      EXPECT_EQ(host.effects.size(), 2u);
    } else {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(std::get<fx::OrganRelease>(host.effects[2]).time, 0.0);
    }
  }
  // An organ voice of a custom instrument holds no organ key.
  Voice custom = voice_for(4, 2, family::Kind::Organ);
  // Without an organ key there is no organ effect, so the release command itself is the second
  // effect.
  EXPECT_EQ(kinds(drive(custom, VoiceRequest::release(-3.0)))[1], kind<fx::Command>());
}

TEST(Voice, AnswersOfTheWrongKindFailTheRun) {
  Voice tine = voice_for(1, 1, family::Kind::Rhodes);
  // Starting this voice, which was built without a ring time, asks nothing of the host.
  EXPECT_TRUE(drive(tine, VoiceRequest::start()).empty());

  struct Case {
    std::size_t at;  // the effect answered wrongly: cancel sources, now, the release command
    VoiceReply answer;
  };
  const Case cases[] = {
      {0, session::reply::Time{1.0}}, {1, session::reply::Timer{3}}, {1, session::reply::Gain{1.0f}},
      {1, session::reply::Done{}},    {2, session::reply::Time{1.0}},
  };
  for (const Case& c : cases) {
    Voice v = voice_for(1, 1);
    Recorder host;
    host.instead.emplace(c.at, c.answer);
    EXPECT_EQ(drive(v, VoiceRequest::release(), host).error(), "Invalid shared voice-control operation reply.") << c.at;
    // The run stops at the first answer of the wrong kind. A wrong answer at effect 1 leaves two
    // effects recorded, so nothing further is asked on the strength of it.
    EXPECT_EQ(host.effects.size(), c.at + 1) << c.at;
  }
}

TEST(Suite, ReleaseEndsEachSoundingModeAndWaitsForTheEnd) {
  Voice v = voice_for(2, 7, family::Kind::Modal, std::nullopt, 0.25);
  Recorder host;
  // The clock is read twice: 1.0 sets the release time, and 1.1, read after the commands went out,
  // is what the timer's delay is counted from.
  host.times = {1.0, 1.1};
  // The script counts up before it answers, so the timer started here gets id 9.
  host.script.timers = 8;
  ASSERT_TRUE(drive(v, VoiceRequest::release(), host));
  const auto& effects = host.effects;
  // No timer was running: none is cleared.
  ASSERT_EQ(kinds(effects), (std::vector{kind<fx::CancelPendingSources>(), kind<fx::Now>(), kind<fx::Command>(),
                                         kind<fx::Command>(), kind<fx::Command>(), kind<fx::Now>(),
                                         kind<fx::StartTimer>()}));
  const auto* release = std::get_if<rv::Release>(&std::get<fx::Command>(effects[2]).command);
  ASSERT_NE(release, nullptr);
  EXPECT_EQ((release->voice.slot == 2 && release->voice.owner == 7), true);
  EXPECT_EQ(release->time, 1.0);
  // The voice began at 0.25 and its attack lasts 0.01 s, so at time 1.0 it has reached the
  // profile's peak.
  EXPECT_EQ(release->level, 0.8);
  EXPECT_EQ(release->seconds, 0.5);
  // Sources 1 and 3 sound: the engine's modes 0 and 2 end 20 ms after the release.
  for (const auto& [i, mode] : {std::pair{3, 0u}, std::pair{4, 2u}}) {
    const auto* render = std::get_if<rv::Render>(&std::get<fx::Command>(effects[i]).command);
    ASSERT_NE(render, nullptr);
    const auto* end = std::get_if<render::SetModeEnd>(&render->command);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->mode, mode);
    // The release runs from 1.0 to 1.5, and the modes end 0.02 s after that.
    EXPECT_DOUBLE_EQ(end->time, 1.52);
  }
  // The timer is due at 1.5 + 0.08 = 1.58. Counted from the second clock reading, that is (1.58 -
  // 1.1) * 1000 = 480 ms.
  EXPECT_NEAR(std::get<fx::StartTimer>(effects[6]).delay_ms, 480.0, 1e-9);  // due 80 ms after the release ends
  const auto& control = std::get<suite::Control>(v.control);
  EXPECT_EQ(control.release_state(), 2);
  // The control stores the id from the host's answer together with the due time.
  ASSERT_EQ(control.timer_count, 1);
  EXPECT_EQ(control.timers[0].id, 9u);
  EXPECT_DOUBLE_EQ(control.timers[0].due, 1.58);
}

TEST(Suite, BendTargetsEachModeFromItsDetune) {
  Voice v = voice_for(2, 7);
  // The clock is read again before each mode's command, so two readings are supplied. Both are
  // 3.0, which gives the two modes the same start.
  const auto effects = drive(v, VoiceRequest::value(1.0), {3.0, 3.0});
  ASSERT_EQ(kinds(effects), (std::vector{kind<fx::Now>(), kind<fx::Command>(), kind<fx::Now>(), kind<fx::Command>()}));
  // A value of 1 is one semitone, or 100 cents, added to the mode's own detune: 100 + 5 = 105 for
  // mode 0 and 100 - 7 = 93 for mode 2. The commands sit at effects 1 and 3, each after its clock
  // reading.
  for (const auto& [i, mode, cents] : {std::tuple{1, 0u, 105.0}, std::tuple{3, 2u, 93.0}}) {
    const auto* r =
        std::get_if<render::SetModePitch>(&std::get<rv::Render>(std::get<fx::Command>(effects[i]).command).command);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mode, mode);
    EXPECT_EQ(r->value, cents);
    EXPECT_EQ(r->start, 3.0);
    EXPECT_EQ(r->seconds, 0.025);
  }
}

}  // namespace
}  // namespace vorn_audio_control
