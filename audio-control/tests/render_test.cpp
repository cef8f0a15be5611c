// Voices of the built-ins through the real renderer: reserve, prepare, push,
// commit, run their requests, render blocks and give leases back as the
// renderer retires the slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/src/pitch.h"
#include "audio-control/src/session.h"
#include "audio-render/src/input/input.h"
#include "audio-render/src/renderer/instruments.h"
#include "audio-render/src/renderer/renderer.h"
#include "instrument/src/builtins/builtins.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_audio_control::session {
namespace {

namespace ar = vorn_audio_render;
namespace family = vorn_dsp::family;
namespace builtins = vorn_instrument::builtins;
// One rate serves the voice spec, the clock and the test samples. It has to match the 48000 given
// to Renderer::prepare, because now() turns the renderer's frame count into seconds with it.
constexpr double rate = 48000.0;
constexpr vorn_base::ProcessSpec spec{rate};

// The host side of one offline render.
struct Lab {
  // Room for timers is taken up front, because StartTimer is answered inside runs that may be
  // trapped for allocations. Up to 64 timers can wait before push_back would allocate.
  explicit Lab(ar::Prepared prepared) : p(std::move(prepared)) { timers.reserve(64); }

  struct Timer {
    double due;
    std::uint32_t voice;
    TimerId id;
  };
  ar::Prepared p;
  std::vector<Timer> timers;
  TimerId next_timer = 0;
  std::uint64_t commands_sent = 0;
  std::uint32_t ended_voices = 0;

  // Hands a refused command back to the caller and counts only the accepted ones, so commands_sent
  // can be compared between two renders.
  std::expected<void, ar::voice::Command> push_command(const ar::voice::Command& command) {
    if (auto pushed = p.port.commands().push(command); !pushed) return std::unexpected(pushed.error());
    ++commands_sent;
    return {};
  }
  // Time comes from rendered frames and not from a wall clock, so it stands still while requests
  // run and is the same in every render. Frame 24000 is 0.5 s.
  double now() const { return static_cast<double>(p.renderer.frame()) / rate; }

  // Answers the session's effects at once, so a request runs to its end within one call. An effect
  // with no branch of its own falls through to Done.
  VoiceReply answer(const VoiceEffect& effect) {
    if (const auto* c = std::get_if<effect::Command>(&effect)) {
      // A full queue has to be reported, not swallowed: the control then fails the request instead
      // of counting on a command that never went out.
      if (!push_command(c->queued())) return reply::Full{};
    } else if (std::holds_alternative<effect::Now>(effect)) {
      return reply::Time{now()};
    } else if (const auto* g = std::get_if<effect::RhodesGain>(&effect)) {
      return reply::Gain{p.port.shared()->rhodes_output_value(g->slot, g->generation)};
    } else if (const auto* t = std::get_if<effect::StartTimer>(&effect)) {
      // The delay comes in milliseconds and is kept as a due time in seconds: 500 ms asked for at
      // 0.25 s is due at 0.75. Ids start at 1, and next_timer holds the last one given, which the
      // reply returns.
      timers.push_back({now() + t->delay_ms / 1000.0, t->voice_id, ++next_timer});
      return reply::Timer{next_timer};
    } else if (const auto* t = std::get_if<effect::ClearTimer>(&effect)) {
      // Clearing a timer that has already fired matches nothing and does no harm, since the render
      // loop erases it before running its request.
      std::erase_if(timers, [id = t->id](const Timer& timer) { return timer.id == id; });
    } else if (std::holds_alternative<effect::Ended>(effect)) {
      ++ended_voices;
    }
    // Nothing is pending in the piano cache here, and no organ key is kept.
    return reply::Done{};
  }
};

// Start and release are in seconds of audio time and take effect at the first block boundary at or
// after them. With blocks of 256 frames, a start at 0.02 s (frame 960) happens at frame 1024.
struct Note {
  std::uint32_t instrument;
  double key, start, release;
};

// Stock voices of three built-ins, two tine voices and a sampled piano note.
constexpr Note phrase[] = {
    {builtins::glass, 60, 0.0, 0.30},
    {builtins::rhodes, 72, 0.02, 0.25},
    {builtins::rhodes, 76, 0.15, 0.50},
    {builtins::vibraphone, 64, 0.05, 0.40},
    {builtins::waves, 67, 0.10, 0.35},
    {builtins::piano, 55, 0.12, 0.45},
};

// A decaying stereo tone at the key's pitch, made here in place of a recording.
ar::PianoSample key_sample(vorn_dsp::piano::Key key, ar::SampleToken token) {
  // One second of sound, louder for higher layers and down to about 5% at its end (exp(-3)). The
  // right channel is 0.9 of the left, so the two sides differ.
  const double hz = vorn_base::hz_of_note(key.root);
  std::vector<float> left(48000), right(48000);
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    left[i] = static_cast<float>(0.05 * key.layer * std::sin(2.0 * M_PI * hz * t) * std::exp(-3.0 * t));
    right[i] = 0.9f * left[i];
  }
  auto pcm = vorn_dsp::sample::Pcm::create(rate, std::move(left), std::move(right));
  VORN_INVARIANT(pcm.has_value(), "test sample");
  return {std::move(*pcm), token, key};
}

// Publishes the samples a sampled note needs and queues the command that
// hands them to its voice, then tells the session they are ready.
void attach_samples(Lab& lab, Session<96>& session, const Reservation& r, std::uint32_t instrument,
                    const vorn_dsp::VoiceParams& params) {
  // The plan must come from the same instrument and params as the voice, because its layers decide
  // which keys are published and which entry of attach.sources each token fills.
  const auto plan = ar::instruments()->get().sample_plan(instrument, params, rate);
  // A failed ASSERT leaves only this helper; the render loop goes on with the failure recorded.
  ASSERT_TRUE(plan);
  ar::voice::Bend attach;
  attach.voice = {r.slot, r.generation};
  for (std::size_t i = 0; i < plan->layer_count; ++i) {
    const vorn_dsp::piano::Key key{plan->root, plan->layers[i].layer};
    // The order matters: reserve a token, publish the sample under it, and only then queue the
    // command that names the tokens.
    const auto token = lab.p.port.commands().reserve_piano_sample();
    ASSERT_TRUE(token);
    ASSERT_TRUE(lab.p.port.commands().publish_piano_sample(key_sample(key, *token)));
    attach.sources[i] = *token;
  }
  ASSERT_TRUE(lab.push_command(attach));
  // The whole source mask is reported in one go, which is right only because the loop above has
  // published every layer of the plan.
  const std::uint32_t mask = session.get(r.voice_id).value()->source_mask;
  EXPECT_TRUE(session.attach_prepared_sources(r.voice_id, mask));
}

// What one render leaves behind: the audio, the session's counters and the lab's own counts, kept
// so that two renders can be compared after their sessions are gone.
struct Rendered {
  std::vector<float> samples;
  std::uint32_t allocated = 0, logical_ended = 0, render_retired = 0, forced = 0, held = 0, ended = 0;
  std::size_t live = 0;
  std::uint64_t commands = 0;
  std::uint32_t fault = 0;
  std::uint32_t rejected = 0;
};

// Plays the phrase once. Each pass starts and releases the notes that are due, fires due timers,
// renders one block and then handles the acks. With trap_allocations only the session's runs are
// guarded; preparing, committing and attaching samples stay outside the trap.
Rendered render(bool trap_allocations) {
  auto prepared = ar::Renderer::prepare(48000, 0, false, false, {}, ar::offline_noise);
  EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error());
  Lab lab(std::move(*prepared));
  Session<96> session = *Session<96>::create();
  Rendered out;

  // An empty id means the note has not started; released makes sure its release is requested only
  // once.
  struct Played {
    std::optional<std::uint32_t> id;
    bool released = false;
  };
  std::array<Played, std::size(phrase)> played{};
  auto run = [&](std::uint32_t id, const VoiceRequest& request) {
    std::expected<bool, std::string> r = false;
    if (trap_allocations) {
      VORN_EXPECT_NO_ALLOC(r = session.run(id, request, lab));
    } else {
      r = session.run(id, request, lab);
    }
    EXPECT_TRUE(r) << (r ? "" : r.error());
  };

  std::array<float, ar::offline_samples> block{};
  // An upper bound of 187 × 20 = 3740 passes, so a voice that never ends makes the checks on the
  // counters fail instead of hanging the test.
  for (int b = 0; b < 48000 / 256 * 20; ++b) {
    // Read once per pass, so the notes and timers handled before the next block share one time.
    const double now = lab.now();
    for (std::size_t i = 0; i < std::size(phrase); ++i) {
      const Note& n = phrase[i];
      if (!played[i].id && now >= n.start) {
        const Reservation r = *session.reserve();
        auto params = vorn_dsp::VoiceParams::with(n.key, now, 0.7);
        params.velocity = 0.7;
        auto voice = Voice::prepare(spec, r.slot, r.generation, n.instrument, params, vorn_base::TrackIndex{}, 0, true);
        if (!voice) {
          ADD_FAILURE() << vorn_dsp::message(voice.error());
          // Nothing has been pushed for this slot yet, so the reservation can simply be given
          // back. The id stays empty, and the note is tried again on the next pass.
          session.abort_unsubmitted(r);
          continue;
        }
        EXPECT_TRUE(lab.push_command(voice->start));
        EXPECT_TRUE(session.commit(r, std::move(voice->voice)));
        played[i].id = r.voice_id;
        // Asked of the session, since the prepared voice has been moved into it.
        const bool sampled = session.get(r.voice_id).value()->kind == family::Kind::Piano;
        run(r.voice_id, VoiceRequest::start());
        if (sampled) attach_samples(lab, session, r, n.instrument, params);
      }
      if (played[i].id && !played[i].released && now >= n.release) {
        played[i].released = true;
        run(*played[i].id, VoiceRequest::release());
      }
    }
    // Walks by index because a run may add or clear timers, which would invalidate iterators.
    // After an erase the next timer slides into place t, so t moves on only past timers that are
    // not due.
    for (std::size_t t = 0; t < lab.timers.size();) {
      if (lab.timers[t].due > now) {
        ++t;
        continue;
      }
      // The voice id is copied out and the timer erased before the run, which may itself change
      // the list.
      const std::uint32_t voice = lab.timers[t].voice;
      lab.timers.erase(lab.timers.begin() + static_cast<std::ptrdiff_t>(t));
      run(voice, VoiceRequest::timer_due());
    }

    lab.p.renderer.output_inner(block, 2, ar::input::InputBuses{}, false, false, true);
    out.samples.insert(out.samples.end(), block.begin(), block.end());
    while (auto ack = lab.p.port.acks().pop()) {
      // The lease comes back here, not when the voice ends in the session, so the slot stays taken
      // until the renderer is done with it.
      if (const auto* ended = std::get_if<ar::ack::Ended>(&*ack)) session.renderer_retired(ended->slot, ended->owner);
      if (const auto* voice = std::get_if<ar::ack::Voice>(&*ack); voice && voice->applied == ar::Applied::Rejected)
        ++out.rejected;
    }
    lab.p.port.collect_retired_plans();
    while (lab.p.port.capture().pop()) {
    }
    // Both counts could be zero before the last note has begun, so the loop may stop only once all
    // have started. Live voices and held leases are both checked, because a voice ends in the
    // session before its slot is retired.
    const bool all_started = std::ranges::all_of(played, [](const Played& p) { return p.id.has_value(); });
    if (all_started && session.live_voices() == 0 && session.held_leases() == 0) break;
  }
  out.allocated = session.allocated_voices();
  out.logical_ended = session.logical_ended();
  out.render_retired = session.render_retired();
  out.forced = session.forced_lease_teardown();
  out.held = session.held_leases();
  out.live = session.live_voices();
  out.ended = lab.ended_voices;
  out.commands = lab.commands_sent;
  out.fault = lab.p.port.shared()->fault();
  return out;
}

TEST(RenderedVoices, LeasesComeBackAndTheCountersAgree) {
  const Rendered first = render(false);
  EXPECT_EQ(first.fault, 0u);
  EXPECT_EQ(first.rejected, 0u);
  EXPECT_EQ(first.allocated, std::size(phrase));
  EXPECT_EQ(first.logical_ended, first.allocated);
  EXPECT_EQ(first.ended, first.allocated);
  EXPECT_EQ(first.render_retired, first.allocated);
  EXPECT_EQ(first.held, 0u);
  EXPECT_EQ(first.forced, 0u);
  EXPECT_EQ(first.live, 0u);
  // The root mean square must exceed 1e-4, which catches a render that is finite but silent.
  double energy = 0.0;
  for (const float x : first.samples) {
    ASSERT_TRUE(std::isfinite(x));
    energy += static_cast<double>(x) * x;
  }
  EXPECT_GT(std::sqrt(energy / static_cast<double>(first.samples.size())), 1e-4);

  // Again, with every run on the voices trapped for allocations.
  const Rendered second = render(true);
  // The trap must change nothing: the same number of commands and the same samples, bit for bit.
  EXPECT_EQ(second.commands, first.commands);
  // Sizes are compared first, because mismatch would also reach the end of the first render if it
  // were merely a prefix of the second.
  ASSERT_EQ(second.samples.size(), first.samples.size());
  const auto differ = std::ranges::mismatch(first.samples, second.samples);
  EXPECT_TRUE(differ.in1 == first.samples.end())
      << "first difference at sample " << (differ.in1 - first.samples.begin());
}

}  // namespace
}  // namespace vorn_audio_control::session
